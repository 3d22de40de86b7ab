// The boot-image server's reply, bound the way the refresh binds it. A reply that binds must
// survive being written out and bound again unchanged.
#include <cstdint>
#include <string>

#include "earlyrun/service/bootloaderService.h"
#include "support.h"
#include "utils/json/bind.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  earlyrun::service::FileInfo info;
  if (!zan::json::BindJSON(zan::fuzz::Text(data, size), info)) return 0;
  const std::string written =
      zan::json::Json{{"filename", info.FileName}, {"hash", info.Hash}, {"url", info.Url}}.dump(
          -1, ' ', false, zan::json::Json::error_handler_t::replace);
  earlyrun::service::FileInfo again;
  ZAN_FUZZ_CHECK(zan::json::BindJSON(written, again), written);
  // Text that is not UTF-8 is written with replacement characters, so only valid text compares.
  if (written.find("\xEF\xBF\xBD") == std::string::npos) {
    ZAN_FUZZ_CHECK(
        again.FileName == info.FileName && again.Hash == info.Hash && again.Url == info.Url,
        written);
  }
  return 0;
}
