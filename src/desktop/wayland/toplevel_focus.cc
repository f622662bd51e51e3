#include "desktop/wayland/toplevel_focus.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "desktop/wayland/client.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

namespace korvane::wayland {

namespace {

constexpr char kPrefix[] = "wayland toplevels";

// Version 3 is all this file knows (sway 1.7 offers it); later versions only add events.
constexpr std::uint32_t kManagerVersion = 3;

struct Entry {
  Toplevel toplevel;
  ProxyPtr<::zwlr_foreign_toplevel_handle_v1, zwlr_foreign_toplevel_handle_v1_destroy> handle;
};

}  // namespace

struct ToplevelWatcher::State {
  std::optional<Connection> conn;
  ProxyPtr<::zwlr_foreign_toplevel_manager_v1, zwlr_foreign_toplevel_manager_v1_destroy> manager;
  // Owned here so that each handle's listener data keeps its address.
  std::vector<std::unique_ptr<Entry>> entries;
  std::uint64_t lastSerial = 0;
  bool finished = false;

  ~State() {
    entries.clear();  // the handles before the manager, and both before the connection
    manager.reset();
  }

  // Each event is applied as it comes rather than at the handle's done event: done only
  // groups changes, and a focus check must see a lost activation as early as it is sent.
  static void onTitle(void* data, ::zwlr_foreign_toplevel_handle_v1*, const char* title) {
    static_cast<Entry*>(data)->toplevel.title = title;
  }
  static void onAppId(void* data, ::zwlr_foreign_toplevel_handle_v1*, const char* appId) {
    static_cast<Entry*>(data)->toplevel.appId = appId;
  }
  static void onOutput(void*, ::zwlr_foreign_toplevel_handle_v1*, ::wl_output*) {}
  static void onState(void* data, ::zwlr_foreign_toplevel_handle_v1*, ::wl_array* states) {
    bool activated = false;
    const std::size_t n = states->size / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint32_t s = 0;
      std::memcpy(&s, static_cast<const char*>(states->data) + i * sizeof s, sizeof s);
      activated = activated || s == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
    }
    static_cast<Entry*>(data)->toplevel.activated = activated;
  }
  static void onDone(void*, ::zwlr_foreign_toplevel_handle_v1*) {}
  static void onClosed(void* data, ::zwlr_foreign_toplevel_handle_v1*) {
    auto* e = static_cast<Entry*>(data);
    // Marked here, removed by the owner: the handle's destruction must not run inside the
    // dispatch of its own event through this very entry.
    e->toplevel.serial = 0;
    e->toplevel.activated = false;
  }
  static void onParent(void*, ::zwlr_foreign_toplevel_handle_v1*,
                       ::zwlr_foreign_toplevel_handle_v1*) {}
  static constexpr ::zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {
      onTitle, onAppId, onOutput, onOutput, onState, onDone, onClosed, onParent};

  static void onToplevel(void* data, ::zwlr_foreign_toplevel_manager_v1*,
                         ::zwlr_foreign_toplevel_handle_v1* handle) {
    auto* self = static_cast<State*>(data);
    auto entry = std::make_unique<Entry>();
    entry->toplevel.serial = ++self->lastSerial;
    entry->handle.reset(handle);
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &kHandleListener, entry.get());
    self->entries.push_back(std::move(entry));
  }
  static void onFinished(void* data, ::zwlr_foreign_toplevel_manager_v1* manager) {
    auto* self = static_cast<State*>(data);
    self->finished = true;
    // The compositor has destroyed its side; only our proxy is left to free.
    wl_proxy_destroy(reinterpret_cast<::wl_proxy*>(manager));
    (void)self->manager.release();
  }
  static constexpr ::zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {onToplevel,
                                                                                   onFinished};

  void dropClosed() {
    std::erase_if(entries, [](const auto& e) { return e->toplevel.serial == 0; });
  }
};

ToplevelWatcher::ToplevelWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
ToplevelWatcher::ToplevelWatcher(ToplevelWatcher&&) noexcept = default;
ToplevelWatcher& ToplevelWatcher::operator=(ToplevelWatcher&&) noexcept = default;
ToplevelWatcher::~ToplevelWatcher() = default;

Result<ToplevelWatcher> ToplevelWatcher::open(const TimePoint& deadline) {
  auto conn = Connection::open(deadline);
  if (!conn) return fail(conn.error());
  auto state = std::make_unique<State>();
  state->conn.emplace(std::move(*conn));
  auto manager = state->conn->bind<::zwlr_foreign_toplevel_manager_v1>(
      zwlr_foreign_toplevel_manager_v1_interface, kManagerVersion);
  if (!manager) return fail(manager.error());
  state->manager.reset(*manager);
  zwlr_foreign_toplevel_manager_v1_add_listener(*manager, &State::kManagerListener, state.get());
  ToplevelWatcher watcher(std::move(state));
  // The compositor announces every existing toplevel with its details right at the bind.
  if (auto st = watcher.update(deadline); !st) return fail(st.error());
  return watcher;
}

Status ToplevelWatcher::update(const TimePoint& deadline) {
  if (state_->finished) return fail(errorf("{}: the compositor ended the list", kPrefix));
  auto st = state_->conn->roundtrip(deadline);
  state_->dropClosed();
  if (!st) return st;
  if (state_->finished) return fail(errorf("{}: the compositor ended the list", kPrefix));
  return {};
}

std::vector<Toplevel> ToplevelWatcher::toplevels() const {
  std::vector<Toplevel> out;
  for (const auto& e : state_->entries) out.push_back(e->toplevel);
  return out;
}

Result<Toplevel> ToplevelWatcher::activated(const TimePoint& deadline) {
  if (auto st = update(deadline); !st) return fail(st.error());
  const Toplevel* found = nullptr;
  std::size_t count = 0;
  for (const auto& e : state_->entries) {
    if (!e->toplevel.activated) continue;
    ++count;
    found = &e->toplevel;
  }
  if (count == 0) return fail(errorf("{}: no toplevel is activated", kPrefix));
  if (count > 1) return fail(errorf("{}: {} toplevels are activated", kPrefix, count));
  return *found;
}

Result<bool> ToplevelWatcher::stillActivated(const Toplevel& expected, const TimePoint& deadline) {
  if (auto st = update(deadline); !st) return fail(st.error());
  std::size_t count = 0;
  bool ours = false;
  for (const auto& e : state_->entries) {
    if (!e->toplevel.activated) continue;
    ++count;
    ours = e->toplevel.serial == expected.serial;
  }
  if (count > 1) return fail(errorf("{}: {} toplevels are activated", kPrefix, count));
  return count == 1 && ours;
}

Result<Toplevel> readActivatedToplevel(const TimePoint& deadline) {
  auto watcher = ToplevelWatcher::open(deadline);
  if (!watcher) return fail(watcher.error());
  return watcher->activated(deadline);
}

}  // namespace korvane::wayland
