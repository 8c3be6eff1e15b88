// A fixed multipart boundary for tests that compare bodies byte for byte.

#ifndef TOLVEX_TESTS_FIXED_BOUNDARY_H_
#define TOLVEX_TESTS_FIXED_BOUNDARY_H_

#include "internal/random.h"

namespace tolvex::testing_util {

// 30 bytes 0x00, 0x01, ... 0x1d: the boundary 000102...1d.
inline int CountingBytes(unsigned char* buf, int n) {
  for (int i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(i);
  return 1;
}
inline constexpr char kFixedBoundary[] =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d";

// Sets the fixed random source for the life of the object.
class FixedBoundary {
 public:
  FixedBoundary() : old_(internal::SetRandomSourceForTesting(&CountingBytes)) {}
  ~FixedBoundary() { internal::SetRandomSourceForTesting(old_); }
  FixedBoundary(const FixedBoundary&) = delete;
  FixedBoundary& operator=(const FixedBoundary&) = delete;

 private:
  internal::RandomSource old_;
};

}  // namespace tolvex::testing_util

#endif  // TOLVEX_TESTS_FIXED_BOUNDARY_H_
