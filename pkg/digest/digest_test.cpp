/*
 * Checks SHA256 and Hex together against two known digests, so a wrong byte, swapped nibbles or
 * upper-case digits would each fail the same comparison.
 */
#include "pkg/digest/digest.hpp"

#include <gtest/gtest.h>

namespace kuvo::digest {
namespace {

TEST(DigestTest, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) {
    SHA256Sum sum = SHA256(c.in);
    EXPECT_EQ(Hex(sum.data(), sum.size()), c.hex) << c.in;
  }
}

}  // namespace
}  // namespace kuvo::digest
