// The readers of smartctl's JSON (SATA attribute table, NVMe health log) and the verdicts drawn
// from them; the verdict is always one of the four statuses.
#include "service/disk/smart.h"

#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zan::service;
  const std::string_view json = zan::fuzz::Text(data, size);
  if (const auto sata = ParseSmartData(json)) {
    const SataJudgement j = JudgeSataHealth(sata->Table);
    ZAN_FUZZ_CHECK(j.status == kHealthy || j.status == kWarning || j.status == kDamaged, j.trace);
  }
  if (const auto nvme = ParseNvmeSmart(json)) {
    const std::int8_t s = CheckNvmeHealth(nvme->CriticalWarning, nvme->PercentageUsed);
    ZAN_FUZZ_CHECK(s == kHealthy || s == kWarning || s == kDamaged, std::to_string(s));
  }
  for (const char* type : {"sata", "nvme"}) {
    const std::int8_t s = JudgeOutput(MachineEnv(), "/dev/sda", type, json);
    ZAN_FUZZ_CHECK(s >= kHealthy && s <= kDamaged, std::to_string(s));
  }
  return 0;
}
