#include "listener/conn_workers.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace korvane {

// What a new thread is given: its pool and its first job.
struct ConnWorkers::Start {
  ConnWorkers* pool;
  Job job;
  Stack stack;
};

namespace {

// What the C library places at the top of a stack it is given, above the stack proper: the
// static TLS blocks of the program and the libraries loaded with it (a sanitizer's runtime
// keeps most of a MiB there), and the thread's descriptor.
std::size_t threadAreaSize() {
  std::size_t tls = 0;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* sum) {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_TLS) continue;
          auto& total = *static_cast<std::size_t*>(sum);
          const std::size_t align = ph.p_align > 1 ? ph.p_align : 1;
          total = (total + ph.p_memsz + align - 1) / align * align;
        }
        return 0;
      },
      &tls);
  // The descriptor and the C library's reserve for libraries loaded later are a few KiB.
  return tls + 64 * 1024;
}

std::size_t pageSize() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// `bytes` and the thread area, in whole pages; a size too large to map is left as it is
// (mapping it fails).
std::size_t stackBytes(std::size_t bytes) {
  if (bytes > SIZE_MAX / 2) return bytes;
  const std::size_t page = pageSize();
  return (bytes + threadAreaSize() + page - 1) / page * page;
}

}  // namespace

ConnWorkers::ConnWorkers(std::size_t maxParked, std::size_t stackSize)
    : maxParked_(maxParked), stackSize_(stackBytes(stackSize)) {
  // Room for every worker that may park, so that parking never allocates.
  parked_.reserve(maxParked_);
}

ConnWorkers::~ConnWorkers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Parked* p : parked_) p->wake.notify_one();
  allGone_.wait(lock, [&] { return live_ == 0; });
  // The last worker to exit waited for the one before it, and so on down the line.
  if (hasEnded_) reap(ended_);
}

std::size_t ConnWorkers::stackMappingSize() const { return stackSize_; }

Status ConnWorkers::mapStack(std::size_t usable, Stack& out) {
  const std::size_t page = pageSize();
  if (usable > SIZE_MAX - page) return fail(Error(errnoText(ENOMEM)));
  void* base = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return fail(Error(errnoText(errno)));
  if (::mprotect(base, page, PROT_NONE) != 0) {
    const int err = errno;
    ::munmap(base, usable + page);
    return fail(Error(errnoText(err)));
  }
  out = Stack{.base = base, .size = usable + page};
  return {};
}

void ConnWorkers::reap(const Ended& e) {
  // Once joined, the thread is gone and nothing of the C library's lies in its stack.
  ::pthread_join(e.thread, nullptr);
  ::munmap(e.stack.base, e.stack.size);
}

Status ConnWorkers::run(Job job) {
  std::unique_lock lock(mu_);
  if (!parked_.empty()) {
    Parked* p = parked_.back();
    parked_.pop_back();
    p->job = std::move(job);
    // Woken under the lock: once the lock is let go the worker may run the job, finish
    // and exit, and its place (with `wake`) is gone.
    p->wake.notify_one();
    return {};
  }
  ++live_;
  ++started_;
  lock.unlock();

  auto start = std::make_unique<Start>(Start{this, std::move(job), Stack{}});
  Status st = mapStack(stackSize_, start->stack);
  if (st) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, static_cast<char*>(start->stack.base) + pageSize(), stackSize_);
    pthread_t tid;
    // pthread_create reports its failure in its result; errno is not set.
    const int rc = pthread_create(&tid, &attr, threadMain, start.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) {
      start.release();  // the thread owns it now
      return {};
    }
    ::munmap(start->stack.base, start->stack.size);
    st = fail(Error(errnoText(rc)));
  }
  start.reset();  // the job goes without running: what it owns is let go here
  lock.lock();
  --live_;
  --started_;
  if (live_ == 0) allGone_.notify_all();
  return st;
}

ConnWorkers::Counts ConnWorkers::counts() const {
  std::lock_guard lock(mu_);
  return Counts{.live = live_, .parked = parked_.size(), .started = started_};
}

void* ConnWorkers::threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ConnWorkers* pool = start->pool;
  Job job = std::move(start->job);
  const Stack stack = start->stack;
  start.reset();
  pool->work(std::move(job), stack);
  return nullptr;
}

void ConnWorkers::work(Job job, Stack stack) {
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    job();
    job = nullptr;  // what the connection held goes before the worker waits for another
    lock.lock();
    if (stopping_ || parked_.size() >= maxParked_) break;
    // No timeout: a parked worker sleeps until it is handed a job, so an idle daemon
    // never wakes up.
    Parked place;
    parked_.push_back(&place);
    place.wake.wait(lock, [&] { return place.job != nullptr || stopping_; });
    if (place.job == nullptr) {
      // Stopping: the destructor woke every parked worker and waits for them to go.
      std::erase(parked_, &place);
      break;
    }
    job = std::move(place.job);
    lock.unlock();
  }
  // This worker becomes the last one ended; the one before it is reaped below.
  const bool burstOver = live_ == parked_.size() + 1;  // no job runs but this worker's
  const bool reapPrevious = hasEnded_;
  const Ended previous = ended_;
  ended_ = Ended{.thread = ::pthread_self(), .stack = stack};
  hasEnded_ = true;
  // The last thing this thread does with the pool: once the lock is let go, the
  // destructor may end it.
  --live_;
  if (live_ == 0) allGone_.notify_all();
  lock.unlock();
  if (reapPrevious) reap(previous);
  // Workers exit only when a burst leaves more than the pool keeps. When the last of them
  // goes, every one before it has ended (each waited for its predecessor), and with them
  // the connections' memory is back in the allocator's heaps: give the free pages back.
  if (burstOver) ::malloc_trim(0);
}

}  // namespace korvane
