#include "engine.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "model/installModel.h"
#include "support.h"
#include "utils/minGin/minGin.h"

namespace zan::fuzz {

namespace {

using minGin::Context;
using minGin::HandlerResult;
using minGin::Json;

void WriteFile(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is in the file before
  // the function returns.
  std::ofstream(p, std::ios::binary) << content;
}

// A loopback port that nothing listens on, so the proxy's upstream refuses at once.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is zero, so bind lets the kernel choose one, and getsockname then reads the
  // choice back into a.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Violated("a free loopback port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

constexpr int kUpstreamReadMillis = 2000;
constexpr std::size_t kUpstreamHeaderLimit = 64 * 1024;
// Content-Length must match the body: "upstream" is 8 bytes.
constexpr std::string_view kUpstreamAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\nConnection: "
    "close\r\n\r\nupstream";

// What the proxy sends upstream is one well-formed request head, whatever the client sent: a
// request line of visible characters and header lines without stray CR, LF or NUL.
void CheckUpstreamHead(std::string_view head) {
  const std::string shown(head);
  std::size_t start = 0;
  bool first = true;
  while (start < head.size()) {
    // The caller includes the closing blank line, so even the last header has its CRLF. For "GET /
    // HTTP/1.1\r\n\r\n" the first search gives 14, start becomes 16, and the next line is empty
    // and ends the loop.
    const std::size_t end = head.find("\r\n", start);
    ZAN_FUZZ_CHECK(end != std::string_view::npos, shown);
    const std::string_view line = head.substr(start, end - start);
    start = end + 2;
    if (line.empty()) break;
    for (const unsigned char c : line) ZAN_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0', shown);
    if (first) {
      const std::size_t sp1 = line.find(' ');
      const std::size_t sp2 = line.rfind(' ');
      // "GET /a HTTP/1.1" gives sp1 = 3 and sp2 = 6. A single space makes both equal and fails, as
      // does an empty target, where sp2 is sp1 + 1. The npos test comes first because substr would
      // throw on npos.
      ZAN_FUZZ_CHECK(sp1 != std::string_view::npos && sp1 > 0 && sp2 > sp1 + 1 &&
                         line.substr(sp2) == " HTTP/1.1",
                     shown);
      for (const unsigned char c : line.substr(0, sp2))
        ZAN_FUZZ_CHECK(c >= 0x20 && c < 0x7f, shown);
      ZAN_FUZZ_CHECK(line.substr(sp1 + 1, sp2 - sp1 - 1).find(' ') == std::string_view::npos,
                     shown);
      first = false;
    } else {
      // A line that begins with a space or tab could be read as a continuation of the header
      // before it.
      ZAN_FUZZ_CHECK(
          line.find(':') != std::string_view::npos && line.front() != ' ' && line.front() != '\t',
          shown);
    }
  }
}

// The restore service: reads each request head, checks it and answers at once.
int StartUpstream() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Violated("an upstream listener");
  }
  std::thread([fd] {
    // Kept across connections: the engine's side of a proxied request can end before this
    // thread is done with its upstream side, and what it allocates for one connection would
    // still be in use when the input is over.
    std::string head;
    char buf[4096];
    while (true) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      head.clear();
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < kUpstreamHeaderLimit) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, kUpstreamReadMillis) <= 0) break;
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
        CheckUpstreamHead(std::string_view(head).substr(0, end + 4));
        (void)::send(c, kUpstreamAnswer.data(), kUpstreamAnswer.size(), MSG_NOSIGNAL);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }).detach();
  return ntohs(a.sin_port);
}

TestEngine Start() {
  QuietLog();
  TestEngine t;
  t.dir = MakeTempDir("engine");
  const std::filesystem::path dir = t.dir;
  WriteFile(dir / kSecretName, kSecret);
  WriteFile(dir / "www/index.html", "<html>installer</html>");
  // "/static/x" is x below the root, as the daemon serves it.
  WriteFile(dir / "www/app.js", "var a = 1;");
  WriteFile(dir / "www/css/site.css", "body{}");
  std::filesystem::create_directories(dir / "uploads");
  ::setenv("TMPDIR", (dir / "uploads").c_str(), 1);  // spilled parts stay inside

  // Never destroyed, as the daemon's own engine: the fuzzer ends by exit() while the server's
  // listening thread still runs.
  static minGin::Engine* const engine = minGin::Engine::New().release();
  t.engine = engine;
  engine->Static((dir / "www").string(), "index.html");
  engine->SetProxy("/restore", "http://127.0.0.1:" + std::to_string(StartUpstream()));
  engine->SetProxy("/gone", "http://127.0.0.1:" + std::to_string(ClosedPort()));
  engine->GET("/ZAN/getProgress", minGin::RespWithJson([](Context&) -> HandlerResult {
                return {Json{{"status", 1}, {"percent", 5}}, {}};
              }));
  engine->POST("/disk/selectDisk", minGin::RespWithJson([](Context& c) -> HandlerResult {
                 model::DiskStatusList list;
                 if (auto bound = c.ShouldBindJSON(list); !bound) return {nullptr, bound.error()};
                 return {list, {}};
               }));
  engine->GET(
      "/echo", minGin::RespWithJson([](Context& c) -> HandlerResult {
        return {Json{{"path", c.Path}, {"q", c.Query("q")}, {"ua", c.Header("User-Agent")}}, {}};
      }));
  const std::string uploads = (dir / "uploads").string();
  engine->POST(
      "/ZAN/uploadPackage", minGin::RespWithJson([uploads](Context& c) -> HandlerResult {
        const std::string chunk = c.PostForm("chunk");
        auto file = c.FormFile("file");
        if (!file) return {nullptr, file.error()};
        const std::string dst = uploads + "/system.ins";
        if (auto saved = c.SaveUploadedFile(*file, dst); !saved) return {nullptr, saved.error()};
        std::error_code ec;
        const auto written = std::filesystem::file_size(dst, ec);
        ZAN_FUZZ_CHECK(!ec && static_cast<std::int64_t>(written) == file->Size, file->Filename);
        std::filesystem::remove(dst, ec);
        return {Json{{"chunk", chunk}, {"name", file->Filename}, {"size", file->Size}}, {}};
      }));
  auto port = engine->Start("127.0.0.1:0");
  if (!port) Violated("the engine starts", port.error().message());
  t.port = *port;
  return t;
}

}  // namespace

const TestEngine& Engine() {
  static const TestEngine engine = Start();
  return engine;
}

std::string Serve(std::string_view bytes) {
  const TestEngine& t = Engine();
  std::string answer = Exchange(t.port, bytes);
  // The client has seen the connection close, but the server's side of it (its thread, its
  // request's record, the library's connection) may still be ending. Waiting for it keeps one
  // input's work out of the next one and out of the end of the process: libFuzzer counts every
  // allocation not freed within an input as a possible leak, runs the input again and scans the
  // whole heap for it, and a record still in use on a server thread while it scans can be
  // reported as leaked.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHangMillis);
  while (t.engine->Connections() != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      Violated("the engine finishes a connection its client has seen closed", answer);
    std::this_thread::yield();
  }
  return answer;
}

void CheckAnswer(std::string_view request, std::string_view answer) {
  // An empty answer passes, as the server may close without replying.
  ZAN_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."),
                 std::string(request) + "\n---\n" + std::string(answer));
  // The fuzzer learns these texts from this very comparison; an answer may repeat what it was sent.
  for (const std::string_view secret : {kSecret, kSecretName}) {
    // Each text is judged by itself: a request that contains the secret's name may see that name
    // echoed, but still not the secret's content.
    if (request.find(secret) == std::string_view::npos) {
      ZAN_FUZZ_CHECK(answer.find(secret) == std::string_view::npos,
                     std::string(request) + "\n---\n" + std::string(answer));
    }
  }
}

}  // namespace zan::fuzz
