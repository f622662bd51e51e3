// Keymaps for tests, written out in full as a compositor hands them to its clients.
#pragma once

#include <gtest/gtest.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace korvane::wayland {

// A keymap compiled from XKB sources and written out in full. `symbols` is an xkb_symbols
// body: includes of layouts and keys of its own.
inline std::string keymapText(const std::string& symbols) {
  const std::string source =
      "xkb_keymap {\n"
      "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
      "  xkb_types { include \"complete\" };\n"
      "  xkb_compat { include \"complete\" };\n"
      "  xkb_symbols { " +
      symbols +
      " };\n"
      "};\n";
  xkb_context* ctx = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
  xkb_keymap* keymap = xkb_keymap_new_from_string(ctx, source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                  XKB_KEYMAP_COMPILE_NO_FLAGS);
  std::string text;
  if (keymap != nullptr) {
    char* s = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
    text = s;
    std::free(s);
    xkb_keymap_unref(keymap);
  }
  xkb_context_unref(ctx);
  EXPECT_FALSE(text.empty()) << "keymap source does not compile: " << source;
  return text;
}

// The first layout, and more as further groups ("pc+us+de:2").
inline std::string layouts(const std::string& first, const std::vector<std::string>& more = {}) {
  std::string s = "include \"pc+" + first;
  for (std::size_t i = 0; i < more.size(); ++i) s += "+" + more[i] + ":" + std::to_string(i + 2);
  return s + "+inet(evdev)\"";
}

}  // namespace korvane::wayland
