#include "utils/minGin/proxy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "testing/support.h"
#include "utils/minGin/minGin.h"
#include "utils/minGin/testing/rawClient.h"
#include "utils/utils/fd.h"

namespace zan::minGin {
namespace {

using ::testing::ElementsAre;
using testing::Fetch;
using testing::HttpResponse;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Answers with what arrived: method, raw target, headers (lower-case names) and body.
Status Echo(Context& c) {
  Json headers = Json::object();
  for (const auto& [k, v] : c.Req.Header.fields()) {
    std::string key = k;
    for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A header sent twice keeps only its last value here, since the later field overwrites the
    // same key.
    headers[key] = v;
  }
  c.SetHeader("X-Upstream", "yes");
  // This header and the two after it are bait for the answer's direction: Keep-Alive is removed by
  // its fixed name, X-Named only because Connection names it.
  c.SetHeader("Keep-Alive", "timeout=99");
  c.SetHeader("X-Named", "dropped");
  c.SetHeader("Connection", "X-Named");
  c.JSON(201, Json{{"method", c.Method},
                   {"target", c.Req.Target},
                   {"headers", headers},
                   {"body", c.Req.Body}});
  return {};
}

// Descriptors above the standard three that a started program would inherit. Unix socket pairs
// are left out: libcurl 7.88 makes its internal wake-up pair without close-on-exec, beyond our
// reach, which is why the process runner must not rely on close-on-exec alone.
std::vector<std::string> InheritableDescriptors() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    std::error_code ec;
    // The error_code form does not throw when another thread closes the descriptor between listing
    // and reading; the target is then empty.
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    // getsockname fails for anything that is not a socket, so files and pipes go on to the flag
    // check.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0 && sa.ss_family == AF_UNIX)
      continue;
    // Negative flags mean that fcntl failed, for instance because the descriptor was closed
    // meanwhile; such an entry is not reported.
    if (fd > 2 && flags >= 0 && (flags & FD_CLOEXEC) == 0)
      out.push_back(std::to_string(fd) + " " + target);
  }
  return out;
}

// A port on which nothing listens.
int DeadPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  // sin_port stays zero, so the kernel picks a free port at bind. The socket never listens and is
  // closed again, so a later connect is refused.
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    upstream_ = Engine::New();
    // Runs while the front's connection and its upstream connection are both open.
    upstream_->GET("/restore/fds", RespWithJson([](Context&) -> HandlerResult {
                     return {Json(InheritableDescriptors()), {}};
                   }));
    // /base/q/x is where the /q prefix lands after joining with its target's path. /restorex shows
    // that a prefix matches as plain text, not by whole path segments.
    for (const char* path : {"/restore", "/restore/list", "/restorex", "/base/q/x"}) {
      upstream_->GET(path, &Echo);
      upstream_->POST(path, &Echo);
    }
    // The upstream starts first because its port, chosen by the kernel, is part of the front's
    // targets.
    auto up = upstream_->Start("127.0.0.1:0");
    ASSERT_TRUE(up.has_value());
    const std::string base = "http://127.0.0.1:" + std::to_string(*up);
    front_ = Engine::New();
    front_->SetProxy("/restore", base);
    front_->SetProxy("/q", base + "/base?t=1");
    front_->SetProxy("/down", "http://127.0.0.1:" + std::to_string(DeadPort()));
    auto port = front_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }
  void TearDown() override {
    front_->Stop();
    upstream_->Stop();
  }

  // Declared before the engines, so it is destroyed after them and still captures what they log
  // while going down.
  test::LogCapture log_;
  std::unique_ptr<Engine> upstream_;
  std::unique_ptr<Engine> front_;
  int port_ = 0;
};

TEST_F(ProxyTest, PathAndQueryArriveUnchanged) {
  struct Row {
    const char* sent;
    const char* arrived;
  };
  // For /q/x?y=2 the target /base?t=1 gives the path /base + /q/x and the query t=1 + & + y=2.
  // Without a query of its own the request gets t=1 with no trailing &. The %20 must not be
  // escaped a second time into %2520.
  for (const Row& row :
       {Row{"/restore", "/restore"}, Row{"/restore/list?a=1&b=%20x", "/restore/list?a=1&b=%20x"},
        Row{"/restorex", "/restorex"}, Row{"/q/x?y=2", "/base/q/x?t=1&y=2"},
        Row{"/q/x", "/base/q/x?t=1"}}) {
    SCOPED_TRACE(row.sent);
    const HttpResponse r = Fetch(port_, "GET", row.sent);
    ASSERT_EQ(r.status, 201) << r.body;
    EXPECT_EQ(Json::parse(r.body)["target"], row.arrived);
  }
}

TEST_F(ProxyTest, HopByHopHeadersStayOnTheirHop) {
  const HttpResponse r = Fetch(port_, "GET", "/restore",
                               {"X-Forwarded-For: 10.0.0.1", "Connection: X-Drop", "X-Drop: 1",
                                "Keep-Alive: 5", "Te: trailers", "Upgrade: websocket",
                                "Proxy-Authorization: Basic eA==", "Proxy-Connection: keep-alive",
                                "X-Keep: kept", "Empty-Value:"});
  const Json h = Json::parse(r.body)["headers"];
  // The existing list stays in front and the address of this hop is appended after a comma and a
  // space.
  EXPECT_EQ(h["x-forwarded-for"], "10.0.0.1, 127.0.0.1");
  EXPECT_EQ(h["x-keep"], "kept");
  // An empty value survives because it is handed to libcurl as "Empty-Value;"; with a colon
  // libcurl would leave the header out.
  EXPECT_EQ(h["empty-value"], "");
  EXPECT_THAT(h["host"].get<std::string>(), StartsWith("127.0.0.1:"));
  for (const char* gone :
       {"x-drop", "keep-alive", "te", "upgrade", "proxy-authorization", "proxy-connection"}) {
    EXPECT_FALSE(h.contains(gone)) << gone;
  }
  // The answer passes through the same filter in Finish, so an ordinary header stays while the
  // hop-by-hop ones set by Echo go.
  EXPECT_EQ(r.Header("X-Upstream"), "yes");
  EXPECT_FALSE(r.HasHeader("Keep-Alive"));
  EXPECT_FALSE(r.HasHeader("X-Named"));
}

TEST_F(ProxyTest, NoDescriptorOfServerOrProxyIsInheritable) {
  // Client, front and upstream share this process, so the handler sees the sockets of all three.
  // Equal lists mean that serving the request added no inheritable descriptor; the socket that
  // Fetch opens counts too.
  const Json before = InheritableDescriptors();  // what the test's own parent left open
  const HttpResponse r = Fetch(port_, "GET", "/restore/fds");
  EXPECT_EQ(Json::parse(r.body)["data"], before);
}

TEST_F(ProxyTest, ClientAddressStartsTheForwardedList) {
  const HttpResponse r = Fetch(port_, "GET", "/restore");
  EXPECT_EQ(Json::parse(r.body)["headers"]["x-forwarded-for"], "127.0.0.1");
}

TEST_F(ProxyTest, BodiesGoUpstreamWithLengthOrChunked) {
  HttpResponse r = Fetch(port_, "POST", "/restore/list", {}, "{\"a\":1}");
  Json j = Json::parse(r.body);
  EXPECT_EQ(j["method"], "POST");
  EXPECT_EQ(j["body"], "{\"a\":1}");
  // The body is already framed as chunks of 3 and 2 bytes with a closing zero chunk. Start clears
  // the body size when Transfer-Encoding is present, so libcurl is told -1 and does its own
  // chunking towards the upstream.
  r = Fetch(port_, "POST", "/restore/list", {"Transfer-Encoding: chunked"},
            "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false);
  j = Json::parse(r.body);
  EXPECT_EQ(j["body"], "abcde");
}

TEST_F(ProxyTest, HeadIsForwardedAndHasNoBody) {
  // The upstream knows no HEAD route: its 404 envelope comes back without body bytes.
  const HttpResponse r = Fetch(port_, "HEAD", "/restore");
  EXPECT_EQ(r.status, 404);
  // Finish moves the upstream's length into streamSize and the front writes it back from there.
  // The transfer is set up without a body, so libcurl does not wait for those 49 bytes.
  EXPECT_EQ(r.Header("Content-Length"), "49");
  EXPECT_EQ(r.body, "");
}

TEST_F(ProxyTest, UnreachableUpstreamIs502WithALogLine) {
  const HttpResponse r = Fetch(port_, "GET", "/down/x");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
  // Exactly one line: Run logs a failure only once headers have arrived, and here none do, so the
  // report is left to Finish.
  EXPECT_THAT(log_.Messages("http: proxy error: "), SizeIs(1));
}

TEST_F(ProxyTest, PipelinedRequestsThroughTheProxy) {
  // Both requests are sent in one piece, so the second is already on the connection while the
  // first is being proxied. The value of n shows that the answers keep the order of the requests.
  const std::string raw =
      testing::SendRaw(port_,
                       "GET /restore?n=1 HTTP/1.1\r\nHost: t\r\n\r\n"
                       "GET /restore?n=2 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const auto all = testing::ParseResponses(raw);
  ASSERT_EQ(all.size(), 2u) << raw;
  EXPECT_EQ(Json::parse(all[0].body)["target"], "/restore?n=1");
  EXPECT_EQ(Json::parse(all[1].body)["target"], "/restore?n=2");
}

// Bodies far larger than the proxy's buffers, both ways.
TEST(ProxyStreaming, LargeBodiesPassWhole) {
  test::TempDir dir;
  // 24 MiB is 96 times the 256 KiB that a pipe lets wait, so the writer has to block and resume if
  // the reader is slower.
  std::string big(24 << 20, '\0');
  // The value grows slightly faster than the index: byte 128 holds 131 and byte 256 holds 6 after
  // wrapping. Neighbouring 256-byte runs therefore differ, and a piece lost or shifted by one run
  // shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  dir.Write("pages/big.bin", big);
  const std::string saved = dir.path() + "/saved.bin";

  auto upstream = Engine::New();
  upstream->Static(dir.path() + "/pages", "big.bin");
  // The handler captures saved by reference, so that string has to outlive the upstream's last
  // request; the Stop at the end comes before it is destroyed.
  upstream->POSTForm("/up", RespWithJson([&](Context& c) -> HandlerResult {
                       auto f = c.FormFile("file");
                       if (!f) return {nullptr, f.error()};
                       if (auto s = c.SaveUploadedFile(*f, saved); !s) return {nullptr, s.error()};
                       return {Json(f->Size), {}};
                     }));
  auto up = upstream->Start("127.0.0.1:0");
  ASSERT_TRUE(up.has_value());
  auto front = Engine::New();
  front->SetProxy("/", "http://127.0.0.1:" + std::to_string(*up));
  auto port = front->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());

  const HttpResponse down = Fetch(*port, "GET", "/");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.body.size(), big.size());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 24 MiB strings; the size
  // check above gives the readable hint.
  EXPECT_TRUE(down.body == big);

  const HttpResponse upload =
      Fetch(*port, "POST", "/up",
            {"Content-Type: multipart/form-data; boundary=" + std::string(testing::kBoundary)},
            testing::MultipartBody({{"file", "big.bin", big}}));
  EXPECT_EQ(Json::parse(upload.body), (Json{{"code", true}, {"msg", ""}, {"data", big.size()}}));
  EXPECT_TRUE(test::ReadFile(saved) == big);
  front->Stop();
  upstream->Stop();
}

// A socket to 127.0.0.1:port; invalid when nothing listens.
utils::UniqueFd ConnectTo(int port) {
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Reset leaves the descriptor invalid, which is how callers recognise a failed connect.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fd.Reset();
  return fd;
}

// True when `fd` becomes readable within `ms` milliseconds.
bool ReadableWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  // poll also returns 1 for a hang-up or an error, so true means that recv will not block, not
  // that data is there.
  return ::poll(&p, 1, ms) == 1;
}

// True when the peer closes `fd` within `ms` milliseconds; what it sends meanwhile is dropped.
bool ClosedWithin(int fd, int ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // The cast drops fractions, so one is added: with 0.4 ms left the wait is 1 ms instead of a
    // zero wait that would spin.
    if (!ReadableWithin(fd, static_cast<int>(left.count()) + 1)) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result covers a reset; both count as closed. The
    // forwarded request is read and dropped first.
    if (n <= 0) return true;
  }
  return false;
}

// An upstream that accepts a connection, says at most a fixed text and never reads.
class SilentUpstream {
 public:
  SilentUpstream() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // gtest's ASSERT macros cannot be used in a constructor, so a failed setup is reported by an
      // exception, which fails the test.
      throw std::runtime_error("silent upstream: cannot listen");
    }
    port_ = ntohs(sa.sin_port);
  }
  int port() const { return port_; }
  // The next connection, accepted within five seconds (else invalid).
  utils::UniqueFd Accept() {
    // The kernel completes connections into the backlog on its own, so the proxy may already be
    // connected and sending before this is called.
    if (!ReadableWithin(listener_.get(), 5000)) return {};
    return utils::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  utils::UniqueFd listener_;
  int port_ = 0;
};

// Reads from `fd` until what arrived ends with `tail` (within five seconds).
bool ReceiveUntil(int fd, std::string_view tail) {
  std::string got;
  char buf[4096];
  // Text is collected across reads because the tail may arrive split, such as "pa" and then "rt".
  // The tail must be the last thing sent, and the five-second wait starts anew for each piece.
  while (!got.ends_with(tail)) {
    if (!ReadableWithin(fd, 5000)) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// A client that goes away while its request waits on the upstream (for the answer or for more of
// it) frees the upstream connection: the connection's thread would otherwise wait as long as the
// upstream stays silent.
TEST(ProxyClientGone, TheUpstreamConnectionIsClosed) {
  struct Row {
    const char* name;
    std::string request;
    std::string upstreamSays;  // before it falls silent; the client reads all of it
    bool reset = false;        // the client resets the connection instead of closing it
  };
  const std::string get = "GET /restore/x HTTP/1.1\r\nHost: t\r\n\r\n";
  // The first two rows catch the connection's thread in Finish, waiting for headers. The third
  // catches it in Read, with 4 of the promised 1000 bytes delivered.
  const Row rows[] = {
      {"before the answer", get, ""},
      {"before the answer, reset", get, "", true},
      {"during the answer", get, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npart"},
  };
  test::LogCapture log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SilentUpstream upstream;
    auto front = Engine::New();
    front->SetProxy("/restore", "http://127.0.0.1:" + std::to_string(upstream.port()));
    auto port = front->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value());

    utils::UniqueFd client = ConnectTo(*port);
    ASSERT_TRUE(client.valid());
    ASSERT_EQ(::send(client.get(), row.request.data(), row.request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(row.request.size()));
    // Accepting before the client leaves proves that the transfer has reached the upstream. The
    // descriptor stays open here, so a close seen on it later comes from the proxy.
    utils::UniqueFd held = upstream.Accept();
    ASSERT_TRUE(held.valid());
    if (!row.upstreamSays.empty()) {
      ASSERT_EQ(::send(held.get(), row.upstreamSays.data(), row.upstreamSays.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(row.upstreamSays.size()));
      // Once "part" has reached the client, the headers are through and the front is streaming the
      // body; leaving earlier could test the wait for headers instead.
      ASSERT_TRUE(ReceiveUntil(client.get(), "part"));
    }
    if (row.reset) {
      // Lingering switched on with zero seconds makes close send a reset instead of an orderly
      // end.
      const linger abort{1, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    client.Reset();

    // The front looks for its client every 250 ms and libcurl checks for an abort about once a
    // second, so five seconds leave ample room.
    EXPECT_TRUE(ClosedWithin(held.get(), 5000));
    front->Stop();
  }
}

TEST(RemoveHopByHop, NamedAndFixedHeaders) {
  Headers h;
  h.Add("Connection", "keep-alive, X-A");
  // A second Connection field in another case: the names of both fields are joined before removal,
  // and matching ignores case, so X-A and x-b both go.
  h.Add("connection", "X-B");
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("TE", "trailers");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("X-C", "3");
  RemoveHopByHop(h);
  ASSERT_THAT(h.fields(), ElementsAre(std::pair<std::string, std::string>("X-C", "3")));
}

TEST(ReverseProxy, UpstreamURLEscapesWhatARequestLineCannotCarry) {
  // New only parses the target, so nothing needs to listen on this port. libcurl reports the
  // missing path as "/", and joining it with /restore keeps a single slash.
  auto p = ReverseProxy::New("http://127.0.0.1:8248");
  ASSERT_TRUE(p.has_value());
  Request req;
  ASSERT_TRUE(ParseTarget("/restore/a%20b/\xC3\xA9?q=\"x\"", req).has_value());
  // The existing %20 is left alone, while the two bytes C3 A9 and the quotes are percent-encoded.
  EXPECT_EQ((*p)->UpstreamURL(req), "http://127.0.0.1:8248/restore/a%20b/%C3%A9?q=%22x%22");
}

}  // namespace
}  // namespace zan::minGin
