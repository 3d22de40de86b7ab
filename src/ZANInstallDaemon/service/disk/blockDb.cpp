/*
 * Reads the rows of one board model from an SQLite file, with a new connection for each call.
 * Failures to open or close the connection become errors carrying SQLite's text, while a failing
 * query just leaves the rows short or empty. Owning pointers finalise the statement before the
 * connection is closed.
 */
#include "service/disk/blockDb.h"

#include <sqlite3.h>

#include <memory>

namespace zan::service {

namespace {

constexpr const char* kQuery = "SELECT model, key, nvme, value FROM blocks WHERE model=?";

struct StatementFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Closes the connection on ways out that do not close it explicitly.
struct ConnectionCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// Without a connection handle only the result code can be put into words; with one, the system's
// errno text is added when there is one.
std::string ErrorText(sqlite3* db, int rc) {
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int sysErr = db ? sqlite3_system_errno(db) : 0;
  if (sysErr != 0) text += ": " + ErrnoText(sysErr);
  return text;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its byte count, since this call may convert the value and so change
  // its length. An SQL NULL becomes "".
  const auto* text = sqlite3_column_text(stmt, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
              : std::string();
}

}  // namespace

Result<std::vector<Block>> getBlocks(const std::string& dbPath, const std::string& model) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(dbPath.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // SQLite usually hands out a handle even when opening fails; it is owned before the check so
  // that it supplies the message and is still closed.
  Connection db(raw);
  if (rc != SQLITE_OK) return Fail(ErrorText(db.get(), rc));

  std::vector<Block> rows;
  {
    sqlite3_stmt* rawStmt = nullptr;
    if (sqlite3_prepare_v2(db.get(), kQuery, -1, &rawStmt, nullptr) == SQLITE_OK) {
      Statement stmt(rawStmt);
      if (sqlite3_bind_text(stmt.get(), 1, model.data(), static_cast<int>(model.size()),
                            SQLITE_TRANSIENT) == SQLITE_OK) {
        // The end of the rows and an error both end the loop, keeping what was read.
        while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
          rows.push_back(Block{ColumnText(stmt.get(), 0), ColumnText(stmt.get(), 1),
                               sqlite3_column_int64(stmt.get(), 2),
                               sqlite3_column_int64(stmt.get(), 3)});
        }
      }
    }
  }
  // The statement is finalised above, so closing cannot be refused as busy; whatever it reports
  // is the caller's.
  const int closeRc = sqlite3_close(db.get());
  // After a refused close the handle is still owned, so its message can be read; after a
  // successful one it must be released, or it would be closed twice.
  if (closeRc != SQLITE_OK) return Fail(ErrorText(db.get(), closeRc));
  (void)db.release();
  return rows;
}

}  // namespace zan::service
