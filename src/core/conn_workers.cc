#include "core/conn_workers.h"

#include <memory>
#include <utility>

namespace korvane {

// What a new thread is given: its pool and its first job.
struct ConnWorkers::Start {
  ConnWorkers* pool;
  Job job;
};

ConnWorkers::ConnWorkers(std::size_t maxParked, std::size_t stackSize)
    : maxParked_(maxParked), stackSize_(stackSize) {
  // Room for every worker that may park, so that parking never allocates.
  parked_.reserve(maxParked_);
}

ConnWorkers::~ConnWorkers() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  for (Parked* p : parked_) p->wake.notify_one();
  allGone_.wait(lock, [&] { return live_ == 0; });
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

  auto start = std::make_unique<Start>(Start{this, std::move(job)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stackSize_);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t tid;
  // pthread_create reports its failure in its result; errno is not set.
  const int rc = pthread_create(&tid, &attr, threadMain, start.get());
  pthread_attr_destroy(&attr);
  if (rc == 0) {
    start.release();  // the thread owns it now
    return {};
  }
  start.reset();  // the job goes without running: what it owns is let go here
  lock.lock();
  --live_;
  --started_;
  if (live_ == 0) allGone_.notify_all();
  return fail(Error(errnoText(rc)));
}

ConnWorkers::Counts ConnWorkers::counts() const {
  std::lock_guard lock(mu_);
  return Counts{.live = live_, .parked = parked_.size(), .started = started_};
}

void* ConnWorkers::threadMain(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  ConnWorkers* pool = start->pool;
  Job job = std::move(start->job);
  start.reset();
  pool->work(std::move(job));
  return nullptr;
}

void ConnWorkers::work(Job job) {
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
  // The last thing this thread does with the pool: once the lock is let go, the
  // destructor may end it.
  --live_;
  if (live_ == 0) allGone_.notify_all();
}

}  // namespace korvane
