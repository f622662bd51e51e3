#include "desktop/keys/xkb_keymap.h"

#include <cstdarg>

namespace korvane::xkb {

namespace {

void silentLog(xkb_context*, xkb_log_level, const char*, va_list) {}

struct ContextDeleter {
  void operator()(xkb_context* c) const { xkb_context_unref(c); }
};

xkb_mod_mask_t modMask(xkb_keymap* keymap, const char* name) {
  const xkb_mod_index_t i = xkb_keymap_mod_get_index(keymap, name);
  return i == XKB_MOD_INVALID ? 0 : xkb_mod_mask_t{1} << i;
}

}  // namespace

KeymapPtr compileKeymap(std::string_view text) {
  std::unique_ptr<xkb_context, ContextDeleter> context(
      xkb_context_new(static_cast<xkb_context_flags>(XKB_CONTEXT_NO_DEFAULT_INCLUDES |
                                                     XKB_CONTEXT_NO_ENVIRONMENT_NAMES)));
  if (!context) return nullptr;
  xkb_context_set_log_fn(context.get(), silentLog);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return KeymapPtr(xkb_keymap_new_from_buffer(context.get(), text.data(), text.size(),
                                              XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS));
}

StatePtr stateWith(xkb_keymap* keymap, xkb_layout_index_t group, xkb_mod_mask_t locked,
                   xkb_mod_mask_t held) {
  StatePtr state(xkb_state_new(keymap));
  if (state) xkb_state_update_mask(state.get(), held, 0, locked, 0, 0, group);
  return state;
}

xkb_keysym_t keysymIn(xkb_state* state, xkb_keycode_t key) {
  const xkb_keysym_t* syms = nullptr;
  if (xkb_state_key_get_syms(state, key, &syms) != 1) return XKB_KEY_NoSymbol;
  const xkb_keysym_t one = xkb_state_key_get_one_sym(state, key);
  return one == syms[0] ? one : XKB_KEY_NoSymbol;
}

xkb_mod_mask_t lockMask(xkb_keymap* keymap, bool capsLock, bool numLock) {
  xkb_mod_mask_t locked = 0;
  if (capsLock) locked |= modMask(keymap, XKB_MOD_NAME_CAPS);
  if (numLock) {
    const xkb_mod_mask_t num = modMask(keymap, "NumLock");
    locked |= num != 0 ? num : modMask(keymap, XKB_MOD_NAME_NUM);
  }
  return locked;
}

}  // namespace korvane::xkb
