// One disk's SMART health, condensed from smartctl's JSON into healthy, warning, damaged or
// cannot be checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "model/installModel.h"
#include "service/disk/getDiskListFunc.h"
#include "service/machine/env.h"
#include "utils/utils/device.h"
#include "utils/utils/error.h"
#include "utils/utils/process.h"

namespace zan::service {

inline constexpr std::int8_t kHealthy = 1;
inline constexpr std::int8_t kWarning = 2;
inline constexpr std::int8_t kUncheckable = 3;
inline constexpr std::int8_t kDamaged = 4;

struct SmartRaw {
  std::int64_t Value = 0;
};
struct SmartAttribute {
  std::int64_t ID = 0;
  std::int64_t Value = 0;
  std::int64_t Thresh = 0;
  SmartRaw Raw;
};
// "ata_smart_attributes" -> "table" of smartctl's output.
struct SmartData {
  std::vector<SmartAttribute> Table;
};
// "nvme_smart_health_information_log" of smartctl's output.
struct NvmeSmart {
  std::int64_t CriticalWarning = 0;
  std::int64_t PercentageUsed = 0;
};

// Absent keys (and null) leave 0, an absent table is empty; a value of another type is an error.
Result<SmartData> ParseSmartData(std::string_view json);
Result<NvmeSmart> ParseNvmeSmart(std::string_view json);

// The health verdict with the trace that explains it.
struct SataJudgement {
  std::int8_t status = kHealthy;
  std::string trace;
};
SataJudgement JudgeSataHealth(const std::vector<SmartAttribute>& table);
// JudgeSataHealth, with its trace written to standard output.
std::int8_t CheckSataHealth(Env& env, const std::vector<SmartAttribute>& table);
std::int8_t CheckNvmeHealth(std::int64_t criticalWarning, std::int64_t percentageUsed);

using utils::CheckDevicePath;
// "nvme" when the disk's sysfs device link runs through nvme, else "sata".
Result<std::string> GetDiskType(Env& env, const std::string& device,
                                const std::string& sysBlock = std::string(kSysBlock));

std::vector<std::string> SmartctlArgv(const std::string& device, const std::string& type);
// What a smartctl run amounts to: its output, or the failure that allows no judgement.
Result<std::string> SmartctlOutcome(const Result<utils::ProcessRun>& run,
                                    const std::string& device);
// The error-level log line for a failed smartctl run.
std::string SmartctlFailureLine(const std::string& device, const Error& err);
// smartctl on the program search path; at 2 seconds it is killed and the check answers, even
// when the tool, stuck in the kernel on a failing disk, has not ended yet.
Result<std::string> RunSmartctl(Env& env, const std::string& device, const std::string& type);

// The verdict for smartctl's output, logging why when it cannot be judged.
std::int8_t JudgeOutput(Env& env, const std::string& device, const std::string& type,
                        std::string_view output);

// Never fails: every problem answers status 3 and logs one line.
model::DiskCheckResult DiskHealth(Env& env, const std::string& device);

}  // namespace zan::service
