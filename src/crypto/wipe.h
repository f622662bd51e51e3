// Wiping of secret values that live in plain objects (stack temporaries of the ML-KEM code,
// expanded keys): sodium_memzero cannot be optimised away the way a plain store before the end
// of an object's life can.
#pragma once

#include <sodium.h>

#include <type_traits>

namespace korvane {

template <typename T>
requires std::is_trivially_copyable_v<T>
void wipe(T& object) { sodium_memzero(&object, sizeof(T)); }

}  // namespace korvane
