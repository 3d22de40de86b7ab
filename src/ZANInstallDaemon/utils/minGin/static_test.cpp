/*
 * Runs the file server end to end: the fixture writes a small site to a temporary directory,
 * starts an engine on a loopback port, and the tests send raw HTTP requests and compare status,
 * headers and body. Expected values rest on the shared constants, since the fixture sets the
 * modification time of the files it writes to kMtime and the byte ranges are computed from kApp.
 * The last tests need no server and call the path, range and date functions directly.
 */
#include "utils/minGin/static.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include "testing/support.h"
#include "utils/minGin/minGin.h"
#include "utils/minGin/testing/rawClient.h"

namespace zan::minGin {
namespace {

using testing::Fetch;
using ::testing::HasSubstr;
using testing::HttpResponse;

constexpr std::time_t kMtime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
// Must name the same second as kMtime: it is both the Last-Modified value expected and the date
// sent back in conditional requests.
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kApp = "console.log('app');\n";
// One element longer than a file name can be, and a path longer than a path can be.
const std::string kLongName = "/static/" + std::string(300, 'n');
// 7 characters for "/static" plus 25 elements of 201 give 5032. Each element alone is short enough
// for a file name, so the length of the whole path is what fails here, unlike with kLongName.
const std::string kLongPath = [] {
  std::string p = "/static";
  for (int i = 0; i < 25; ++i) p += "/" + std::string(200, 'd');
  return p;
}();

// The leading "::" matters: inside zan::minGin a plain "testing" means the namespace of the HTTP
// helpers, not GoogleTest's.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dist = dir_.path() + "/dist";
    // "secret" is written beside dist, not in it, so a request that climbs out of the served
    // directory would have a real file to find. The binary contents carry an explicit length
    // because a plain C string would end at the first NUL.
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"dist/index.html", "<html>root</html>"},
             {"dist/js/app.js", kApp},
             {"dist/css/site.CSS", "body{}"},
             {"dist/sub/index.html", "<html>sub</html>"},
             {"dist/x y:z/index.html", "<html>odd</html>"},
             {"dist/list/b.txt", "b"},
             {"dist/list/a&b.png", "png"},
             {"dist/notes", "plain words\n"},
             {"dist/blob", std::string("\x00\x01\x02binary", 9)},
             {"dist/page", "\n  <!DOCTYPE html>\n<title>x</title>"},
             {"dist/picture", std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR", 16)},
             {"dist/empty.txt", ""},
             {"secret", "outside"},
         }) {
      const std::string path = dir_.Write(rel, content);
      // The times are set after the write, which would otherwise leave the current time on the
      // file.
      utimbuf times{kMtime, kMtime};
      ::utime(path.c_str(), &times);
    }
    ::mkdir((dist + "/list/inner").c_str(), 0755);
    engine_ = Engine::New();
    engine_->Static(dist, "index.html");
    // Port 0 lets the system pick a free port, so parallel runs do not collide; the requests use
    // the port that Start returns.
    auto port = engine_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.has_value()) << port.error().message();
    port_ = *port;
  }
  // GoogleTest calls this even after a fatal failure in SetUp; engine_ is already set when the
  // assertion on the port can fail.
  void TearDown() override { engine_->Stop(); }

  HttpResponse Get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return Fetch(port_, "GET", target, headers);
  }

  // Declared before engine_ and so destroyed after it: the served files outlive the engine.
  test::TempDir dir_;
  std::unique_ptr<Engine> engine_;
  int port_ = 0;
};

TEST_F(StaticTest, RootAndStaticDirectoryServeTheIndex) {
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    const HttpResponse r = Fetch(port_, method, "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "<html>root</html>");
    EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  }
  EXPECT_EQ(Get("/static/").body, "<html>root</html>");
}

TEST_F(StaticTest, ContentTypes) {
  struct Row {
    const char* target;
    const char* type;
  };
  // The .js and .CSS rows are decided by the extension, in either case. The other names have no
  // extension, so their type has to come from the content: plain words, control bytes, a doctype
  // after leading blanks, and the PNG signature.
  for (const Row& row :
       {Row{"/static/js/app.js", "text/javascript; charset=utf-8"},
        Row{"/static/css/site.CSS", "text/css; charset=utf-8"},
        Row{"/static/notes", "text/plain; charset=utf-8"},
        Row{"/static/blob", "application/octet-stream"},
        Row{"/static/page", "text/html; charset=utf-8"}, Row{"/static/picture", "image/png"}}) {
    SCOPED_TRACE(row.target);
    const HttpResponse r = Get(row.target);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Type"), row.type);
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
    EXPECT_EQ(r.Header("Last-Modified"), kMtimeText);
  }
  EXPECT_EQ(Get("/static/js/app.js").body, kApp);
}

TEST_F(StaticTest, ConditionalRequests) {
  // The file counts as unchanged when its time is not later than the date sent: the same second
  // and one second later give 304, one second earlier gives the full file.
  EXPECT_EQ(Get("/static/js/app.js", {std::string("If-Modified-Since: ") + kMtimeText}).status,
            304);
  EXPECT_EQ(Get("/static/js/app.js", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:21 GMT"}).status,
            304);
  const HttpResponse older =
      Get("/static/js/app.js", {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT"});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(older.body, kApp);
  // An entity-tag condition overrides the date; there are no tags to match.
  EXPECT_EQ(Get("/static/js/app.js",
                {std::string("If-Modified-Since: ") + kMtimeText, "If-None-Match: \"x\""})
                .status,
            200);
  const HttpResponse notModified =
      Get("/static/js/app.js", {std::string("If-Modified-Since: ") + kMtimeText});
  EXPECT_EQ(notModified.Header("Last-Modified"), kMtimeText);
  EXPECT_FALSE(notModified.HasHeader("Content-Type"));
}

TEST_F(StaticTest, ByteRanges) {
  const std::string size = std::to_string(kApp.size());
  struct Row {
    const char* range;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Row rows[] = {
      {"bytes=2-5", 206, kApp.substr(2, 4), "bytes 2-5/" + size},
      {"bytes=-3", 206, kApp.substr(kApp.size() - 3), "bytes 17-19/" + size},
      {"bytes=15-", 206, kApp.substr(15), "bytes 15-19/" + size},
      {"bytes=10-999", 206, kApp.substr(10), "bytes 10-19/" + size},
      {"bytes=0-1,4-5", 200, kApp, ""},
      {"bytes=100-", 416, "invalid range: failed to overlap\n", "bytes */" + size},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.range);
    const HttpResponse r = Get("/static/js/app.js", {std::string("Range: ") + row.range});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Header("Content-Range"), row.contentRange);
  }
  // A stale If-Range date means the whole file.
  const HttpResponse stale =
      Get("/static/js/app.js", {"Range: bytes=0-1", "If-Range: Mon, 13 Nov 2023 00:00:00 GMT"});
  EXPECT_EQ(stale.status, 200);
  // A date equal to Last-Modified keeps the range in force.
  const HttpResponse fresh =
      Get("/static/js/app.js", {"Range: bytes=0-1", std::string("If-Range: ") + kMtimeText});
  EXPECT_EQ(fresh.status, 206);
}

TEST_F(StaticTest, Refusals) {
  struct Row {
    const char* target;
    int status;
    const char* body;
  };
  // The raw client sends targets unchanged, so ".." reaches the server as written. The encoded
  // rows show that the check applies after percent-decoding, with "%5c" as a separator too. A NUL
  // is refused because C file functions would stop there and open "app.js" for "app.js%00.png".
  for (const Row& row : {Row{"/static/missing.js", 404, "404 page not found\n"},
                         Row{"/static/js/app.js/more", 404, "404 page not found\n"},
                         Row{"/static/../secret", 400, "invalid URL path\n"},
                         Row{"/static/%2e%2e/secret", 400, "invalid URL path\n"},
                         Row{"/static/js/..%5c..%5csecret", 400, "invalid URL path\n"},
                         Row{"/static/a%00b", 400, "invalid URL path\n"},
                         Row{"/static/js%00/app.js", 400, "invalid URL path\n"},
                         Row{"/static/js/app.js%00.png", 400, "invalid URL path\n"},
                         Row{kLongName.c_str(), 404, "404 page not found\n"},
                         Row{kLongPath.c_str(), 404, "404 page not found\n"}}) {
    SCOPED_TRACE(row.target);
    const HttpResponse r = Get(row.target);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Header("Content-Type"), "text/plain; charset=utf-8");
  }
}

TEST_F(StaticTest, Redirects) {
  struct Row {
    const char* target;
    const char* location;
  };
  // The "./" before "x%20y:z/" keeps the colon from being read as the end of a URL scheme.
  // "../app.js" resolves correctly from "/static/js/app.js/", but after a double or an encoded
  // slash it would lead elsewhere, so those rows expect an absolute path. The missing directory
  // shows that the index redirect does not depend on the file existing.
  for (const Row& row :
       {Row{"/static/sub/index.html", "./"}, Row{"/static/index.html?x=1", "./?x=1"},
        Row{"/static/missing/index.html", "./"}, Row{"/static/sub", "sub/"},
        Row{"/static/sub?a=b", "sub/?a=b"}, Row{"/static/x%20y:z", "./x%20y:z/"},
        Row{"/static/js/app.js/", "../app.js"},
        Row{"/static/js/app.js//?v=1", "/static/js/app.js?v=1"},
        Row{"/static/js/app.js%2F", "/static/js/app.js"},
        Row{"/static/js/app.js/%2F/", "/static/js/app.js"},
        Row{"/static/index.html/", "../index.html"}}) {
    SCOPED_TRACE(row.target);
    const HttpResponse r = Get(row.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.Header("Location"), row.location);
  }
}

TEST_F(StaticTest, DirectoriesServeTheirIndexOrAListing) {
  EXPECT_EQ(Get("/static/sub/").body, "<html>sub</html>");
  const HttpResponse listing = Get("/static/list/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.Header("Content-Type"), "text/html; charset=utf-8");
  // Entries come in name order although b.txt was written first; "&" is escaped in link and text,
  // and a directory gets a trailing slash.
  EXPECT_THAT(listing.body,
              HasSubstr("<a href=\"a&amp;b.png\">a&amp;b.png</a>\n<a href=\"b.txt\">b.txt</a>\n"
                        "<a href=\"inner/\">inner/</a>\n"));
}

TEST_F(StaticTest, EmptyFile) {
  const HttpResponse r = Get("/static/empty.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  // Even "from byte 0" selects nothing in an empty file.
  EXPECT_EQ(Get("/static/empty.txt", {"Range: bytes=0-"}).status, 416);
}

TEST_F(StaticTest, HeadHasTheHeadersButNoBody) {
  const HttpResponse r = Fetch(port_, "HEAD", "/static/js/app.js");
  EXPECT_EQ(r.status, 200);
  // The length is that of the file, 20, although no body follows; Fetch parses HEAD answers as
  // bodiless, or it would wait for those bytes.
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(kApp.size()));
  EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.body, "");
}

TEST(ParseRange, EmptyFileHasNothingToSelect) {
  RangeError e{};
  EXPECT_FALSE(ParseRange("bytes=0-", 0, &e).has_value());
  EXPECT_EQ(e, RangeError::kNoOverlap);
  EXPECT_FALSE(ParseRange("bytes=-5", 0, &e).has_value());
  EXPECT_EQ(e, RangeError::kNoOverlap);
  // A suffix of zero bytes is well formed but selects nothing, hence kNoOverlap and not kInvalid.
  EXPECT_FALSE(ParseRange("bytes=-0", 10, &e).has_value());
  EXPECT_EQ(e, RangeError::kNoOverlap);
}

TEST(ParseRange, Lists) {
  RangeError e{};
  // Blanks around elements and empty elements are skipped. Of 10 bytes, "-2" gives start 10 - 2 =
  // 8 and length 2.
  auto r = ParseRange("bytes= 0-0 , ,-2", 10, &e);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].start, 0u);
  EXPECT_EQ((*r)[0].length, 1u);
  EXPECT_EQ((*r)[1].start, 8u);
  EXPECT_EQ((*r)[1].length, 2u);
  // One unsatisfiable range among good ones is dropped.
  r = ParseRange("bytes=50-60,1-2", 10, &e);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 1u);
  // The signed numbers are listed because common number parsers accept a leading "+" or "-", which
  // a range must not.
  for (const char* bad : {"bytes=a-b", "bytes=1", "bytes=--1", "bytes=+1-2", "bytes=1-+2"}) {
    EXPECT_FALSE(ParseRange(bad, 10, &e).has_value()) << bad;
    EXPECT_EQ(e, RangeError::kInvalid) << bad;
  }
}

TEST(StaticPieces, DotDotAndClean) {
  EXPECT_TRUE(ContainsDotDot(".."));
  EXPECT_TRUE(ContainsDotDot("/a/../b"));
  EXPECT_TRUE(ContainsDotDot("/a\\..\\b"));
  // Dots that are part of a longer name are no parent reference.
  EXPECT_FALSE(ContainsDotDot("/a/..b/c.."));
  EXPECT_EQ(CleanPath("/www/dist//js/./app.js/"), "/www/dist/js/app.js");
  EXPECT_EQ(CleanPath("/a/b/../c"), "/a/c");
  // A rooted path cannot rise above "/", whereas a relative one keeps the ".." it cannot cancel.
  EXPECT_EQ(CleanPath("/.."), "/");
  EXPECT_EQ(CleanPath("a/../.."), "..");
}

TEST(StaticPieces, HTTPDates) {
  EXPECT_EQ(FormatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The same second in the three forms: the current one, the one with a two-digit year, where 94
  // means 1994, and the C asctime form, which pads the day with a space.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    EXPECT_EQ(ParseHTTPDate(form), std::optional<std::time_t>(784111777)) << form;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday").has_value());
}

}  // namespace
}  // namespace zan::minGin
