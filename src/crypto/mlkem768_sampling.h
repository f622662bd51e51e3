// Sampling of ML-KEM polynomials: SampleNTT (Algorithm 7) builds the public matrix A-hat from
// rho; SamplePolyCBD_eta (Algorithm 8) fed by PRF_eta builds the secret and noise polynomials.
#pragma once

#include <cstdint>
#include <span>

#include "crypto/mlkem768_ntt.h"

namespace korvane::mlkem768 {

// Algorithm 7 on SHAKE128(rho || j || i): the entry A-hat[i][j].
NttElement sampleNtt(std::span<const uint8_t, 32> rho, uint8_t j, uint8_t i);

// Algorithm 8 with eta = 2 on PRF_2(sigma, n) = SHAKE256(sigma || n, 128 bytes), FIPS 203
// section 4.1. ML-KEM-768 uses eta = 2 for both eta1 and eta2.
RingElement samplePolyCbd(std::span<const uint8_t, 32> sigma, uint8_t n);

}  // namespace korvane::mlkem768
