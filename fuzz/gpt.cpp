// The GPT reader on a disk image held in memory: the input is the disk's first bytes.
#include "service/disk/gpt.h"

#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& disk = zan::fuzz::MemFile(zan::fuzz::Text(data, size));
  const auto entries = zan::service::getGPTPartitionEntries(zan::service::MachineEnv(), disk);
  if (entries) {
    // Everything it returns was read from the image, so it cannot hold more than the image.
    ZAN_FUZZ_CHECK(entries->size() * 128 <= size, std::to_string(entries->size()));
    for (const auto& e : *entries) ZAN_FUZZ_CHECK(e.Name.size() == 72, e.Name);
  }
  const std::int64_t core = zan::service::detectExistingCoreSize(zan::service::MachineEnv(), disk);
  ZAN_FUZZ_CHECK(
      core == 0 || core == zan::service::kCoreSize8G || core == zan::service::kCoreSize32G,
      std::to_string(core));
  ZAN_FUZZ_CHECK(core == 0 || (entries && entries->size() >= 2), std::to_string(core));
  return 0;
}
