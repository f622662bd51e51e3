// Run-time detection of the processor features the vector code paths need.
#pragma once

namespace korvane {

// True when the processor has AVX2, BMI2 and POPCNT and the operating system saves and restores
// the YMM registers on context switches (XCR0 bits 1 and 2): only then may code compiled with
// -mavx2 run. Always false on processors other than x86-64. Computed once.
[[nodiscard]] bool cpuSupportsAvx2();

}  // namespace korvane
