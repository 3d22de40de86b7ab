#include "utils/httpClient/httpClient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace zan::httpClient {
namespace {

// Answers one connection on loopback with a canned reply and keeps the request it received. A
// stalling server then sends nothing more and keeps the connection open until the client closes.
class OneShotServer {
 public:
  // The port is left at zero, so the system picks a free one, which is read back for url(). The
  // socket already listens when the constructor returns, so a client may connect before the thread
  // has reached accept4.
  explicit OneShotServer(std::string reply, bool stall = false)
      : reply_(std::move(reply)), stall_(stall) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The shutdown wakes a thread still waiting in accept4, so the join also returns when no client
  // ever came. The descriptor is closed only after the thread has finished with it.
  ~OneShotServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  std::string url(const std::string& path = "/x") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // Valid once the reply went out (after Get returned).
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    char buf[4096];
    // A request may arrive in several pieces; the blank line ends its head, and a GET has no body.
    // If the client closes early the loop ends as well, and the reply is still attempted.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    (void)!::write(fd, reply_.data(), reply_.size());
    // Without stall the loop is skipped and the connection closes at once. That close ends the
    // body in the "until close" case and cuts it off in the "cut short" case.
    while (stall_ && ::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  }

  std::string reply_;
  bool stall_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// Keeps every Begin instead of the last one, so that a repeated call shows up as a second entry.
class RecordingSink final : public BodySink {
 public:
  Status Begin(long status, std::int64_t declaredLength) override {
    begins.push_back({status, declaredLength});
    return {};
  }
  Status Write(std::string_view data) override {
    if (begins.empty()) ADD_FAILURE() << "body before Begin";
    body.append(data);
    return {};
  }
  std::vector<std::pair<long, std::int64_t>> begins;
  std::string body;
};

// Covers the ways a body's end can be marked. The chunked reply carries 3 + 2 bytes and no
// Content-Length, so the sink must see "abcde" and a length of -1; the 404 shows that an HTTP
// error status is a result, not a failure of Get.
TEST(HttpGetTest, BeginOnceWithStatusAndDeclaredLengthThenTheBody) {
  const struct {
    std::string name, reply;
    long status;
    std::int64_t length;
    std::string body;
  } cases[] = {
      {"with length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 5, "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       -1, "abcde"},
      {"empty", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 200, 0, ""},
      {"until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nxyz", 200, -1, "xyz"},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nnop", 404, 3, "nop"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    RecordingSink sink;
    auto status = Get({server.url(), ""}, sink);
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(*status, c.status) << c.name;
    ASSERT_EQ(sink.begins.size(), 1u) << c.name;
    EXPECT_EQ(sink.begins[0], std::make_pair(c.status, c.length)) << c.name;
    EXPECT_EQ(sink.body, c.body) << c.name;
  }
}

TEST(HttpGetTest, UserAgentOnlyWhenGiven) {
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    RecordingSink sink;
    ASSERT_TRUE(Get({server.url("/zan7.php?k=a%20b"), "Agent/1.0 (x)"}, sink));
    // The request line is compared as sent: the escaped blank must go out as %20, neither decoded
    // nor escaped again.
    EXPECT_EQ(server.request().substr(0, server.request().find("\r\n")),
              "GET /zan7.php?k=a%20b HTTP/1.1");
    EXPECT_NE(server.request().find("\r\nUser-Agent: Agent/1.0 (x)\r\n"), std::string::npos);
  }
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    RecordingSink sink;
    ASSERT_TRUE(Get({server.url(), ""}, sink));
    EXPECT_EQ(server.request().find("User-Agent"), std::string::npos) << server.request();
  }
}

// Three failures after a successful connection: 3 of 10 declared bytes arrive, the answer has no
// HTTP status line, or the redirect leads to a protocol that is not allowed.
TEST(HttpGetTest, TransportFailuresAreErrors) {
  const struct {
    std::string name, reply;
  } cases[] = {
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n"},
      {"redirect to a file",
       "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply);
    RecordingSink sink;
    auto status = Get({server.url(), ""}, sink);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().message().starts_with("Get \"" + server.url() + "\": "))
        << status.error().message();
    // Had the redirect been followed, the body would hold the local account file with its root
    // entry.
    EXPECT_EQ(sink.body.find("root:"), std::string::npos);
  }
}

// One server is shared by all the addresses on purpose: it answers a single connection, so had any
// of them reached it, the last Get would fail.
TEST(HttpGetTest, AddressesThatCannotFormARequestReachNoServer) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  // The explicit length of 2 keeps the NUL byte in the string; a plain literal would end before
  // it.
  for (const std::string& bad :
       {server.url("/x?k=mobile-a\nb"), server.url("/x?k=a b"),
        std::string(server.url("/x?k=a")) + std::string("\0b", 2), std::string(""),
        std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x")}) {
    RecordingSink sink;
    auto status = Get({bad, ""}, sink);
    EXPECT_FALSE(status) << bad;
    EXPECT_TRUE(sink.begins.empty()) << bad;
  }
  // The server is still waiting for its first and only connection.
  RecordingSink sink;
  ASSERT_TRUE(Get({server.url(), ""}, sink));
  EXPECT_EQ(sink.body, "ok");
}

// Gets a port on which nothing listens by starting a server, using it up and letting it go out of
// scope before the real request.
TEST(HttpGetTest, ARefusedConnection) {
  int port = 0;
  {
    OneShotServer closed("");
    // The last colon precedes the port, and stoi stops at the slash: ":4711/x" gives 4711.
    port = std::stoi(closed.url().substr(closed.url().rfind(':') + 1));
    RecordingSink sink;
    (void)Get({closed.url(), ""}, sink);  // uses up its one connection
  }
  RecordingSink sink;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto status = Get({url, ""}, sink);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("Get \"" + url + "\": "))
      << status.error().message();
}

// The server goes silent at a different point in each case: before the head, after it, within a
// body of known length, and between chunks. The one-second bound must end all of them with a
// transport error.
TEST(HttpGetTest, AStalledTransferEndsWithItsBound) {
  const struct {
    std::string name, reply, body;
  } cases[] = {
      {"nothing after the request", "", ""},
      {"head only", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", ""},
      {"part of the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "abc"},
      {"chunked, no last chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
       "ab"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.reply, /*stall=*/true);
    RecordingSink sink;
    Request request{server.url(), ""};
    request.stallLimit = std::chrono::seconds(1);
    auto status = Get(request, sink);
    ASSERT_FALSE(status) << c.name;
    EXPECT_TRUE(status.error().message().starts_with("Get \"" + server.url() + "\": "))
        << status.error().message();
    // Bytes that came before the stall have already been streamed, so a sink can hold part of a
    // body although Get failed.
    EXPECT_EQ(sink.body, c.body) << c.name;
  }
}

TEST(MemorySinkTest, KeepsOnlyA200BodyWithinTheLimit) {
  MemorySink ok(5);
  ASSERT_TRUE(ok.Begin(200, -1));
  ASSERT_TRUE(ok.Write("abc"));
  ASSERT_TRUE(ok.Write("de"));
  EXPECT_EQ(ok.body(), "abcde");
  // 3 + 2 bytes fill the limit of 5 exactly, which is allowed; the sixth byte is not.
  EXPECT_FALSE(ok.Write("f"));

  MemorySink notFound(5);
  ASSERT_TRUE(notFound.Begin(404, 100));
  // Longer than the limit, yet accepted, because the body of a 404 is dropped before its size is
  // looked at.
  ASSERT_TRUE(notFound.Write("a much longer body than the limit"));
  EXPECT_EQ(notFound.body(), "");
}

TEST(MemorySinkTest, ABodyOverTheLimitFailsTheRequest) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nabcdef");
  MemorySink sink(5);
  auto status = Get({server.url(), ""}, sink);
  ASSERT_FALSE(status);
  // The bare text, without the Get prefix of a transport error, shows that the sink's own error
  // came through unchanged.
  EXPECT_EQ(status.error().message(), "reply body larger than 5 bytes");
}

}  // namespace
TEST(RateFloorTest, AWindowBelowTheFloorOnAverageEndsTheTransfer) {
  using std::chrono::seconds;
  using Clock = std::chrono::steady_clock;
  struct Step {
    int at;              // seconds since the start
    std::int64_t total;  // bytes received by then
    bool keep;
  };
  // A floor of 100 bytes a second over 10 s.
  const struct {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady at the floor", {{0, 0, true}, {5, 500, true}, {10, 1000, true}, {20, 2000, true}}},
      {"silent for a whole window", {{0, 0, true}, {5, 0, true}, {9, 0, true}, {10, 0, false}}},
      {"a trickle of 2 bytes a second",
       {{0, 0, true}, {1, 2, true}, {5, 10, true}, {10, 20, false}}},
      {"fast, then a trickle", {{0, 0, true}, {1, 5000, true}, {5, 5000, true}, {11, 5010, false}}},
      {"bursts that average below the floor",
       {{0, 0, true}, {1, 400, true}, {4, 400, true}, {8, 800, true}, {11, 900, false}}},
      {"bursts that average above it",
       {{0, 0, true},
        {1, 600, true},
        {5, 600, true},
        {6, 1200, true},
        {11, 1800, true},
        {16, 2400, true}}},
      {"a redirect starts the count again",
       {{0, 0, true}, {9, 50, true}, {9, 0, true}, {18, 950, true}, {19, 1000, true}}},
      {"slow only before the window",
       {{0, 0, true}, {1, 0, true}, {2, 5000, true}, {11, 5000, true}, {12, 5000, false}}},
  };
  for (const auto& c : cases) {
    RateFloor floor(100, seconds(10));
    const Clock::time_point start{};
    for (const Step& s : c.steps) {
      EXPECT_EQ(floor.Keep(start + seconds(s.at), s.total), s.keep) << c.name << " at " << s.at;
    }
  }
}

}  // namespace zan::httpClient
