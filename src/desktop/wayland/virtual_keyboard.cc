#include "desktop/wayland/virtual_keyboard.h"

#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "desktop/keys/typing_plan.h"
#include "desktop/wayland/client.h"
#include "desktop/keys/xkb_keymap.h"
#include "util/text.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

namespace korvane::wayland {

namespace {

using x11::Keysym;

constexpr char kPrefix[] = "wayland typing";
constexpr Keysym kTab = 0xff09, kLinefeed = 0xff0a, kReturn = 0xff0d;
constexpr std::uint32_t kFirstKeycode = 9;  // xkb keycodes; the protocol takes them less 8
constexpr std::uint32_t kFirstExtraKeycode = kFirstKeycode + kFixedKeys;
constexpr std::uint32_t kLastKeycode = 255;
static_assert(kFirstExtraKeycode + kExtraKeysPerKeymap - 1 == kLastKeycode);

template <typename T>
void wipeVector(std::vector<T>& v) {
  if (!v.empty()) sodium_memzero(v.data(), v.size() * sizeof(T));
}

void wipeString(std::string& s) {
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// The fixed key of a keysym: printable ASCII, then tab, line feed and return; 0 for others.
std::uint32_t fixedKeycode(Keysym ks) {
  if (ks >= 0x20 && ks <= 0x7e) return kFirstKeycode + (ks - 0x20);
  if (ks == kTab) return kFirstKeycode + 95;
  if (ks == kLinefeed) return kFirstKeycode + 96;
  if (ks == kReturn) return kFirstKeycode + 97;
  return 0;
}

Keysym fixedKeysym(std::size_t index) {
  if (index < 95) return static_cast<Keysym>(0x20 + index);
  static constexpr Keysym kControls[] = {kTab, kLinefeed, kReturn};
  return kControls[index - 95];
}

// Characters [begin, end) of the text typed with one keymap, whose extra keys carry `extras`
// (sorted, so that the keymap does not tell the order of the characters).
struct Batch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::vector<Keysym> extras;

  std::uint32_t keycodeOf(Keysym ks) const {
    if (const std::uint32_t kc = fixedKeycode(ks); kc != 0) return kc;
    const auto it = std::lower_bound(extras.begin(), extras.end(), ks);
    return kFirstExtraKeycode + static_cast<std::uint32_t>(it - extras.begin());
  }
  Keysym keysymAt(std::uint32_t keycode) const {
    if (keycode < kFirstExtraKeycode) return fixedKeysym(keycode - kFirstKeycode);
    const std::size_t i = keycode - kFirstExtraKeycode;
    return i < extras.size() ? extras[i] : 0;
  }
  std::uint32_t lastKeycode() const {
    return kFirstExtraKeycode + static_cast<std::uint32_t>(extras.size()) - 1;
  }
};

struct Plan {
  std::vector<Keysym> keysyms;  // one per character
  std::vector<Batch> batches;
  ~Plan() {
    wipeVector(keysyms);
    for (auto& b : batches) wipeVector(b.extras);
  }
};

// The text's keysyms, cut into batches of at most kExtraKeysPerKeymap distinct extra keysyms.
Status planText(std::string_view text, Plan& plan) {
  plan.keysyms.reserve(text.size());  // no reallocation: no unwiped copies left behind
  for (std::size_t i = 0, pos = 1; i < text.size(); ++pos) {
    char32_t cp = 0;
    const std::size_t n = decodeUtf8(text, i, cp);
    if (n == 0) return fail(Error("text is not valid UTF-8"));
    if (cp == 0) return fail(Error("text contains a NUL character"));
    const Keysym ks = x11::keysymForCharacter(cp);
    cp = 0;
    if (ks == 0) return fail(errorf("character cannot be typed (position {})", pos));
    plan.keysyms.push_back(ks);
    i += n;
  }
  plan.batches.emplace_back().extras.reserve(kExtraKeysPerKeymap);
  for (std::size_t i = 0; i < plan.keysyms.size(); ++i) {
    const Keysym ks = plan.keysyms[i];
    Batch* b = &plan.batches.back();
    if (fixedKeycode(ks) == 0 &&
        std::find(b->extras.begin(), b->extras.end(), ks) == b->extras.end()) {
      if (b->extras.size() == kExtraKeysPerKeymap) {
        b = &plan.batches.emplace_back();
        b->begin = i;
        b->extras.reserve(kExtraKeysPerKeymap);
      }
      b->extras.push_back(ks);
    }
    b->end = i + 1;
  }
  for (auto& b : plan.batches) std::sort(b.extras.begin(), b.extras.end());
  return {};
}

// An xkb keymap in text form, self-contained (no includes): every key has one level, one
// keysym and no modifier, so no state of the seat can make it type anything else.
std::string keymapText(const Batch& batch) {
  const std::uint32_t last = batch.lastKeycode();
  std::string out;
  out.reserve(1024 + 96 * (kLastKeycode + 1));  // no reallocation: no unwiped copies
  out += "xkb_keymap {\n";
  out += "xkb_keycodes \"korvane\" {\n minimum = 8;\n maximum = 255;\n";
  for (std::uint32_t kc = kFirstKeycode; kc <= last; ++kc) {
    fmt::format_to(std::back_inserter(out), " <K{}> = {};\n", kc, kc);
  }
  out += "};\n";
  out +=
      "xkb_types \"korvane\" {\n type \"ONE_LEVEL\" {\n  modifiers = none;\n"
      "  level_name[Level1] = \"Any\";\n };\n};\n";
  out += "xkb_compatibility \"korvane\" {\n};\n";
  out += "xkb_symbols \"korvane\" {\n";
  char name[64];
  for (std::uint32_t kc = kFirstKeycode; kc <= last; ++kc) {
    const Keysym ks = batch.keysymAt(kc);
    if (xkb_keysym_get_name(ks, name, sizeof name) <= 0) {
      std::snprintf(name, sizeof name, "0x%08x", ks);
    }
    // Straight into the reserved string: a formatted temporary would leave the keysym's
    // name in freed memory.
    fmt::format_to(std::back_inserter(out), " key <K{}> {{ type = \"ONE_LEVEL\", [ {} ] }};\n", kc,
                   static_cast<const char*>(name));
  }
  sodium_memzero(name, sizeof name);
  out += "};\n};\n";
  return out;
}

// Whether `text` compiles to a keymap in which every key of `batch` types its keysym alone.
bool keymapMatches(const char* text, std::size_t size, const Batch& batch) {
  xkb::KeymapPtr map = xkb::compileKeymap(std::string_view(text, size));
  if (!map) return false;
  for (std::uint32_t kc = kFirstKeycode; kc <= batch.lastKeycode(); ++kc) {
    const xkb_keysym_t* syms = nullptr;
    if (xkb_keymap_num_levels_for_key(map.get(), kc, 0) != 1 ||
        xkb_keymap_key_get_syms_by_level(map.get(), kc, 0, 0, &syms) != 1 ||
        syms[0] != batch.keysymAt(kc)) {
      return false;
    }
  }
  return true;
}

// The seat as our connection sees it: its capabilities, and the keymaps our own wl_keyboard
// is sent. The compositor sends the keymap of the seat's current keyboard to every client's
// wl_keyboard whenever that keyboard or its keymap changes, in order with everything else it
// sends: seeing ours there shows that the seat types with our keyboard and that every
// client with a wl_keyboard has been sent our keymap before any key we send after it.
struct SeatWatch {
  std::uint32_t capabilities = 0;
  bool capabilitiesKnown = false;
  int keymapFd = -1;
  std::uint32_t keymapSize = 0;
  std::uint64_t keymapGeneration = 0;
  ~SeatWatch() {
    if (keymapFd >= 0) ::close(keymapFd);
  }

  // Whether the last keymap sent to us is the one `batch` needs.
  bool keymapIs(const Batch& batch) const {
    if (keymapFd < 0 || keymapSize == 0) return false;
    void* p = ::mmap(nullptr, keymapSize, PROT_READ, MAP_PRIVATE, keymapFd, 0);
    if (p == MAP_FAILED) return false;
    const char* text = static_cast<const char*>(p);
    const std::size_t len = ::strnlen(text, keymapSize);
    const bool same = keymapMatches(text, len, batch);
    ::munmap(p, keymapSize);
    return same;
  }
};

const ::wl_seat_listener kSeatListener = {
    .capabilities =
        [](void* data, ::wl_seat*, std::uint32_t caps) {
          auto* w = static_cast<SeatWatch*>(data);
          w->capabilities = caps;
          w->capabilitiesKnown = true;
        },
    .name = [](void*, ::wl_seat*, const char*) {},
};

const ::wl_keyboard_listener kKeyboardListener = {
    .keymap =
        [](void* data, ::wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
          auto* w = static_cast<SeatWatch*>(data);
          if (w->keymapFd >= 0) ::close(w->keymapFd);
          const bool xkb = format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1;
          if (!xkb) ::close(fd);
          w->keymapFd = xkb ? fd : -1;
          w->keymapSize = xkb ? size : 0;
          ++w->keymapGeneration;
        },
    .enter = [](void*, ::wl_keyboard*, std::uint32_t, ::wl_surface*, ::wl_array*) {},
    .leave = [](void*, ::wl_keyboard*, std::uint32_t, ::wl_surface*) {},
    .key = [](void*, ::wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    .modifiers = [](void*, ::wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t, std::uint32_t) {},
    .repeat_info = [](void*, ::wl_keyboard*, std::int32_t, std::int32_t) {},
};

void releaseKeyboard(::wl_keyboard* k) {
  if (wl_keyboard_get_version(k) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) {
    wl_keyboard_release(k);
  } else {
    wl_keyboard_destroy(k);
  }
}

// Hands the keymap to the compositor in a memory file; the file is overwritten with zeros
// once the compositor has read it (it compiles the keymap when it receives the request).
class KeymapFile {
 public:
  ~KeymapFile() { wipe(); }
  Status upload(::zwp_virtual_keyboard_v1* keyboard, std::string& text) {
    wipe();
    fd_ = ::memfd_create("korvane-keymap", MFD_CLOEXEC);
    if (fd_ < 0) return fail(errorf("cannot create the keymap file: {}", errnoText(errno)));
    size_ = text.size() + 1;  // with the terminating NUL the compositor expects
    for (std::size_t done = 0; done < size_;) {
      const ssize_t n = ::write(fd_, text.c_str() + done, size_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(errorf("cannot write the keymap file: {}", errnoText(errno)));
      done += static_cast<std::size_t>(n);
    }
    wipeString(text);
    zwp_virtual_keyboard_v1_keymap(keyboard, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd_,
                                   static_cast<std::uint32_t>(size_));
    return {};
  }
  void wipe() {
    if (fd_ < 0) return;
    // Zeros rather than truncation: a compositor still mapping it reads zeros, not SIGBUS.
    std::vector<char> zeros(size_, 0);
    (void)!::pwrite(fd_, zeros.data(), zeros.size(), 0);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::size_t size_ = 0;
};

std::uint32_t millisNow() {
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now().time_since_epoch())
          .count());
}

void sleepUntilOr(std::chrono::milliseconds d, const TimePoint& deadline) {
  if (!deadline.isZero) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.mono - now().mono);
    d = std::min(d, std::max(left, std::chrono::milliseconds(0)));
  }
  std::this_thread::sleep_for(d);
}

}  // namespace

Status TypingProgress::stopped(std::string_view why, std::size_t sent) const {
  return fail(errorf("{}: {} after {} of {} characters", prefix_, why, sent, total_));
}

Status TypingProgress::stillOurs(std::size_t sent) const {
  auto ours = focusStillOnTarget_();
  if (!ours) {
    return fail(
        wrapf(ours.error(), "{}: stopped after {} of {} characters", prefix_, sent, total_));
  }
  if (!*ours) return stopped("focus moved", sent);
  return {};
}

Status typeWithVirtualKeyboard(std::string_view text, const TimePoint& deadline,
                               const FocusCheck& focusStillOnTarget,
                               const VirtualTypingOptions& options) {
  // libwayland prints every request, key codes included, to standard error when this is
  // set; with the keymap they spell out the text.
  if (const char* debug = std::getenv("WAYLAND_DEBUG"); debug != nullptr && *debug != '\0') {
    return fail(errorf("{}: WAYLAND_DEBUG is set: libwayland would print every key", kPrefix));
  }
  Plan plan;
  if (auto st = planText(text, plan); !st) return fail(wrapf(st.error(), kPrefix));
  const TypingProgress progress(kPrefix, plan.keysyms.size(), focusStillOnTarget);

  if (deadlinePassed(deadline)) return progress.stopped("typing deadline passed", 0);
  // Before anything changes on the seat: typing into another window must not even begin.
  if (auto st = progress.stillOurs(0); !st) return st;

  auto conn = Connection::open(deadline);
  if (!conn) return fail(wrapf(conn.error(), kPrefix));
  auto seatProxy = conn->bind<::wl_seat>(wl_seat_interface, 5);
  if (!seatProxy) return fail(wrapf(seatProxy.error(), kPrefix));
  ProxyPtr<::wl_seat, wl_seat_destroy> seat(*seatProxy);
  auto managerProxy =
      conn->bind<::zwp_virtual_keyboard_manager_v1>(zwp_virtual_keyboard_manager_v1_interface, 1);
  if (!managerProxy) return fail(wrapf(managerProxy.error(), kPrefix));
  ProxyPtr<::zwp_virtual_keyboard_manager_v1, zwp_virtual_keyboard_manager_v1_destroy> manager(
      *managerProxy);
  SeatWatch watch;
  wl_seat_add_listener(seat.get(), &kSeatListener, &watch);
  if (auto st = conn->dispatchUntil([&] { return watch.capabilitiesKnown; }, "seat capabilities",
                                    deadline);
      !st) {
    return fail(wrapf(st.error(), kPrefix));
  }
  const bool seatHadKeyboard = (watch.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0;

  ProxyPtr<::zwp_virtual_keyboard_v1, zwp_virtual_keyboard_v1_destroy> keyboard(
      zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager.get(), seat.get()));
  ProxyPtr<::wl_keyboard, releaseKeyboard> ownKeyboard;
  KeymapFile keymapFile;
  std::size_t sent = 0;
  for (std::size_t b = 0; b < plan.batches.size(); ++b) {
    const Batch& batch = plan.batches[b];
    std::string keymap = keymapText(batch);
    if (!keymapMatches(keymap.c_str(), keymap.size(), batch)) {
      wipeString(keymap);
      return fail(errorf("{}: the keymap for the text does not compile", kPrefix));
    }
    if (auto st = keymapFile.upload(keyboard.get(), keymap); !st) {
      wipeString(keymap);
      return fail(wrapf(st.error(), kPrefix));
    }
    // A modifiers request makes the compositor switch the seat to our keyboard now, rather
    // than at the first key (whose keymap event would then race nothing, but the check
    // below would have nothing to see yet).
    zwp_virtual_keyboard_v1_modifiers(keyboard.get(), 0, 0, 0, 0);
    if (auto st = conn->roundtrip(deadline); !st) return fail(wrapf(st.error(), kPrefix));
    keymapFile.wipe();
    if (!ownKeyboard) {
      // Our keyboard gave the seat the keyboard capability if it had none.
      if (auto st = conn->dispatchUntil(
              [&] { return (watch.capabilities & WL_SEAT_CAPABILITY_KEYBOARD) != 0; },
              "keyboard on the seat", deadline);
          !st) {
        return fail(wrapf(st.error(), "{}: the compositor did not take our keymap", kPrefix));
      }
      ownKeyboard.reset(wl_seat_get_keyboard(seat.get()));
      wl_keyboard_add_listener(ownKeyboard.get(), &kKeyboardListener, &watch);
    }
    std::uint64_t checkedGeneration = 0;
    bool ours = false;
    auto keymapStillOurs = [&] {
      if (watch.keymapGeneration != checkedGeneration) {
        checkedGeneration = watch.keymapGeneration;
        ours = watch.keymapIs(batch);
      }
      return ours;
    };
    if (auto st = conn->dispatchUntil(keymapStillOurs, "keymap of ours on the seat", deadline);
        !st) {
      return fail(wrapf(st.error(), "{}: the compositor did not take our keymap", kPrefix));
    }
    if (b == 0 && !seatHadKeyboard) sleepUntilOr(kNewKeyboardSettle, deadline);

    for (std::size_t i = batch.begin; i < batch.end; ++i) {
      if (deadlinePassed(deadline)) return progress.stopped("typing deadline passed", sent);
      const std::uint32_t key = batch.keycodeOf(plan.keysyms[i]) - 8;
      // Press and release go out together, so the compositor never sees the key held long
      // enough to repeat it.
      zwp_virtual_keyboard_v1_key(keyboard.get(), millisNow(), key, WL_KEYBOARD_KEY_STATE_PRESSED);
      zwp_virtual_keyboard_v1_key(keyboard.get(), millisNow(), key, WL_KEYBOARD_KEY_STATE_RELEASED);
      if (auto st = conn->roundtrip(deadline); !st) return fail(wrapf(st.error(), kPrefix));
      if (!keymapStillOurs()) return progress.stopped("keymap changed", sent);
      if (options.afterCharacter) options.afterCharacter(sent + 1);
      if (auto st = progress.stillOurs(sent); !st) return st;
      ++sent;
    }
    if (options.target != TargetKind::kWayland) sleepUntilOr(kXwaylandKeymapHold, deadline);
  }
  return {};
}

}  // namespace korvane::wayland
