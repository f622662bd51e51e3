#include "crypto/cpu_features.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace korvane {

#if defined(__x86_64__)
namespace {

bool detectAvx2() {
  __builtin_cpu_init();
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("bmi2") ||
      !__builtin_cpu_supports("popcnt")) {
    return false;
  }
  // The CPUID bits say what the processor can do, not whether the kernel saves the YMM state;
  // XGETBV says that, and may only be executed when CPUID reports OSXSAVE.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx) || (ecx & bit_OSXSAVE) == 0) return false;
  uint32_t xcr0Low = 0, xcr0High = 0;
  asm volatile("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
  constexpr uint32_t kXmmAndYmmState = (1u << 1) | (1u << 2);
  return (xcr0Low & kXmmAndYmmState) == kXmmAndYmmState;
}

}  // namespace

bool cpuSupportsAvx2() {
  static const bool supported = detectAvx2();
  return supported;
}

#else

bool cpuSupportsAvx2() { return false; }

#endif

}  // namespace korvane
