// What the unit tests of every package share: a temporary directory tree that is removed with
// its object, reading a file back, and a log handler that keeps the records it receives.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/syslog/logger.h"

namespace zan::test {

// A fresh directory below the system's temporary directory, removed with everything below it
// when the object goes. A failure to create it fails the test.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of a name below the directory; an absolute name stays as it is.
  std::string Path(const std::string& rel) const;
  std::string operator/(const std::string& rel) const { return Path(rel); }

  // Writes a file below the directory, creating its parents; returns its path.
  std::string Write(const std::string& rel, std::string_view content) const;
  std::string Mkdir(const std::string& rel) const;
  // A symbolic link below the directory whose target is taken as it is.
  std::string Symlink(const std::string& target, const std::string& rel) const;

 private:
  std::string path_;
};

// The whole file as bytes; "" when it cannot be read.
std::string ReadFile(const std::string& path);

struct LoggedRecord {
  log::Level level;
  std::string message;
  std::vector<log::Attr> attrs;

  // The attribute's value as text ("" when absent), for comparisons of any value type.
  std::string Attr(const std::string& key) const;
  std::vector<std::string> Keys() const;
};

// Installs itself as the process-wide log handler for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedRecord> Records() const;
  // The messages that begin with `prefix`, in the order they were logged; all by default.
  std::vector<std::string> Messages(std::string_view prefix = {}) const;

 private:
  class Sink;
  std::shared_ptr<log::Handler> previous_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace zan::test
