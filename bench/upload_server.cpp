// upload_server: the upload path of the daemon alone, for bench/run. One POST route takes the
// multipart part "file" through FormFile and SaveUploadedFile into a target directory, as the
// package upload does, and answers with the envelope; it runs no external program.
//
//   upload_server TARGET_DIR [HOST:PORT]
//
// Prints the bound port on a line of its own once it listens, and serves until its standard
// input ends, so the caller controls its life without signals.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "utils/minGin/minGin.h"

namespace {

constexpr const char* kDefaultAddr = "127.0.0.1:0";
constexpr const char* kRoute = "/upload";
constexpr std::string_view kField = "file";
constexpr const char* kBadName = "upload: the file name must be a plain name";

using zan::minGin::Context;
using zan::minGin::HandlerResult;

// The client names the saved file; only a plain name may reach the file system, so no upload
// lands outside the target directory.
bool PlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

HandlerResult Upload(Context& c, const std::string& target) {
  auto file = c.FormFile(kField);
  if (!file) return {nullptr, file.error()};
  if (!PlainName(file->Filename)) return {nullptr, zan::Error(kBadName)};
  if (auto saved = c.SaveUploadedFile(*file, target + "/" + file->Filename); !saved) {
    return {nullptr, saved.error()};
  }
  return {zan::minGin::Json{{"size", file->Size}}, std::nullopt};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s TARGET_DIR [HOST:PORT]\n", argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const std::string addr = argc == 3 ? argv[2] : kDefaultAddr;

  auto engine = zan::minGin::Engine::New();
  engine->POSTForm(kRoute,
                   zan::minGin::RespWithJson([&target](Context& c) { return Upload(c, target); }));
  auto port = engine->Start(addr);
  if (!port) {
    std::fprintf(stderr, "upload_server: %s\n", port.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", *port);
  std::fflush(stdout);

  for (std::string line; std::getline(std::cin, line);) {
  }
  engine->Stop();
  return 0;
}
