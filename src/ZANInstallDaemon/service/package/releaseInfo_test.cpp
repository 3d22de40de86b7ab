#include "service/package/releaseInfo.h"

#include <gtest/gtest.h>

#include <string>

namespace zan::service {
namespace {

TEST(ReleaseInfoURLTest, PathAndQuery) {
  EXPECT_EQ(ReleaseInfoURL("rel.test", "6.1.0%2B1", "Intel%28R%29"),
            "http://rel.test/zan7.php?k=6.1.0%2B1&c=Intel%28R%29&v=zan7");
}

TEST(ParseZANInfoTest, LenientRecord) {
  auto info =
      ParseZANInfo(R"({"coresize":8192,"SwapSize":2048,"FIREWARE":"https://h/p.ins",)"
                   R"("md5":"0123456789abcdef0123456789abcdef","version":"7.0.1","extra":[1]})");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->Coresize, 8192);
  EXPECT_EQ(info->Swapsize, 2048);
  EXPECT_EQ(info->Fireware, "https://h/p.ins");
  EXPECT_EQ(info->Md5, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(info->Version, "7.0.1");

  auto empty = ParseZANInfo("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Fireware, "");
  EXPECT_EQ(empty->Md5, "");
  EXPECT_EQ(empty->Coresize, 0);
}

TEST(ParseZANInfoTest, NotTheRecord) {
  for (const char* body : {"", "not json", "{\"md5\":", "{\"coresize\":\"8192\"}", "[1]"}) {
    EXPECT_FALSE(ParseZANInfo(body)) << body;
  }
}

}  // namespace
}  // namespace zan::service
