// Builds a disk-model table file the way the installer environment ships it.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "service/disk/blockDb.h"

namespace zan::service::testing {

// The path must not already hold a blocks table, or creating it fails. A failed ASSERT leaves only
// this function; the calling test goes on.
inline void MakeBlockDb(const std::string& path, const std::vector<Block>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE blocks (id integer PRIMARY KEY, model text NOT NULL, key text NOT NULL,"
          " nvme int NOT NULL, value int NOT NULL)",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  // The id is left out, so SQLite assigns it: in the new table the rows get 1, 2, 3 in the order
  // given.
  ASSERT_EQ(
      sqlite3_prepare_v2(db, "INSERT INTO blocks (model, key, nvme, value) VALUES (?, ?, ?, ?)", -1,
                         &stmt, nullptr),
      SQLITE_OK);
  for (const auto& row : rows) {
    sqlite3_bind_text(stmt, 1, row.Model.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, row.Key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(stmt, 3, row.Nvme);
    sqlite3_bind_int64(stmt, 4, row.Value);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    // A stepped statement must be reset before new values can be bound for the next row.
    sqlite3_reset(stmt);
  }
  // Must come before the close, which reports busy while a statement is still open.
  sqlite3_finalize(stmt);
  ASSERT_EQ(sqlite3_close(db), SQLITE_OK);
}

}  // namespace zan::service::testing
