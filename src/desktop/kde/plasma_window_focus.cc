#include "desktop/kde/plasma_window_focus.h"

#include <wayland-client.h>

#include <algorithm>

#include "desktop/wayland/client.h"
#include "plasma-window-management-client-protocol.h"

namespace korvane::wayland {

namespace {

constexpr char kPrefix[] = "plasma windows";

// Version 4 is the first whose window reports initial_state (the end of its first details)
// and can be released with destroy; later versions add nothing the focus check needs.
constexpr std::uint32_t kManagerVersion = 4;

struct Entry {
  PlasmaWindow window;
  ProxyPtr<::org_kde_plasma_window, org_kde_plasma_window_destroy> proxy;
  bool described = false;  // initial_state came: the details sent at creation are all here
  bool unmapped = false;
};

}  // namespace

struct PlasmaWindowWatcher::State {
  std::optional<Connection> conn;
  ProxyPtr<::org_kde_plasma_window_management, org_kde_plasma_window_management_destroy> manager;
  // Owned here so that each window's listener data keeps its address.
  std::vector<std::unique_ptr<Entry>> entries;
  std::uint64_t lastSerial = 0;

  ~State() {
    entries.clear();  // the windows before the manager, and both before the connection
    manager.reset();
  }

  // Each event is applied as it comes: a focus check must see a lost activation as early
  // as it is sent.
  static void onTitle(void* data, ::org_kde_plasma_window*, const char* title) {
    static_cast<Entry*>(data)->window.title = title;
  }
  static void onAppId(void* data, ::org_kde_plasma_window*, const char* appId) {
    static_cast<Entry*>(data)->window.appId = appId;
  }
  static void onState(void* data, ::org_kde_plasma_window*, std::uint32_t flags) {
    static_cast<Entry*>(data)->window.states = flags;
  }
  static void onDesktop(void*, ::org_kde_plasma_window*, std::int32_t) {}
  static void onIconName(void*, ::org_kde_plasma_window*, const char*) {}
  static void onUnmapped(void* data, ::org_kde_plasma_window*) {
    // Marked here, removed by the owner: the object's destruction must not run inside the
    // dispatch of its own event through this very entry.
    auto* e = static_cast<Entry*>(data);
    e->unmapped = true;
    e->described = true;
    e->window.states = 0;
  }
  static void onInitialState(void* data, ::org_kde_plasma_window*) {
    static_cast<Entry*>(data)->described = true;
  }
  static void onParent(void*, ::org_kde_plasma_window*, ::org_kde_plasma_window*) {}
  static void onGeometry(void*, ::org_kde_plasma_window*, std::int32_t, std::int32_t, std::uint32_t,
                         std::uint32_t) {}
  static void onIcon(void*, ::org_kde_plasma_window*) {}
  static void onIgnoredText(void*, ::org_kde_plasma_window*, const char*) {}
  static void onMenu(void*, ::org_kde_plasma_window*, const char*, const char*) {}
  static void onPid(void* data, ::org_kde_plasma_window*, std::uint32_t pid) {
    auto& w = static_cast<Entry*>(data)->window;
    if (pid > 0) {
      w.pid = static_cast<pid_t>(pid);
    } else {
      w.pid.reset();
    }
  }
  // Some events of later versions than the bound one come all the same (see the protocol
  // file); none of them matters to the focus.
  static constexpr ::org_kde_plasma_window_listener kWindowListener = {
      onTitle,        onAppId,  onState,       onDesktop,     onIconName,   onUnmapped,
      onInitialState, onParent, onGeometry,    onIcon,        onPid,        onIgnoredText,
      onIgnoredText,  onMenu,   onIgnoredText, onIgnoredText, onIgnoredText};

  static void onShowDesktop(void*, ::org_kde_plasma_window_management*, std::uint32_t) {}
  static void onWindow(void* data, ::org_kde_plasma_window_management* manager, std::uint32_t id) {
    auto* self = static_cast<State*>(data);
    auto entry = std::make_unique<Entry>();
    entry->window.serial = ++self->lastSerial;
    entry->window.internalId = id;
    entry->proxy.reset(org_kde_plasma_window_management_get_window(manager, id));
    if (!entry->proxy) return;  // out of memory: the connection reports it
    org_kde_plasma_window_add_listener(entry->proxy.get(), &kWindowListener, entry.get());
    self->entries.push_back(std::move(entry));
  }
  static constexpr ::org_kde_plasma_window_management_listener kManagerListener = {onShowDesktop,
                                                                                   onWindow};

  bool allDescribed() const {
    return std::all_of(entries.begin(), entries.end(), [](const auto& e) { return e->described; });
  }
  void dropUnmapped() {
    std::erase_if(entries, [](const auto& e) { return e->unmapped; });
  }
};

PlasmaWindowWatcher::PlasmaWindowWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}
PlasmaWindowWatcher::PlasmaWindowWatcher(PlasmaWindowWatcher&&) noexcept = default;
PlasmaWindowWatcher& PlasmaWindowWatcher::operator=(PlasmaWindowWatcher&&) noexcept = default;
PlasmaWindowWatcher::~PlasmaWindowWatcher() = default;

Result<PlasmaWindowWatcher> PlasmaWindowWatcher::open(const TimePoint& deadline) {
  auto conn = Connection::open(deadline);
  if (!conn) return fail(conn.error());
  auto state = std::make_unique<State>();
  state->conn.emplace(std::move(*conn));
  const Global* global = state->conn->find(org_kde_plasma_window_management_interface.name);
  if (global != nullptr && global->version < kManagerVersion) {
    return fail(errorf("{}: the compositor offers version {} of the window list, {} is needed",
                       kPrefix, global->version, kManagerVersion));
  }
  auto manager = state->conn->bind<::org_kde_plasma_window_management>(
      org_kde_plasma_window_management_interface, kManagerVersion);
  if (!manager) return fail(manager.error());
  state->manager.reset(*manager);
  org_kde_plasma_window_management_add_listener(*manager, &State::kManagerListener, state.get());
  PlasmaWindowWatcher watcher(std::move(state));
  // KWin announces every mapped window right at the bind.
  if (auto st = watcher.update(deadline); !st) return fail(st.error());
  return watcher;
}

Status PlasmaWindowWatcher::update(const TimePoint& deadline) {
  // The roundtrip sees every change made before the call; windows announced in it are
  // asked for (get_window) meanwhile, and their details, which KWin sends at once, follow.
  auto st = state_->conn->roundtrip(deadline);
  if (st) {
    st = state_->conn->dispatchUntil([this] { return state_->allDescribed(); },
                                     "details of every window", deadline);
  }
  state_->dropUnmapped();
  return st;
}

std::vector<PlasmaWindow> PlasmaWindowWatcher::windows() const {
  std::vector<PlasmaWindow> out;
  for (const auto& e : state_->entries) {
    if (e->described) out.push_back(e->window);
  }
  return out;
}

Result<PlasmaWindow> PlasmaWindowWatcher::active(const TimePoint& deadline) {
  if (auto st = update(deadline); !st) return fail(st.error());
  const PlasmaWindow* found = nullptr;
  std::size_t count = 0;
  for (const auto& e : state_->entries) {
    if (!e->window.isActive()) continue;
    ++count;
    found = &e->window;
  }
  if (count == 0) return fail(errorf("{}: no window is active", kPrefix));
  if (count > 1) return fail(errorf("{}: {} windows are active", kPrefix, count));
  return *found;
}

Result<bool> PlasmaWindowWatcher::stillActive(const PlasmaWindow& expected,
                                              const TimePoint& deadline) {
  if (auto st = update(deadline); !st) return fail(st.error());
  std::size_t count = 0;
  bool ours = false;
  for (const auto& e : state_->entries) {
    if (!e->window.isActive()) continue;
    ++count;
    ours = e->window.serial == expected.serial;
  }
  if (count > 1) return fail(errorf("{}: {} windows are active", kPrefix, count));
  return count == 1 && ours;
}

Result<PlasmaWindow> readActivePlasmaWindow(const TimePoint& deadline) {
  auto watcher = PlasmaWindowWatcher::open(deadline);
  if (!watcher) return fail(watcher.error());
  return watcher->active(deadline);
}

}  // namespace korvane::wayland
