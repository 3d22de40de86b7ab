#include "utils/minGin/minGin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "testing/support.h"
#include "utils/minGin/server.h"
#include "utils/minGin/testing/rawClient.h"

namespace zan::minGin {
namespace {

using ::testing::ElementsAre;
using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpResponse;

struct DeviceRequest {
  std::string Device;
};
// ShouldBindJSON learns here which key fills which field; keys are matched without case, as the
// row with "DEVICE" shows.
template <class V>
void VisitFields(V&& v, DeviceRequest& r) {
  v("device", r.Device);
}

Json ParseBody(const HttpResponse& r) { return Json::parse(r.body); }

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = Engine::New();
    engine_->GET("/ZAN/getProgress", RespWithJson([](Context& c) -> HandlerResult {
                   return {Json{{"lang", c.Query("lang")}}, {}};
                 }));
    engine_->GET("/fail", RespWithJson([](Context&) -> HandlerResult {
                   return {Json(""), Error("it broke")};
                 }));
    engine_->GET("/nothing", RespWithJson([](Context&) -> HandlerResult { return {}; }));
    engine_->GET("/html", RespWithJson([](Context&) -> HandlerResult {
                   return {Json("<script>a&b</script>"), {}};
                 }));
    engine_->GET("/badutf8", RespWithJson([](Context&) -> HandlerResult {
                   return {Json(std::string("a\xff"
                                            "b")),
                           {}};
                 }));
    engine_->POST("/disk/checkDiskHealthy", RespWithJson([](Context& c) -> HandlerResult {
                    DeviceRequest req;
                    if (auto s = c.ShouldBindJSON(req); !s) return {nullptr, s.error()};
                    return {Json(req.Device), {}};
                  }));
    // Not wrapped in RespWithJson, so the handler's own status 201 and bare JSON reach the client.
    // The headers are set before the answer is written, because one set after the status is lost.
    engine_->GET("/header", [](Context& c) -> Status {
      c.SetHeader("x-custom-thing", "one");
      c.SetHeader("X-CUSTOM-THING", "two");
      c.JSON(201, Json{{"ua", c.Header("user-agent")}});
      return {};
    });
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override { engine_->Stop(); }

  // Declared before the engine and so destroyed after it: the capture is still there while the
  // engine stops.
  test::LogCapture log_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
};

void ExpectNotFoundEnvelope(const HttpResponse& r) {
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"code\":false,\"msg\":\"404 not found\",\"data\":null}\n");
}

TEST_F(EngineTest, RouteTakesTheQueryButNotInItsKey) {
  const HttpResponse r = Fetch(port_, "GET", "/ZAN/getProgress?lang=en%20GB&lang=de");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"code\":true,\"msg\":\"\",\"data\":{\"lang\":\"en GB\"}}\n");
}

TEST_F(EngineTest, NearMissesGetTheNotFoundEnvelope) {
  // None of these is a route or a static path: in turn they add a slash, change the case, change
  // the method, name a page directly and lack the slash after /static.
  ExpectNotFoundEnvelope(Fetch(port_, "GET", "/ZAN/getProgress/"));
  ExpectNotFoundEnvelope(Fetch(port_, "GET", "/zan/getprogress"));
  ExpectNotFoundEnvelope(Fetch(port_, "POST", "/ZAN/getProgress"));
  ExpectNotFoundEnvelope(Fetch(port_, "GET", "/index.html"));
  ExpectNotFoundEnvelope(Fetch(port_, "GET", "/static"));
}

TEST_F(EngineTest, EveryMethodReachesTheDispatch) {
  // BREW is no standard method: the server must not answer unknown methods by itself but leave
  // them to the dispatch, whose key includes the method and so finds nothing.
  for (const char* method : {"OPTIONS", "PROPFIND", "BREW", "DELETE", "PUT", "PATCH"}) {
    SCOPED_TRACE(method);
    ExpectNotFoundEnvelope(Fetch(port_, method, "/ZAN/getProgress"));
  }
}

TEST_F(EngineTest, HeadOfAGetRouteIsNotFoundWithTheEnvelopeHeaders) {
  // The key is made with HEAD, and no such route exists. The envelope's three members, with their
  // braces and commas, take 14 + 22 + 12 characters, and the line feed makes 49.
  const HttpResponse r = Fetch(port_, "HEAD", "/ZAN/getProgress");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The length of the envelope that a GET would have carried; no body bytes follow.
  EXPECT_EQ(r.Header("Content-Length"), "49");
  EXPECT_EQ(r.body, "");
}

TEST_F(EngineTest, AQueryOfMoreArgumentsThanTheConnectionHoldsCostsOnlyItsConnection) {
  // Every argument takes room in the connection's fixed memory; this many exhaust it after the
  // request line has been seen. The library then drops the connection without handing the
  // request back, and the request's record must still be freed (the leak checker of the
  // sanitizer build catches it when not).
  std::string query;
  for (int i = 0; i < 3000; ++i) query += "a&";
  const std::string raw = testing::SendRaw(
      port_, "GET /ZAN/getProgress?" + query + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  for (const auto& r : testing::ParseResponses(raw)) EXPECT_NE(r.status, 200) << raw;
  EXPECT_EQ(Fetch(port_, "GET", "/ZAN/getProgress?lang=x").status, 200);
}

TEST_F(EngineTest, PipelinedRequestsAreAllAnswered) {
  // All three arrive together and only the last asks to close, so a server that dropped what it
  // had read past the first request would lose the others.
  const std::string raw = testing::SendRaw(
      port_,
      "GET /ZAN/getProgress?lang=a HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /ZAN/getProgress?lang=c HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  const auto all = testing::ParseResponses(raw);
  ASSERT_EQ(all.size(), 3u) << raw;
  EXPECT_EQ(ParseBody(all[0])["data"]["lang"], "a");
  EXPECT_EQ(ParseBody(all[1])["code"], true);
  EXPECT_EQ(ParseBody(all[2])["data"]["lang"], "c");
}

TEST_F(EngineTest, EnvelopeOfFailureCarriesTheData) {
  const HttpResponse r = Fetch(port_, "GET", "/fail");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"code\":false,\"msg\":\"it broke\",\"data\":\"\"}\n");
}

TEST_F(EngineTest, EnvelopeOfNothingHasNullData) {
  EXPECT_EQ(Fetch(port_, "GET", "/nothing").body, "{\"code\":true,\"msg\":\"\",\"data\":null}\n");
}

TEST_F(EngineTest, JSONEscapesHTMLCharactersAndEndsWithOneLineFeed) {
  const HttpResponse r = Fetch(port_, "GET", "/html");
  EXPECT_EQ(r.body,
            "{\"code\":true,\"msg\":\"\",\"data\":\"\\u003cscript\\u003ea\\u0026b\\u003c/"
            "script\\u003e\"}\n");
}

TEST_F(EngineTest, InvalidUTF8IsReplacedNotAFailure) {
  const HttpResponse r = Fetch(port_, "GET", "/badutf8");
  EXPECT_EQ(r.status, 200);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8: it takes the place of the single bad
  // byte and the text around it survives.
  EXPECT_EQ(ParseBody(r)["data"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(EngineTest, HeadersAreCanonicalAndReplaced) {
  const HttpResponse r = Fetch(port_, "GET", "/header", {"User-Agent: probe/1"});
  EXPECT_EQ(r.status, 201);
  // The handler sets one header twice in different spellings. Both lead to the same canonical key,
  // so the second value replaces the first and one line is sent.
  int count = 0;
  for (const auto& [k, v] : r.headers) {
    if (k == "X-Custom-Thing") {
      ++count;
      EXPECT_EQ(v, "two");
    }
  }
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ParseBody(r)["ua"], "probe/1");
}

TEST_F(EngineTest, BindingOverTheWire) {
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    bool withLength;
    Json expected;  // the envelope
  };
  // The row "no body at all" sends no length and is told apart from a body of length zero. The
  // chunk size 15 is hexadecimal: 21 bytes, the length of {"device":"/dev/sdb"}. The large body
  // has 13 bytes of JSON around kMaxBodyBytes letters and so exceeds the limit by 13.
  const Row rows[] = {
      {"capital key",
       {},
       R"({"DEVICE":"/dev/sda"})",
       true,
       Json{{"code", true}, {"msg", ""}, {"data", "/dev/sda"}}},
      {"empty body", {}, "", true, Json{{"code", false}, {"msg", "EOF"}, {"data", nullptr}}},
      {"no body at all",
       {},
       "",
       false,
       Json{{"code", false}, {"msg", "invalid request"}, {"data", nullptr}}},
      {"chunked body",
       {"Transfer-Encoding: chunked"},
       "15\r\n{\"device\":\"/dev/sdb\"}\r\n0\r\n\r\n",
       false,
       Json{{"code", true}, {"msg", ""}, {"data", "/dev/sdb"}}},
      {"too large",
       {},
       "{\"device\":\"" + std::string(kMaxBodyBytes, 'x') + "\"}",
       true,
       Json{{"code", false}, {"msg", "http: request body too large"}, {"data", nullptr}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HttpResponse r =
        Fetch(port_, "POST", "/disk/checkDiskHealthy", row.headers, row.body, row.withLength);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(ParseBody(r), row.expected);
  }
}

TEST_F(EngineTest, AmbiguousFramingIsAnsweredWithBadRequestAndTheConnectionClosed) {
  struct Row {
    const char* name;
    std::string headers;
    std::string body;
  };
  // In each row two readers could disagree on where the body ends or a header line begins: by the
  // length or by the coding, by 2 or by 5, or at a bare CR taken for a line end.
  const Row rows[] = {
      {"length and chunked", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n"},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 5\r\n", "{}"},
      {"length and another coding", "Content-Length: 2\r\nTransfer-Encoding: gzip\r\n", "{}"},
      {"bare CR in a value", "Content-Length: 2\r\nX-Note: 1\rContent-Length: 5\r\n", "{}"},
      {"bare CR in a name", "Content-Length: 2\r\nX\rNote: 1\r\n", "{}"},
  };
  // What follows the body would be the smuggled request: it must never be answered.
  const std::string next = "GET /nothing HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw =
        testing::SendRaw(port_, "POST /disk/checkDiskHealthy HTTP/1.1\r\nHost: t\r\n" +
                                    row.headers + "\r\n" + row.body + next);
    const auto answers = testing::ParseResponses(raw);
    // Exactly one answer shows that the server stopped reading there: the valid GET behind the
    // body would give a second.
    ASSERT_EQ(answers.size(), 1u) << raw;
    EXPECT_EQ(answers[0].status, 400);
    EXPECT_EQ(answers[0].body, "400 Bad Request\n");
  }
  // A control character or a byte above 127 in the method. Here the connection may also be closed
  // without an answer, but if one comes it must be 400.
  for (const std::string method : {"PO\rST", "P\xadST"}) {
    SCOPED_TRACE(method);
    const std::string raw = testing::SendRaw(
        port_, method +
                   " /disk/checkDiskHealthy HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\n{}" +
                   next);
    const auto answers = testing::ParseResponses(raw);
    ASSERT_LE(answers.size(), 1u) << raw;
    if (!answers.empty()) {
      EXPECT_EQ(answers[0].status, 400);
    }
  }
  // The same length twice says one thing: served, and the connection kept.
  const std::string raw =
      testing::SendRaw(port_,
                       "POST /disk/checkDiskHealthy HTTP/1.1\r\nHost: t\r\nContent-Length: "
                       "19\r\nContent-Length: 19\r\n\r\n{\"device\":\"/dev/a\"}" +
                           next);
  const auto answers = testing::ParseResponses(raw);
  // The body {"device":"/dev/a"} is 19 bytes long, as both headers say; the second answer belongs
  // to the GET sent behind it.
  ASSERT_EQ(answers.size(), 2u) << raw;
  EXPECT_EQ(ParseBody(answers[0])["data"], "/dev/a");
  EXPECT_EQ(ParseBody(answers[1])["code"], true);
}

TEST(EngineConnections, CountsAConnectionUntilTheServerHasFinishedWithIt) {
  test::LogCapture log;
  auto e = Engine::New();
  // The handler of /hold signals that it runs, then waits to be let go.
  struct Gate {
    utils::Mutex mu;
    utils::CondVar cv;
    bool entered ZAN_GUARDED_BY(mu) = false;
    bool release ZAN_GUARDED_BY(mu) = false;
  } gate;
  e->GET("/hold", RespWithJson([&gate](Context&) -> HandlerResult {
           utils::MutexLock lock(gate.mu);
           gate.entered = true;
           gate.cv.NotifyAll();
           while (!gate.release) gate.cv.Wait(gate.mu);
           return {Json("held"), {}};
         }));
  EXPECT_EQ(e->Connections(), 0U);  // not serving
  auto port = e->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value()) << port.error().message();
  EXPECT_EQ(e->Connections(), 0U);

  {
    // An idle keep-alive connection after its answer is held.
    testing::Client idle(*port);
    idle.Send("GET /nothing HTTP/1.1\r\nHost: nas\r\n\r\n");
    EXPECT_EQ(idle.ReadResponse().status, 404);
    EXPECT_EQ(e->Connections(), 1U);
    idle.Close();
    EXPECT_TRUE(testing::ConnectionsReach(*e, 0));
  }

  // A client that has gone while its handler still runs: the server still holds the connection,
  // and lets it go once the handler has returned.
  testing::Client gone(*port);
  gone.Send("GET /hold HTTP/1.1\r\nHost: nas\r\nConnection: close\r\n\r\n");
  {
    utils::MutexLock lock(gate.mu);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gate.entered && gate.cv.WaitUntil(gate.mu, deadline)) {
    }
    ASSERT_TRUE(gate.entered);
  }
  gone.Close();
  EXPECT_EQ(e->Connections(), 1U);
  {
    utils::MutexLock lock(gate.mu);
    gate.release = true;
    gate.cv.NotifyAll();
  }
  EXPECT_TRUE(testing::ConnectionsReach(*e, 0));
  e->Stop();
  EXPECT_EQ(e->Connections(), 0U);
}

TEST_F(EngineTest, RegisteringLogsEachTimeAndTheLastHandlerWins) {
  // A capture of its own, begun after SetUp has logged the fixture's routes, so that only the
  // three below are found.
  test::LogCapture log;
  auto e = Engine::New();
  e->GET("/ZAN/status", RespWithJson([](Context&) -> HandlerResult {
           return {Json("first"), {}};
         }));
  e->GET("/ZAN/status", RespWithJson([](Context&) -> HandlerResult {
           return {Json("second"), {}};
         }));
  e->POST("/disk/selectDisk", RespWithJson([](Context&) -> HandlerResult { return {}; }));
  EXPECT_THAT(log.Messages("Route"),
              ElementsAre("Route  GET - /ZAN/status", "Route  GET - /ZAN/status",
                          "Route POST - /disk/selectDisk"));
  auto port = e->Start("127.0.0.1:0");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(ParseBody(Fetch(*port, "GET", "/ZAN/status"))["data"], "second");
  e->Stop();
}

TEST_F(EngineTest, RunReportsAPortInUse) {
  auto other = Engine::New();
  const std::string addr = "127.0.0.1:" + std::to_string(port_);
  // The fixture's engine holds the port, so Start fails inside Run and Run returns; had it
  // succeeded, Run would block until Stop.
  const Status s = other->Run(addr);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "listen tcp " + addr + ": bind: address already in use");
}

TEST(ListenAddress, Forms) {
  auto any = ParseListenAddress(":80");
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->host, "");
  EXPECT_EQ(any->port, 80);
  auto local = ParseListenAddress("127.0.0.1:0");
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->host, "127.0.0.1");
  // In turn: no colon, no port, a service name, one more than the largest port 65535, and a
  // negative number.
  for (const char* bad : {"80", ":", ":http", ":65536", ":-1"}) {
    EXPECT_FALSE(ParseListenAddress(bad).has_value()) << bad;
  }
}

TEST(ConnectionLimit, KeepsTheReserveAndFourDescriptorsPerConnection) {
  struct Row {
    std::uint64_t descriptors;
    unsigned connections;
  };
  // The expected values follow (descriptors - 64) / 4, kept between 1 and 65535: 1024 gives 960 /
  // 4 = 240. Up to 64 the subtraction would reach zero or wrap around, and one connection must
  // still be allowed; the largest 64-bit value stops at the upper bound.
  const Row rows[] = {
      {0, 1},      {64, 1},       {68, 1},          {72, 2},
      {1024, 240}, {20000, 4984}, {1048576, 65535}, {~std::uint64_t{0}, 65535},
  };
  for (const Row& row : rows)
    EXPECT_EQ(ConnectionLimit(row.descriptors), row.connections) << row.descriptors;
}

TEST(LineThrottle, OneLinePerKindAndIntervalThenTheCountOfTheRest) {
  using namespace std::chrono_literals;
  LineThrottle t(1s);
  const char* accept = "Error accepting connection: %s\n";
  const char* other = "Server reached connection limit.\n";
  // Times are handed in, counted from the clock's epoch, so the test needs no sleep.
  const LineThrottle::Clock::time_point zero{};
  struct Row {
    const char* kind;
    std::chrono::milliseconds at;
    bool allowed;
    unsigned dropped;  // when allowed
  };
  // The line at 0 ms passes and those at 1 and 999 ms are counted; at 1000 ms, exactly one
  // interval later, the next passes and reports those 2. That report resets the count, so 5000 ms
  // reports only the line of 1500 ms. The other kind passes at 999 ms because each kind has its
  // own interval.
  const Row rows[] = {
      {accept, 0ms, true, 0},    {accept, 1ms, false, 0},   {accept, 999ms, false, 0},
      {other, 999ms, true, 0},   {accept, 1000ms, true, 2}, {accept, 1500ms, false, 0},
      {accept, 5000ms, true, 1}, {accept, 6000ms, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.at.count());
    unsigned dropped = 99;
    EXPECT_EQ(t.Allow(row.kind, zero + row.at, dropped), row.allowed);
    if (row.allowed) {
      EXPECT_EQ(dropped, row.dropped);
    }
  }
}

TEST(BurstRelease, ReleasesWhenTheLastConnectionOfABurstCloses) {
  int released = 0;
  BurstRelease b(3, [&] { ++released; });
  // A lone connection, and two at once: fewer than a burst.
  b.Opened();
  b.Closed();
  b.Opened();
  b.Opened();
  b.Closed();
  b.Closed();
  EXPECT_EQ(released, 0);
  // Three at once, closing while others open: released once, when none is left.
  b.Opened();
  b.Opened();
  // This third open brings the peak to 3. The count then runs 2, 3, 2, 1, 0, and the release comes
  // at 0 alone.
  b.Opened();
  b.Closed();
  b.Opened();
  b.Closed();
  b.Closed();
  EXPECT_EQ(released, 0);
  b.Closed();
  EXPECT_EQ(released, 1);
  // The peak starts again from zero: two more at once are no burst.
  b.Opened();
  b.Opened();
  b.Closed();
  b.Closed();
  EXPECT_EQ(released, 1);
  // A close without an open (the library's stop) neither underflows nor releases.
  b.Closed();
  EXPECT_EQ(released, 1);
}

TEST(BurstRelease, ManyThreadsOpeningAndClosingReleaseOnceAtZero) {
  std::atomic<int> released = 0;
  BurstRelease b(8, [&] { ++released; });
  for (int i = 0; i < 8; ++i) b.Opened();  // a burst, held while the threads come and go
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      // The eight held connections keep the count at 8 or more during all 16000 pairs, so a
      // release here, or a final count that misses zero, would mean that an update was lost.
      for (int j = 0; j < 1000; ++j) {
        b.Opened();
        b.Closed();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(released, 0);
  for (int i = 0; i < 8; ++i) b.Closed();
  EXPECT_EQ(released, 1);
}

TEST(BodyBudget, GrowsWithinItsCapacityAndEachAddressesShareAndShrinksFreely) {
  BodyBudget b(100, 70);
  struct Row {
    const char* address;
    std::size_t from, to;
    bool fits;
    std::size_t used, usedByA;  // after the row
  };
  const Row rows[] = {
      {"a", 0, 60, true, 60, 60},
      {"b", 0, 41, false, 60, 60},  // beside 60
      {"a", 0, 11, false, 60, 60},  // past a's share of 70
      {"a", 0, 10, true, 70, 70},   // exactly a's share
      {"b", 0, 30, true, 100, 70},  // exactly full
      {"b", 30, 31, false, 100, 70},
      {"a", 60, 10, true, 50, 20},   // less gives the rest back
      {"b", 30, 80, false, 50, 20},  // b's share is 70 as well
      {"b", 30, 70, true, 90, 20},
      {"b", 70, 0, true, 20, 20},
      {"a", 10, 0, true, 10, 10},
      {"a", 10, 0, true, 0, 0},
      // An address that holds nothing may take one body larger than its share.
      {"a", 0, 90, true, 90, 90},
      {"a", 0, 1, false, 90, 90},
      {"b", 0, 10, true, 100, 90},
      {"a", 90, 0, true, 10, 0},
      {"b", 10, 0, true, 0, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.address) + " " + std::to_string(row.from) + "->" +
                 std::to_string(row.to));
    EXPECT_EQ(b.Resize(row.address, row.from, row.to), row.fits);
    EXPECT_EQ(b.used(), row.used);
    EXPECT_EQ(b.usedBy("a"), row.usedByA);
  }
  EXPECT_EQ(b.usedBy("b"), 0U);
}

TEST(BodyBudget, ANewBodyBeginsWhileItsAddressHoldsLessThanItsShareAndTheBudgetIsNotFull) {
  BodyBudget b(100, 50);
  EXPECT_TRUE(b.Admits("a"));
  ASSERT_TRUE(b.Resize("a", 0, 49));
  EXPECT_TRUE(b.Admits("a"));
  ASSERT_TRUE(b.Resize("a", 0, 1));
  EXPECT_FALSE(b.Admits("a"));  // its share is full
  EXPECT_TRUE(b.Admits("b"));
  ASSERT_TRUE(b.Resize("b", 0, 50));
  EXPECT_FALSE(b.Admits("c"));  // the budget is full
  ASSERT_TRUE(b.Resize("a", 50, 0));
  EXPECT_TRUE(b.Admits("a"));
  EXPECT_TRUE(b.Admits("c"));
}

TEST(BodyPace, EachWindowOfTheClientsTimeBringsTheRateOrTheBodyIsDropped) {
  using namespace std::chrono_literals;
  using Clock = BodyPace::Clock;
  const Clock::time_point zero{};
  struct Piece {
    std::chrono::milliseconds at;  // arrives
    std::size_t size;
    std::chrono::milliseconds handled;  // the server's own time on it
    bool kept;
  };
  struct Row {
    const char* name;
    std::vector<Piece> pieces;
  };
  // 100 bytes a second over windows of 10 s: 1,000 bytes a window.
  const Row rows[] = {
      {"fast", {{0ms, 600, 0ms, true}, {5s, 600, 0ms, true}, {10s, 1, 0ms, true}}},
      {"a byte now and then", {{0ms, 1, 0ms, true}, {9s, 1, 0ms, true}, {18s, 1, 0ms, false}}},
      {"enough by the end of the window",
       {{0ms, 10, 0ms, true},
        {9900ms, 990, 0ms, true},
        {19s, 1000, 0ms, true},
        {28s, 10, 0ms, true}}},
      {"the next window counts anew",
       {{0ms, 1000, 0ms, true}, {10s, 1, 0ms, true}, {21s, 1, 0ms, false}}},
      {"the server's own time is not the client's",
       {{0ms, 100, 8s, true}, {9s, 100, 0ms, true}, {11s, 1, 0ms, true}}},
      {"just below the rate", {{0ms, 999, 0ms, true}, {10s, 1, 0ms, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    BodyPace pace(100, 10s, zero);
    for (const Piece& p : row.pieces) {
      EXPECT_EQ(pace.Arrived(p.size, zero + p.at), p.kept) << p.at.count();
      pace.Handled(zero + p.at + p.handled);
    }
  }
}

TEST(SlotTable, ANewcomerTakesTheSlotOfTheConnectionIdleLongestNeverOfABusyOne) {
  using namespace std::chrono_literals;
  const SlotTable::Clock::time_point zero{};
  SlotTable::Slot c[6];
  SlotTable t(3);
  // Within the slots nothing closes, however long a connection sits idle.
  EXPECT_EQ(t.Opened(c[0], zero), nullptr);
  EXPECT_EQ(t.Opened(c[1], zero + 1s), nullptr);
  EXPECT_EQ(t.Opened(c[2], zero + 2s), nullptr);
  // 0 is inside a handler; 1 has just shown a sign of life: 2 is idle longest.
  EXPECT_TRUE(SlotTable::Busy(c[0]));
  SlotTable::Waiting(c[1], zero + 3s);
  EXPECT_EQ(t.Opened(c[3], zero + 4s), &c[2]);
  EXPECT_EQ(t.holding(), 3U);
  // Told to close, 2 may not start a request, even once it shows a sign of life; its slot is
  // free once it has closed.
  SlotTable::Waiting(c[2], zero + 5s);
  EXPECT_FALSE(SlotTable::Busy(c[2]));
  t.Closed(c[2]);
  EXPECT_EQ(t.holding(), 3U);
  // A request that ends makes its connection idle from then on: 0 now, after 1 and 3.
  SlotTable::Waiting(c[0], zero + 5s);
  EXPECT_EQ(t.Opened(c[4], zero + 6s), &c[1]);
  t.Closed(c[1]);
  // Every other connection busy: the newcomer itself closes.
  EXPECT_TRUE(SlotTable::Busy(c[0]));
  EXPECT_TRUE(SlotTable::Busy(c[3]));
  EXPECT_TRUE(SlotTable::Busy(c[4]));
  EXPECT_EQ(t.Opened(c[5], zero + 7s), &c[5]);
  t.Closed(c[5]);
  EXPECT_EQ(t.holding(), 3U);
  // A connection already told to close is not chosen twice.
  SlotTable::Waiting(c[3], zero + 8s);
  SlotTable::Slot d[2];
  EXPECT_EQ(t.Opened(d[0], zero + 9s), &c[3]);
  EXPECT_EQ(t.Opened(d[1], zero + 10s), &d[0]);
  EXPECT_EQ(t.holding(), 3U);
  // A connection unknown to the table (the library's own) changes nothing.
  SlotTable::Slot other;
  t.Closed(other);
  EXPECT_EQ(t.holding(), 3U);
  for (SlotTable::Slot* s : {&c[0], &c[3], &c[4], &d[0], &d[1]}) t.Closed(*s);
  EXPECT_EQ(t.holding(), 0U);
}

TEST(SlotTable, ConnectionsComingAndGoingOnManyThreadsKeepTheCount) {
  using namespace std::chrono_literals;
  SlotTable t(8);
  std::atomic<int> closedEarly = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        SlotTable::Slot s;
        static utils::Mutex opening;  // the library opens and closes on one thread
        {
          utils::MutexLock lock(opening);
          (void)t.Opened(s, SlotTable::Clock::now());
        }
        if (!SlotTable::Busy(s)) ++closedEarly;
        SlotTable::Waiting(s, SlotTable::Clock::now());
        utils::MutexLock lock(opening);
        t.Closed(s);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(t.holding(), 0U);
  EXPECT_EQ(closedEarly, 0);  // never more than 8 at once
}

// An engine whose bodies share a budget of one small form and must bring 4 bytes a second over
// windows of one second: a JSON route, a route that takes two seconds after its body, a form route
// whose file parts go to files, and one that refuses at the head what asks before its body.
class BodyLimitsTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kBudget = 400 << 10;
  static constexpr std::int64_t kFormMemory = 1024;

  void SetUp() override {
    engine_ = Engine::New(BodyLimits{kBudget, kBudget, 4, window_});
    engine_->POST("/json", RespWithJson([](Context& c) -> HandlerResult {
                    DeviceRequest req;
                    if (auto s = c.ShouldBindJSON(req); !s) return {nullptr, s.error()};
                    return {Json(req.Device), {}};
                  }));
    engine_->POST("/slow", RespWithJson([](Context&) -> HandlerResult {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                    return {Json("done"), {}};
                  }));
    engine_->POSTForm("/upload", RespWithJson([](Context& c) -> HandlerResult {
                        auto f = c.FormFile("file");
                        if (!f) return {nullptr, f.error()};
                        return {Json(f->Size), {}};
                      }),
                      FormLimits{kFormMemory, temp_.path()});
    // A form whose reader may hold more than the whole budget.
    engine_->POSTForm("/bigform", RespWithJson([](Context&) -> HandlerResult { return {}; }),
                      FormLimits{kBudget, temp_.path()});
    // Its file part waits, inside the body, longer than a window before it is taken, as an
    // upload chunk waits for its place.
    engine_->POSTForm("/waits", RespWithJson([](Context& c) -> HandlerResult {
                        auto f = c.FormFile("file");
                        if (!f) return {nullptr, f.error()};
                        return {Json(f->Size), {}};
                      }),
                      FormLimits{kFormMemory, temp_.path(),
                                 [](const Values&, const std::string&, const std::string&,
                                    const std::function<bool()>&) -> std::shared_ptr<PartSink> {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(2500));
                                   return nullptr;
                                 }});
    engine_->POSTForm("/screened", RespWithJson([](Context&) -> HandlerResult {
                        return {Json("read"), {}};
                      }),
                      FormLimits{kFormMemory, temp_.path()}, [](Context& c) -> Status {
                        if (c.Query("refuse").empty())
                          return {};  // nothing written: the body may come
                        ResponseBody refusal;
                        refusal.Message = "refused at the head";
                        c.JSON(200, refusal);
                        return {};
                      });
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  void TearDown() override { engine_->Stop(); }

  // The length is whatever the caller announces, and may be more than it goes on to send: the
  // tests of refused and stalled bodies rely on that.
  static std::string Head(std::string_view path, std::string_view type, std::size_t length) {
    return "POST " + std::string(path) +
           " HTTP/1.1\r\nHost: nas\r\nContent-Type: " + std::string(type) +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  }
  static std::string DeviceBody(std::string_view device) {
    return "{\"device\":\"" + std::string(device) + "\"}";
  }
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(temp_.path()))
      files.push_back(e.path().string());
    return files;
  }

  std::chrono::seconds window_{1};
  // Declared before the engine, so the directory is still there while the engine stops and its
  // last requests remove their files.
  test::TempDir temp_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
};

// The same with a window longer than any test, for bodies that pause while others are tried.
class PatientBodyLimitsTest : public BodyLimitsTest {
 protected:
  PatientBodyLimitsTest() { window_ = std::chrono::seconds(600); }
};

TEST_F(PatientBodyLimitsTest, AKeptBodyHoldsWhatHasArrivedAndOnePastTheBudgetIsDropped) {
  const auto closing = [](std::string request) {
    request.insert(request.find("\r\n\r\n"), "\r\nConnection: close");
    return request;
  };
  const std::string form = "multipart/form-data; boundary=" + std::string(testing::kBoundary);
  // A length announced is not held: two clients announce bodies of 100 KiB, and a form that
  // takes most of the budget at its head still fits beside them.
  const std::string device(100 << 10, 'a');
  const std::string body = DeviceBody(device);
  testing::Client first(port_);
  testing::Client second(port_);
  first.Send(Head("/json", "application/json", body.size()));
  second.Send(Head("/json", "application/json", body.size()));
  EXPECT_EQ(ParseBody(Fetch(port_, "POST", "/upload", {"Content-Type: " + form},
                            testing::MultipartBody({{"file", "pkg", "x"}})))["data"],
            1);
  // A body that grows past what the budget has is dropped, without an answer.
  const std::string large = DeviceBody(std::string(450 << 10, 'b'));
  EXPECT_EQ(
      testing::SendRaw(port_, closing(Head("/json", "application/json", large.size()) + large)),
      "");
  // What it held comes back (its thread gives it back a moment after the client saw the end):
  // a body of 250 KiB fits again.
  const std::string back = DeviceBody(std::string(250 << 10, 'c'));
  std::string answer;
  for (int i = 0; i < 10000 && answer.empty(); ++i) {
    answer =
        testing::SendRaw(port_, closing(Head("/json", "application/json", back.size()) + back));
  }
  const auto answers = testing::ParseResponses(answer);
  ASSERT_EQ(answers.size(), 1U) << answer;
  EXPECT_EQ(ParseBody(answers[0])["data"], std::string(250 << 10, 'c'));
  // A form that needs more than the whole budget is answered 503 before any of it is read, and
  // closed.
  testing::Client big(port_);
  big.Send(Head("/bigform", form, 100));
  const auto refused = testing::ParseResponses(big.ReadToEnd());
  ASSERT_EQ(refused.size(), 1U);
  EXPECT_EQ(refused[0].status, 503);
  EXPECT_EQ(refused[0].body, "503 Service Unavailable\n");
  EXPECT_EQ(refused[0].Header("Connection"), "close");
  // The two announced bodies come and fit side by side; the next request of a connection,
  // which begins only after its first has ended, takes as much again.
  first.Send(body);
  second.Send(body);
  EXPECT_EQ(ParseBody(first.ReadResponse())["data"], device);
  EXPECT_EQ(ParseBody(second.ReadResponse())["data"], device);
  first.Send(Head("/json", "application/json", body.size()) + body);
  EXPECT_EQ(ParseBody(first.ReadResponse())["data"], device);
}

TEST_F(BodyLimitsTest, ABodySlowerThanTheRateIsDroppedThoughItNeverFallsSilent) {
  const std::string body = DeviceBody(std::string(40, 't'));
  testing::Client client(port_);
  client.Send(Head("/json", "application/json", body.size()));
  // A byte every 400 ms: 2.5 bytes a second, below the 4 of the engine.
  std::size_t sent = 0;
  for (; sent < body.size(); ++sent) {
    if (!client.TrySend(body.substr(sent, 1))) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  EXPECT_LT(sent, body.size());
  EXPECT_EQ(client.ReadToEnd(), "");
}

TEST_F(BodyLimitsTest, TheServersOwnTimeOnABodyIsNotTheClients) {
  const std::string body = testing::MultipartBody({{"file", "pkg", std::string(300 << 10, 'p')}});
  const HttpResponse r = Fetch(
      port_, "POST", "/waits",
      {"Content-Type: multipart/form-data; boundary=" + std::string(testing::kBoundary)}, body);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(ParseBody(r)["data"], 300 << 10);
}

TEST_F(BodyLimitsTest, ARefusalKnownFromTheHeadIsAnsweredBeforeAnyContinue) {
  const std::string form = "multipart/form-data; boundary=" + std::string(testing::kBoundary);
  const auto expecting = [](std::string head) {
    head.insert(head.size() - 2, "Expect: 100-continue\r\n");
    return head;
  };
  struct Row {
    const char* name;
    std::string head;
    std::string_view answer;  // "" for "100 Continue"
  };
  const Row rows[] = {
      {"refused by the route", expecting(Head("/screened?refuse=1", form, 1 << 20)),
       "{\"code\":false,\"msg\":\"refused at the head\",\"data\":null}\n"},
      {"a kept body past the cap", expecting(Head("/json", "application/json", 2 << 20)),
       "{\"code\":false,\"msg\":\"http: request body too large\",\"data\":null}\n"},
      {"let through by the route", expecting(Head("/screened", form, 1 << 20)), ""},
      {"a kept body within the cap", expecting(Head("/json", "application/json", 100)), ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Client client(port_);
    client.Send(row.head);
    if (row.answer.empty()) {
      EXPECT_EQ(client.ReadResponse(true).status, 100);
      continue;
    }
    const auto answers = testing::ParseResponses(client.ReadToEnd());
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].status, 200);
    EXPECT_EQ(answers[0].Header("Connection"), "close");
    EXPECT_EQ(answers[0].body, row.answer);
  }
  // A form's connection holds its share of the budget until the server has finished with it,
  // after its client has gone: the rows' must not be met by the last request, which would be
  // answered 503 for want of budget.
  ASSERT_TRUE(testing::ConnectionsReach(*engine_, 0));
  // Without the Expect header the body comes anyway: it is read and the route answers.
  EXPECT_EQ(ParseBody(Fetch(port_, "POST", "/screened?refuse=1", {"Content-Type: " + form},
                            testing::MultipartBody({{"file", "pkg", "x"}})))["data"],
            "read");
}

TEST_F(BodyLimitsTest, WhatTheLibraryCannotReadGetsOneWellFormedAnswer) {
  const std::string json = DeviceBody("t");
  const auto withLength = [&](std::string_view length) {
    return "POST /json HTTP/1.1\r\nHost: nas\r\nContent-Type: "
           "application/json\r\nContent-Length: " +
           std::string(length) + "\r\n\r\n" + json;
  };
  const std::string chunked =
      "POST /json HTTP/1.1\r\nHost: nas\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  struct Row {
    const char* name;
    std::string request;
    std::vector<int> statuses;
  };
  const Row rows[] = {
      {"a signed length", withLength("+" + std::to_string(json.size())), {400}},
      {"a list of lengths",
       withLength(std::to_string(json.size()) + ", " + std::to_string(json.size())),
       {400}},
      {"a hex length", withLength("0x10"), {400}},
      {"a negative length", withLength("-1"), {400}},
      {"a chunk-size line of 100 KiB",
       chunked + std::string(100 << 10, '0') + "10\r\n" + json + "\r\n0\r\n\r\n",
       {413}},
      {"a chunk extension of 100 KiB",
       chunked + "10;x=" + std::string(100 << 10, 'x') + "\r\n" + json + "\r\n0\r\n\r\n",
       {413}},
      {"HTTP/1.1 without Host", "GET /nothing HTTP/1.1\r\n\r\n", {400}},
      {"HTTP/1.0 without Host", "GET /nothing HTTP/1.0\r\n\r\n", {404}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string raw = testing::SendRaw(port_, row.request);
    const auto answers = testing::ParseResponses(raw);
    std::vector<int> statuses;
    for (const auto& a : answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, row.statuses) << raw;
    // One head: nothing of another answer follows it.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << raw;
  }
}

TEST_F(BodyLimitsTest, AStalledBodyIsDroppedWithItsTemporaryFile) {
  testing::Client client(port_);
  // More of the file part than the form keeps in memory: the rest is in a temporary file.
  const std::string head = "--" + std::string(testing::kBoundary) +
                           "\r\nContent-Disposition: form-data; name=\"file\"; "
                           "filename=\"pkg\"\r\n\r\n";
  client.Send(
      Head("/upload", "multipart/form-data; boundary=" + std::string(testing::kBoundary), 1 << 20) +
      head + std::string(4 * kFormMemory, 'p'));
  // The server's thread writes the file at its own pace, so the test polls. The file has to be
  // seen before the stall limit of one second removes it.
  for (int i = 0; i < 1000 && TempFiles().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(TempFiles().size(), 1U);
  // Then the client sends nothing: after the stall limit the server ends the request without
  // an answer and the file is gone.
  EXPECT_EQ(client.ReadToEnd(), "");
  // Checked as soon as the connection is closed, so the server must remove the file before it
  // closes.
  EXPECT_THAT(TempFiles(), ::testing::IsEmpty());
}

TEST_F(BodyLimitsTest, ABodyThatKeepsComingAnIdleConnectionAndALongHandlerHaveNoLimit) {
  const std::string body = DeviceBody("t");
  testing::Client client(port_);
  client.Send(Head("/json", "application/json", body.size()));
  // A byte every 150 ms: 2 s for the body, never a second without one.
  for (char c : body) {
    // 14 bytes at 150 ms each make 2.1 s, over twice the stall limit: the limit counts from the
    // last progress, not from the start of the body.
    client.Send(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  EXPECT_EQ(ParseBody(client.ReadResponse())["data"], "t");
  // Between requests the connection may sit idle for longer than a stalled body.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  client.Send(Head("/slow", "application/json", 2) + "{}");
  // The handler takes longer than the limit after its body came in.
  EXPECT_EQ(ParseBody(client.ReadResponse())["data"], "done");
}

// Context on hand-made requests, as handler tests use it.
class ContextTest : public ::testing::Test {
 protected:
  // The returned Context works on the fixture's own request and response: tests change req_ after
  // this call and see the effect through it. So it must not outlive the fixture.
  Context Make(std::string method, std::string target) {
    req_.Method = std::move(method);
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(ParseTarget(target, req_).has_value());
    return Context(req_, resp_);
  }
  Request req_;
  Response resp_;
};

TEST_F(ContextTest, QueryIsFirstDecodedValue) {
  // A plus sign and %21 decode to a space and an exclamation mark. An escape that cannot be
  // decoded, an empty value and a missing name all give the same empty string, so a handler cannot
  // tell them apart through Query.
  Context c = Make("GET", "/x?a=1&a=2&b=x+y%21&c=&bad=%zz");
  EXPECT_EQ(c.Path, "/x");
  EXPECT_EQ(c.Query("a"), "1");
  EXPECT_EQ(c.Query("b"), "x y!");
  EXPECT_EQ(c.Query("c"), "");
  EXPECT_EQ(c.Query("bad"), "");
  EXPECT_EQ(c.Query("missing"), "");
}

TEST_F(ContextTest, PathIsDecodedAndMethodKept) {
  Context c = Make("PrOpFiNd", "/a%20b/%C3%A9?q");
  EXPECT_EQ(c.Path, "/a b/\xC3\xA9");
  EXPECT_EQ(c.Method, "PrOpFiNd");
  // In a path an incomplete escape fails the whole target, while in a query only its own value is
  // lost.
  EXPECT_FALSE(ParseTarget("/bad%2", req_).has_value());
}

TEST_F(ContextTest, PostFormPrefersTheBodyOverTheQuery) {
  Context c = Make("POST", "/x?a=query&q=only");
  req_.HasBody = true;
  req_.Header.Add("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req_.Body = "a=body&b=2";
  EXPECT_EQ(c.PostForm("a"), "body");
  EXPECT_EQ(c.PostForm("b"), "2");
  EXPECT_EQ(c.PostForm("q"), "only");
  EXPECT_EQ(c.PostForm("none"), "");
}

TEST_F(ContextTest, PostFormIgnoresBodiesOfOtherTypes) {
  Context c = Make("POST", "/x");
  req_.HasBody = true;
  req_.Header.Add("Content-Type", "application/json");
  req_.Body = "a=body";
  EXPECT_EQ(c.PostForm("a"), "");
}

TEST_F(ContextTest, StatusAndHeadersAreFixedByTheFirstStatus) {
  Context c = Make("GET", "/x");
  EXPECT_EQ(c.StatusCode, 0);
  c.SetHeader("x-before", "1");
  c.Status(202);
  c.SetHeader("X-After", "2");
  c.Status(500);
  // StatusCode follows the latest call, while the response keeps the first status, 202, and the
  // headers it had by then; a later Status or SetHeader can no longer change what is sent.
  EXPECT_EQ(c.StatusCode, 500);
  EXPECT_EQ(resp_.Status, 202);
  ASSERT_NE(resp_.Header.Get("X-Before"), nullptr);
  EXPECT_EQ(resp_.Header.Get("X-After"), nullptr);
}

TEST_F(ContextTest, FormFileWithoutMultipartIsAnError) {
  Context c = Make("POST", "/x");
  auto f = c.FormFile("file");
  ASSERT_FALSE(f.has_value());
  EXPECT_THAT(f.error().message(), HasSubstr("multipart/form-data"));
}

TEST(MarshalJSON, EscapesOnlyInsideStringsAndEndsWithLineFeed) {
  auto text = MarshalJSON(Json{{"k<>&", "v<>&"}, {"n", 1}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\"k\\u003c\\u003e\\u0026\":\"v\\u003c\\u003e\\u0026\",\"n\":1}\n");
}

TEST(CanonicalHeaderKey, Forms) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-FORWARDED-FOR"), "X-Forwarded-For");
  EXPECT_EQ(CanonicalHeaderKey("te"), "Te");
  // A space is not allowed in a header name, so the key comes back unchanged, without capitals.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace zan::minGin
