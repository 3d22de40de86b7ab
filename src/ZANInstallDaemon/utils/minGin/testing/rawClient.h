// Test helpers of the HTTP layer: a raw-socket HTTP client (pipelining, HEAD and odd methods need
// raw bytes), a parser for the answers and multipart bodies. Temporary directories and captured
// log lines come from the shared test-support library.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zan::minGin {
class Engine;
}

namespace zan::minGin::testing {

// Whether the engine's count of connections reaches `count` within a few seconds. A request
// that follows one on another connection waits for this where the server's end of the first
// (its budget, its records) matters: the client sees its answer before the server has finished.
bool ConnectionsReach(const Engine& e, unsigned count);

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
  // As Send; false when the server has closed the connection.
  bool TrySend(std::string_view bytes);
  // Reads until one complete answer is there and returns it.
  HttpResponse ReadResponse(bool bodiless = false);
  // Everything until the server closes the connection.
  std::string ReadToEnd();
  void Close();

 private:
  int fd_ = -1;
  std::string pending_;
};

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
