// The typing plan on any text and any keymap: the input's first bytes make the keymap (how
// many keysyms a key carries, how many keys, which keysyms, which group is active), the
// rest is the text. A plan that is made must type exactly the text: one stroke per
// character with that character's keysym, on a key that carries it or on a spare key bound
// to it for the stroke's batch; batches follow each other without gaps. The layout check
// must agree with the keymap.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "desktop/keys/typing_plan.h"
#include "util/text.h"

using namespace korvane;
using namespace korvane::x11;

namespace {

bool rowHas(const KeymapSnapshot& m, int keycode, Keysym ks) {
  for (int c = 0; c < m.keysymsPerKeycode; ++c) {
    if (m.keysymAt(keycode, c) == ks) return true;
  }
  return false;
}

bool rowEmpty(const KeymapSnapshot& m, int keycode) {
  for (int c = 0; c < m.keysymsPerKeycode; ++c) {
    if (m.keysymAt(keycode, c) != 0) return false;
  }
  return true;
}

bool mapHas(const KeymapSnapshot& m, Keysym ks) {
  for (int k = m.minKeycode; k <= m.maxKeycode; ++k) {
    if (rowHas(m, k, ks)) return true;
  }
  return false;
}

// A keysym from two input bytes: mostly ones a text can need (ASCII, Latin-1, Unicode
// keysyms, Tab/Return/Linefeed), some NoSymbol, so that spare keys exist.
Keysym keysymFrom(std::uint8_t a, std::uint8_t b) {
  switch (a % 6) {
    case 0:
      return 0;
    case 1:
      return 0x20 + b % 0x5f;
    case 2:
      return 0xa0 + b % 0x60;
    case 3:
      return 0x1000000 + 0x100 + b;
    case 4:
      return std::array<Keysym, 4>{0xff09, 0xff0d, 0xff0a, 0xffe1}[b % 4];  // Tab Ret LF Shift_L
    default:
      return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  KeymapSnapshot map;
  map.keysymsPerKeycode = 1 + data[0] % 6;
  const int keys = 1 + data[1] % 48;
  map.activeGroup = data[2] % 4;
  map.minKeycode = 8;
  map.maxKeycode = 8 + keys - 1;
  std::size_t pos = 3;
  const std::size_t cells = static_cast<std::size_t>(keys * map.keysymsPerKeycode);
  for (std::size_t i = 0; i < cells; ++i) {
    const std::uint8_t a = pos < size ? data[pos++] : 0;
    const std::uint8_t b = pos < size ? data[pos++] : 0;
    map.keysyms.push_back(keysymFrom(a, b));
  }
  // The first key carrying Shift_L, if any, is the Shift modifier.
  for (int k = map.minKeycode; k <= map.maxKeycode; ++k) {
    if (rowHas(map, k, 0xffe1)) {
      map.modifierKeycodes[0].push_back(static_cast<Keycode>(k));
      break;
    }
  }
  const std::string_view text(reinterpret_cast<const char*>(data + pos), size - pos);

  auto plan = planTyping(text, map);
  if (plan) {
    std::size_t i = 0, n = 0;
    for (; i < text.size(); ++n) {
      char32_t cp = 0;
      const std::size_t len = decodeUtf8(text, i, cp);
      FUZZ_CHECK(len > 0);
      FUZZ_CHECK(n < plan->strokes.size());
      FUZZ_CHECK(plan->strokes[n].keysym == keysymForCharacter(cp));
      i += len;
    }
    FUZZ_CHECK(n == plan->strokes.size());
    std::size_t next = 0;
    for (const TypingBatch& b : plan->batches) {
      FUZZ_CHECK(b.begin == next && b.end >= b.begin && b.end <= plan->strokes.size());
      next = b.end;
      for (std::size_t s = b.begin; s < b.end; ++s) {
        const KeyStroke& k = plan->strokes[s];
        const auto bound =
            std::find_if(b.bindings.begin(), b.bindings.end(),
                         [&](const KeyBinding& kb) { return kb.keycode == k.keycode; });
        if (bound != b.bindings.end()) {
          FUZZ_CHECK(bound->keysym == k.keysym);
        } else {
          FUZZ_CHECK(rowHas(map, k.keycode, k.keysym));
        }
      }
      for (std::size_t x = 0; x < b.bindings.size(); ++x) {
        FUZZ_CHECK(rowEmpty(map, b.bindings[x].keycode));
        for (std::size_t y = x + 1; y < b.bindings.size(); ++y) {
          FUZZ_CHECK(b.bindings[x].keycode != b.bindings[y].keycode);
        }
      }
    }
    FUZZ_CHECK(next == plan->strokes.size() || (plan->strokes.empty() && plan->batches.empty()));
  } else {
    FUZZ_CHECK(!plan.error().text().empty());
  }

  if (checkEveryCharacterHasKey(text, map)) {
    for (std::size_t i = 0; i < text.size();) {
      char32_t cp = 0;
      const std::size_t len = decodeUtf8(text, i, cp);
      FUZZ_CHECK(len > 0 && mapHas(map, keysymForCharacter(cp)));
      i += len;
    }
  }
  return 0;
}
