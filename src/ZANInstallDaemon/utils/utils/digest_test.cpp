/*
 * Checks that a digest fed in pieces gives the same known hex as one fed in a single call, for
 * SHA256 and MD5.
 */
#include "utils/utils/digest.h"

#include <gtest/gtest.h>

namespace zan::utils {
namespace {

TEST(StreamingDigestTest, PiecesGiveTheDigestOfTheWhole) {
  const struct {
    const char* algorithm;
    std::string hex;
  } cases[] = {
      {"SHA256", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"MD5", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    StreamingDigest whole(c.algorithm), pieces(c.algorithm);
    ASSERT_TRUE(whole.Init());
    ASSERT_TRUE(pieces.Init());
    ASSERT_TRUE(whole.Update("abc"));
    // The empty piece in the middle must leave the digest unchanged.
    for (std::string_view p : {"a", "", "bc"}) ASSERT_TRUE(pieces.Update(p));
    EXPECT_EQ(*whole.Hex(), c.hex);
    EXPECT_EQ(*pieces.Hex(), c.hex);
  }
}

}  // namespace
}  // namespace zan::utils
