#include "engine.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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
  std::ofstream(p, std::ios::binary) << content;
}

// A loopback port that nothing listens on, so the proxy's upstream refuses at once.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Violated("a free loopback port");
  }
  ::close(fd);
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

  static std::unique_ptr<minGin::Engine> engine = minGin::Engine::New();
  engine->Static((dir / "www").string(), "index.html");
  engine->SetProxy("/restore", "http://127.0.0.1:" + std::to_string(ClosedPort()));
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

void CheckAnswer(std::string_view request, std::string_view answer) {
  ZAN_FUZZ_CHECK(answer.empty() || answer.starts_with("HTTP/1."),
                 std::string(request) + "\n---\n" + std::string(answer));
  // The fuzzer learns these texts from this very comparison; an answer may repeat what it was sent.
  for (const std::string_view secret : {kSecret, kSecretName}) {
    if (request.find(secret) == std::string_view::npos) {
      ZAN_FUZZ_CHECK(answer.find(secret) == std::string_view::npos,
                     std::string(request) + "\n---\n" + std::string(answer));
    }
  }
}

}  // namespace zan::fuzz
