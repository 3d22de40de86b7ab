#include "service/package/versionString.h"

#include <cstddef>

#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {
constexpr const char* kVersionFile = "/www/version";
constexpr const char* kBiosVersionCmd = "dmidecode -s bios-version";
constexpr const char* kSystemVersionCmd = "dmidecode -s system-version";
constexpr std::string_view kFirmwareReplaced = "5.26";
constexpr std::string_view kThirdWordModel = "E-2224G";
constexpr std::string_view kSecondLastWordModel = "E-22";
constexpr std::string_view kProcessorWord = "Processor";
}  // namespace

std::string VersionWord(std::string_view cpuModel) {
  const auto words = utils::Split(cpuModel, " ");
  const auto count = static_cast<std::ptrdiff_t>(words.size());
  std::ptrdiff_t p = count - 1;
  if (utils::Contains(cpuModel, kThirdWordModel)) {
    p = 2;
  } else if (utils::Contains(cpuModel, kSecondLastWordModel)) {
    p = count - 2;
  }
  // A position the name does not reach falls back to the general rule: the last word.
  if (p < 0 || p >= count) p = count - 1;
  std::string_view word = words[static_cast<std::size_t>(p)];
  if (word != kProcessorWord) return std::string(word);
  std::string joined;
  for (std::size_t i = 0; i < words.size() && i < 3; ++i) {
    if (i > 0) joined += '_';
    joined += words[i];
  }
  return joined;
}

std::string SystemPart(std::string_view versionFile) {
  const auto parts = utils::Split(versionFile, "_");
  return std::string(parts.size() == 2 ? parts[1] : versionFile);
}

std::string VersionString(Env& env) {
  const std::string word = VersionWord(env.CpuModel());
  auto bios = env.Shell(kBiosVersionCmd);
  if (bios.err) return "";
  std::string firmware = std::move(bios.value);
  if (utils::Contains(firmware, kFirmwareReplaced)) {
    firmware = env.Shell(kSystemVersionCmd).value;  // its failure is not checked
  }
  auto content = env.ReadFile(kVersionFile);
  const std::string system = SystemPart(content ? *content : "");
  return word + "_" + utils::TrimSpace(firmware) + "_" + system;
}

}  // namespace zan::service
