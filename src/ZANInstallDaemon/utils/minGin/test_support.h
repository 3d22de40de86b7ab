// Test helpers: a raw-socket HTTP client (pipelining, HEAD and odd methods need raw bytes), a
// parser for the answers, a log handler that keeps lines, and a temporary directory.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/syslog/logger.h"

namespace zan::minGin::testing {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first value of a header (any case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Sends `bytes` to 127.0.0.1:port, then reads until the server closes the connection (the last
// request should say "Connection: close").
std::string SendRaw(int port, std::string_view bytes);

// The answers in `raw`, one after the other; `bodiless` answers (HEAD) have no body bytes.
std::vector<HttpResponse> ParseResponses(std::string_view raw, bool bodiless = false);

// One request with "Connection: close" added; the single answer.
HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {}, std::string_view body = {},
                   bool withLength = true);

// A connected socket for step-by-step sending; closed by the destructor.
class Client {
 public:
  explicit Client(int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  void Send(std::string_view bytes);
  // Reads until one complete answer is there and returns it.
  HttpResponse ReadResponse(bool bodiless = false);
  // Everything until the server closes the connection.
  std::string ReadToEnd();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

// Keeps every log line; installed as the process-wide handler for its lifetime.
class CapturingLog : public log::Handler {
 public:
  static std::shared_ptr<CapturingLog> Install();
  ~CapturingLog() override;
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& record) override;
  std::vector<std::string> Lines() const;
  // Lines that begin with `prefix`.
  std::vector<std::string> Matching(std::string_view prefix) const;

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  std::shared_ptr<log::Handler> previous_;
};

// A fresh directory under the temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to path()/rel, creating directories; returns the full path.
  std::string Write(const std::string& rel, std::string_view content) const;

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// Files in `dir` whose names begin with `prefix`.
std::vector<std::string> FilesWithPrefix(const std::string& dir, std::string_view prefix);

// A multipart/form-data body with boundary kBoundary: (name, filename or "", content) parts.
inline constexpr std::string_view kBoundary = "XyZzyBoundary42";
struct Part {
  std::string name;
  std::string filename;  // "" for a text field
  std::string content;
};
std::string MultipartBody(const std::vector<Part>& parts);

}  // namespace zan::minGin::testing
