#include "testing/support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <variant>

#include "utils/utils/mutex.h"

namespace zan::test {

namespace fs = std::filesystem;

namespace {
constexpr const char* kPattern = "zan-test-XXXXXX";
}  // namespace

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / kPattern).string();
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp " << pattern << " failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::Path(const std::string& rel) const { return (fs::path(path_) / rel).string(); }

std::string TempDir::Write(const std::string& rel, std::string_view content) const {
  const std::string full = Path(rel);
  fs::create_directories(fs::path(full).parent_path());
  std::ofstream out(full, std::ios::binary);
  out << content;
  if (!out) ADD_FAILURE() << "cannot write " << full;
  return full;
}

std::string TempDir::Mkdir(const std::string& rel) const {
  const std::string full = Path(rel);
  fs::create_directories(full);
  return full;
}

std::string TempDir::Symlink(const std::string& target, const std::string& rel) const {
  const std::string full = Path(rel);
  fs::create_directories(fs::path(full).parent_path());
  fs::create_symlink(target, full);
  return full;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string LoggedRecord::Attr(const std::string& key) const {
  for (const auto& a : attrs) {
    if (a.key != key) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<V, bool>) {
            return v ? "true" : "false";
          } else if constexpr (std::is_integral_v<V> || std::is_floating_point_v<V>) {
            return std::to_string(v);
          } else {
            return "?";
          }
        },
        a.value);
  }
  return "";
}

std::vector<std::string> LoggedRecord::Keys() const {
  std::vector<std::string> keys;
  for (const auto& a : attrs) keys.push_back(a.key);
  return keys;
}

class LogCapture::Sink final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& record) override {
    utils::MutexLock lock(mu_);
    records_.push_back({record.level, record.message, record.attrs});
    return {};
  }
  std::vector<LoggedRecord> Records() const {
    utils::MutexLock lock(mu_);
    return records_;
  }

 private:
  mutable utils::Mutex mu_;
  std::vector<LoggedRecord> records_ ZAN_GUARDED_BY(mu_);
};

LogCapture::LogCapture() : previous_(log::Default()), sink_(std::make_shared<Sink>()) {
  log::SetDefault(sink_);
}

LogCapture::~LogCapture() { log::SetDefault(previous_); }

std::vector<LoggedRecord> LogCapture::Records() const { return sink_->Records(); }

std::vector<std::string> LogCapture::Messages(std::string_view prefix) const {
  std::vector<std::string> messages;
  for (const auto& r : Records()) {
    if (r.message.starts_with(prefix)) messages.push_back(r.message);
  }
  return messages;
}

}  // namespace zan::test
