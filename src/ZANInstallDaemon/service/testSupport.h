// Helpers shared by the service tests: a temporary directory tree and a log handler that keeps
// the records it receives.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/syslog/logger.h"

namespace zan::service::testing {

// Owns a fresh directory and deletes the whole tree when it goes out of scope. Copying is disabled
// because two owners would delete the same tree.
class TempDir {
 public:
  TempDir() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/zan-disks-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
    // ADD_FAILURE is used because the ASSERT macros return from the function, which a constructor
    // cannot do.
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which would end the
    // program in a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file below the directory, creating its parents.
  std::string Write(const std::string& rel, const std::string& content) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is on file
    // before the path is returned.
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  std::string Mkdir(const std::string& rel) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(full);
    return full;
  }
  // A symbolic link below the directory whose target is taken as it is.
  std::string Symlink(const std::string& target, const std::string& rel) const {
    const std::string full = *this / rel;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_symlink(target, full);
    return full;
  }

 private:
  std::string path_;
};

// A copy of one log record that stays readable after the logging call has returned.
struct LoggedRecord {
  log::Level level;
  std::string message;
  std::vector<log::Attr> attrs;

  // The attribute's value as text ("" when absent), for comparisons of any value type.
  std::string Attr(const std::string& key) const {
    for (const auto& a : attrs) {
      // With duplicate keys the first one wins.
      if (a.key != key) continue;
      return std::visit(
          [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) {
              return v;
            } else if constexpr (std::is_same_v<V, bool>) {
              // bool is also an integral type, so this branch must come before the numeric one, or
              // true would read "1".
              return v ? "true" : "false";
            } else if constexpr (std::is_integral_v<V> || std::is_floating_point_v<V>) {
              // Floating-point values get six decimals: 1.5 reads "1.500000".
              return std::to_string(v);
            } else {
              return "?";
            }
          },
          a.value);
    }
    return "";
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& a : attrs) keys.push_back(a.key);
    return keys;
  }
};

// Installs itself as the process-wide handler for its lifetime.
class LogCapture {
 public:
  // The previous handler is read before the sink replaces it, so the destructor can put it back.
  // Nested captures must end in reverse order, as scopes do, or a finished sink would be
  // reinstalled.
  LogCapture() : previous_(log::Default()), sink_(std::make_shared<Sink>()) { log::SetDefault(sink_); }
  ~LogCapture() { log::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedRecord> Records() const { return sink_->Records(); }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    for (const auto& r : Records()) messages.push_back(r.message);
    return messages;
  }

 private:
  class Sink final : public log::Handler {
   public:
    // Accepts every level, so a test also sees records below the usual threshold.
    bool Enabled(log::Level) const override { return true; }
    Status Handle(const log::Record& record) override {
      std::lock_guard lock(mu_);
      records_.push_back({record.level, record.message, record.attrs});
      return {};
    }
    std::vector<LoggedRecord> Records() const {
      std::lock_guard lock(mu_);
      // Returns a copy made under the lock, so other threads may go on logging while the test
      // reads it.
      return records_;
    }

   private:
    mutable std::mutex mu_;  // guards records_
    std::vector<LoggedRecord> records_;
  };

  std::shared_ptr<log::Handler> previous_;
  // Kept under its concrete type so that the collected records can be read back.
  std::shared_ptr<Sink> sink_;
};

}  // namespace zan::service::testing
