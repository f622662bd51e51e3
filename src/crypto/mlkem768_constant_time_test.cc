// Checks that no branch and no memory index depends on secret data, by running the secret
// paths under valgrind's memcheck with the secrets marked as undefined: memcheck then reports
// every conditional jump or address computed from them. Each test runs on both implementations
// (memcheck follows AVX2 code as well). Outside valgrind (or where its headers are not
// installed) the tests skip, saying why. Run them with:
//   valgrind --error-exitcode=1 korvane_unit_tests --gtest_filter='*MlKem768ConstantTime.*'
#include <gtest/gtest.h>

#include "crypto/mlkem768.h"
#include "crypto/mlkem768_paths_test.h"

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#define KORVANE_HAVE_MEMCHECK 1
#endif

namespace korvane::mlkem768 {
namespace {

#ifdef KORVANE_HAVE_MEMCHECK

template <typename T>
void markSecret(T& object) {
  VALGRIND_MAKE_MEM_UNDEFINED(&object, sizeof(object));
}

template <typename T>
void declassify(T& object) {
  VALGRIND_MAKE_MEM_DEFINED(&object, sizeof(object));
}

class MlKem768ConstantTime : public PerImplementationTest {
 protected:
  void SetUp() override {
    if (!RUNNING_ON_VALGRIND) GTEST_SKIP() << "meaningful only under valgrind memcheck";
    PerImplementationTest::SetUp();
  }
};
INSTANTIATE_TEST_SUITE_P(MlKem768Path, MlKem768ConstantTime, kEveryImplementation,
                         implementationTestName);

TEST_P(MlKem768ConstantTime, DecapsulationOfGenuineAndForgedCiphertexts) {
  Seed seed{};
  seed[0] = 1;
  auto key = DecapsulationKey::fromSeed(seed).value();
  std::array<uint8_t, 32> m{};
  auto enc = encapsulateInternal(key.encapsulationKey(), m).value();
  Ciphertext forged = enc.ciphertext;
  forged[500] ^= 0x10;

  // The whole expanded key, public parts included, is treated as secret.
  unsigned long before = VALGRIND_COUNT_ERRORS;
  markSecret(key);
  auto genuine = key.decapsulate(enc.ciphertext);
  auto rejected = key.decapsulate(forged);
  declassify(key);
  declassify(*genuine);
  declassify(*rejected);
  EXPECT_EQ(VALGRIND_COUNT_ERRORS, before);
  EXPECT_EQ(*genuine, enc.sharedKey);
  EXPECT_NE(*rejected, enc.sharedKey);
}

TEST_P(MlKem768ConstantTime, EncapsulationRandomness) {
  auto key = DecapsulationKey::fromSeed(Seed{}).value();
  EncapsulationKeyBytes ek = key.encapsulationKey();
  std::array<uint8_t, 32> m{};
  m[3] = 9;

  unsigned long before = VALGRIND_COUNT_ERRORS;
  markSecret(m);
  auto enc = encapsulateInternal(ek, m);
  declassify(*enc);
  EXPECT_EQ(VALGRIND_COUNT_ERRORS, before);
  EXPECT_EQ(key.decapsulate(enc->ciphertext).value(), enc->sharedKey);
}

#else

TEST(MlKem768ConstantTime, NeedsValgrindHeaders) {
  GTEST_SKIP() << "valgrind/memcheck.h not installed: constant-time checks not built";
}

#endif

}  // namespace
}  // namespace korvane::mlkem768
