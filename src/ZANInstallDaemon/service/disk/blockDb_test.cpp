/*
 * Checks getBlocks against real SQLite files made in a temporary directory for each test. The
 * cases cover filtering and row order, conversion of a numeric key, a file that is absent and a
 * database without the expected table. The last two differ on purpose: the absent file is an
 * error, the failing query an empty result.
 */
#include "service/disk/blockDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "service/testing/blockDbTestUtil.h"
#include "testing/support.h"
#include "utils/utils/utils.h"

namespace zan::service {
namespace {

using test::TempDir;
using testing::MakeBlockDb;

bool SameRow(const Block& a, const Block& b) {
  return a.Model == b.Model && a.Key == b.Key && a.Nvme == b.Nvme && a.Value == b.Value;
}

TEST(getBlocks, RowsOfTheModelInDatabaseOrder) {
  TempDir dir;
  const std::string db = dir / "block.db";
  // The B2 row shares its key with the first B1 row, so only the model tells them apart. The B1
  // values run 4, 2, 1: sorting by value would show.
  const std::vector<Block> rows = {{"B1", "target3:0:0", 0, 4},
                                   {"B2", "target3:0:0", 0, 9},
                                   {"B1", "target1:0:0", 0, 2},
                                   {"B1", "0000:01:00.0", 1, 1}};
  MakeBlockDb(db, rows);
  auto got = getBlocks(db, "B1");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE(SameRow((*got)[0], rows[0]));
  EXPECT_TRUE(SameRow((*got)[1], rows[2]));
  EXPECT_TRUE(SameRow((*got)[2], rows[3]));
  // The model is bound as a parameter, so the quotes are plain text and match no row instead of
  // widening the condition.
  auto none = getBlocks(db, "B1' OR '1'='1");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(getBlocks, IntegerKeyReadsAsText) {
  TempDir dir;
  const std::string db = dir / "block.db";
  MakeBlockDb(db, {});
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The key is written as the number 5 rather than as a string, yet must be read back as the text
  // "5".
  ASSERT_EQ(sqlite3_exec(
                raw, "INSERT INTO blocks (model, key, nvme, value) VALUES ('Expander24', 5, 0, 7)",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto got = getBlocks(db, "Expander24");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Key, "5");
  EXPECT_EQ((*got)[0].Value, 7);
}

TEST(getBlocks, MissingFileIsAnErrorAndIsNotCreated) {
  TempDir dir;
  const std::string db = dir / "absent.db";
  auto got = getBlocks(db, "B1");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().message().empty());
  EXPECT_FALSE(utils::Exists(db));
}

TEST(getBlocks, FailingQueryGivesNoRowsAndNoError) {
  TempDir dir;
  const std::string db = dir / "other.db";
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  // The file is a valid database, so opening succeeds and only preparing the query fails, for want
  // of the table blocks.
  ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE unrelated (x int)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto got = getBlocks(db, "B1");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

}  // namespace
}  // namespace zan::service
