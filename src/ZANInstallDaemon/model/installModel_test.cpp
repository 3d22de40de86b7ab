/*
 * Pins down the exact JSON text of the progress and disk records, including key order, and the
 * rules for which setter leaves which field alone. Most cases fill a record, serialise it and
 * compare whole strings, so a renamed, reordered or additional key fails them. One case runs a
 * writer thread against a reader to check that updates are atomic.
 */
#include "model/installModel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace zan::model {
namespace {

std::string Dump(const Json& j) { return j.dump(); }

TEST(ProgressTest, FreshRecordIsAllZero) {
  ProgressRecord p;
  EXPECT_EQ(Dump(Json(p.Get())), R"({"status":0,"percent":0,"message":"","error":null})");
}

TEST(ProgressTest, SetPercentClearsOnlyTheErrorObject) {
  ProgressRecord p;
  p.SetError(-5, "file parse error", Error("multipart: NextPart: EOF"));
  p.SetPercent(30);
  // The failure's status and message outlive the percent update; only the error object returns to
  // null.
  EXPECT_EQ(Dump(Json(p.Get())),
            R"({"status":-5,"percent":30,"message":"file parse error","error":null})");
}

TEST(ProgressTest, SetStatusKeepsTheOldMessage) {
  ProgressRecord p;
  p.SetError(-1, "install error", Error("x"));
  p.SetStatus(2);
  const Progress got = p.Get();
  EXPECT_EQ(got.Status, 2);
  EXPECT_EQ(got.Message, "install error");
  ASSERT_TRUE(got.Error.has_value());
}

TEST(ProgressTest, ErrorObjectCarriesDetailsButNeverTheText) {
  struct Case {
    std::optional<Error> error;
    std::string json;
  };
  // One row for each shape of the error object. The 5 bytes of "boom\n" encode to 8 characters
  // with one padding sign, and the two rows with and without stderr text keep "" and null apart.
  const Case cases[] = {
      {std::nullopt, "null"},
      {Error("network error"), "{}"},
      {Error::FromExit(2, 0, std::string("boom\n")), R"({"Stderr":"Ym9vbQo="})"},
      {Error::FromExit(1, 0, std::nullopt), R"({"Stderr":null})"},
      {Error::FromExit(-1, 9, std::string()), R"({"Stderr":""})"},
      {Error::FromErrno("open", "/mnt/core/system.ins", ENOENT),
       R"({"Op":"open","Path":"/mnt/core/system.ins","Err":2})"},
      {Error::Untrusted("sha256 check failed"), R"({"Cause":"sha256 check failed"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dump(ErrorJson(c.error)), c.json);
  }
  // The text is checked separately because the JSON leaves it out. A signal number of 9 is worded
  // as a signal, whereas signal 0 with code 2 is worded as an exit status.
  EXPECT_EQ(Error::FromExit(-1, 9, std::nullopt).message(), "signal: killed");
  EXPECT_EQ(Error::FromExit(2, 0, std::nullopt).message(), "exit status 2");
}

TEST(ProgressTest, NegativeStatusIsAPlainNegativeNumber) {
  ProgressRecord p;
  // Status is an 8-bit integer, so this also guards against it being written as a character.
  p.SetError(-1, "install error", std::nullopt);
  EXPECT_EQ(Dump(Json(p.Get())),
            R"({"status":-1,"percent":0,"message":"install error","error":null})");
}

TEST(ProgressTest, ReadersNeverSeeAHalfAppliedSetError) {
  ProgressRecord p;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // The writer alternates between two status and message pairs, so a torn update would show up
    // as one pair's status beside the other's message.
    for (int i = 0; i < 20000; ++i) {
      if (i % 2) {
        p.SetError(-3, "network error", Error("a"));
      } else {
        p.SetError(-5, "download info error", Error("b"));
      }
    }
    stop = true;
  });
  while (!stop) {
    const Progress got = p.Get();
    // A copy taken before the first write has status 0 and matches neither check.
    if (got.Status == -3) {
      ASSERT_EQ(got.Message, "network error");
    }
    if (got.Status == -5) {
      ASSERT_EQ(got.Message, "download info error");
    }
  }
  writer.join();
}

TEST(DiskStatusTest, KeysInMemberOrderAndAbsentListIsNull) {
  DiskStatus d{"HDD3", "WDC WD40EFRX", "4000787030016", "/dev/sda", 1, 32768, 0};
  EXPECT_EQ(
      Dump(Json(d)),
      R"({"name":"HDD3","serial":"WDC WD40EFRX","capacity":"4000787030016","path":"/dev/sda",)"
      R"("needPartition":1,"detectedCoreSize":32768,"status":0})");
  // An absent list and an empty one must stay distinguishable to the reader of the JSON.
  EXPECT_EQ(Dump(Json(DiskStatusList{})), R"({"diskList":null})");
  EXPECT_EQ(Dump(Json(DiskStatusList{std::vector<DiskStatus>{}})), R"({"diskList":[]})");
}

}  // namespace
}  // namespace zan::model
