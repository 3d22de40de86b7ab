#include "service/disk/smart.h"

#include <cerrno>
#include <chrono>
#include <limits>

#include "utils/json/json.h"
#include "utils/syslog/logger.h"
#include "utils/utils/text.h"

namespace zan::service {

namespace {

using json::Json;
using utils::Contains;

constexpr std::string_view kSata = "sata";
constexpr std::string_view kNvme = "nvme";
constexpr std::string_view kSmartctl = "smartctl";
constexpr std::chrono::milliseconds kSmartctlLimit{2000};
constexpr std::int64_t kConsideredIds[] = {5, 187, 197, 198};

bool Considered(std::int64_t id) {
  for (const auto considered : kConsideredIds) {
    if (id == considered) return true;
  }
  return false;
}

std::string WrongType(const std::string& where, const Json& value, std::string_view expected) {
  return "cannot read " + where + ": " + value.type_name() + " where " + std::string(expected) +
         " is expected";
}

Result<Json> ParseJson(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
}

// An absent or null member leaves the value at 0, as does a null container.
Status ReadInt(const Json& object, const char* key, const std::string& where, std::int64_t& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  const std::string at = where + "." + key;
  if (!it->is_number_integer()) return Fail(WrongType(at, *it, "an integer"));
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() >
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Fail("cannot read " + at + ": " + it->dump() + " is out of range");
  }
  out = it->get<std::int64_t>();
  return {};
}

// The member as an object: absent or null gives nullptr, another type an error.
Result<const Json*> ReadObject(const Json& object, const char* key, const std::string& where) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return Fail(WrongType(where + "." + key, *it, "an object"));
  return &*it;
}

// The top-level member `key` of the output as an object: nullptr when the output is null or has
// no such member (or a null one), an error when either is of another type or the text no JSON.
Result<const Json*> Section(std::string_view text, const char* key, Json& holder) {
  auto parsed = ParseJson(text);
  if (!parsed) return Fail(parsed.error());
  holder = std::move(*parsed);
  if (holder.is_null()) return nullptr;
  if (!holder.is_object()) return Fail(WrongType("the output", holder, "an object"));
  return ReadObject(holder, key, "");
}

Result<SmartAttribute> ReadAttribute(const Json& item, const std::string& where) {
  SmartAttribute attr;
  if (item.is_null()) return attr;
  if (!item.is_object()) return Fail(WrongType(where, item, "an object"));
  const std::pair<const char*, std::int64_t*> fields[] = {
      {"id", &attr.ID}, {"value", &attr.Value}, {"thresh", &attr.Thresh}};
  for (const auto& [key, field] : fields) {
    if (auto read = ReadInt(item, key, where, *field); !read) return Fail(read.error());
  }
  auto raw = ReadObject(item, "raw", where);
  if (!raw) return Fail(raw.error());
  if (*raw) {
    if (auto read = ReadInt(**raw, "value", where + ".raw", attr.Raw.Value); !read)
      return Fail(read.error());
  }
  return attr;
}

// The attribute list as the trace shows it: "[", the attributes apart by one blank, each as
// {ID:<id> Value:<value> Thresh:<thresh> Raw:{Value:<raw value>}} in decimal, then "]".
std::string FormatTable(const std::vector<SmartAttribute>& table) {
  std::string text = "[";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& a = table[i];
    if (i > 0) text += ' ';
    text += "{ID:" + std::to_string(a.ID) + " Value:" + std::to_string(a.Value) +
            " Thresh:" + std::to_string(a.Thresh) + " Raw:{Value:" + std::to_string(a.Raw.Value) +
            "}}";
  }
  return text + "]";
}

}  // namespace

Result<SmartData> ParseSmartData(std::string_view json) {
  Json holder;
  auto attributes = Section(json, "ata_smart_attributes", holder);
  if (!attributes) return Fail(attributes.error());
  SmartData data;
  if (!*attributes) return data;
  const auto table = (*attributes)->find("table");
  if (table == (*attributes)->end() || table->is_null()) return data;
  const std::string where = ".ata_smart_attributes.table";
  if (!table->is_array()) return Fail(WrongType(where, *table, "an array"));
  for (std::size_t i = 0; i < table->size(); ++i) {
    auto attr = ReadAttribute((*table)[i], where + "[" + std::to_string(i) + "]");
    if (!attr) return Fail(attr.error());
    data.Table.push_back(*attr);
  }
  return data;
}

Result<NvmeSmart> ParseNvmeSmart(std::string_view json) {
  Json holder;
  auto log = Section(json, "nvme_smart_health_information_log", holder);
  if (!log) return Fail(log.error());
  NvmeSmart smart;
  if (!*log) return smart;
  const std::string where = ".nvme_smart_health_information_log";
  if (auto read = ReadInt(**log, "critical_warning", where, smart.CriticalWarning); !read)
    return Fail(read.error());
  if (auto read = ReadInt(**log, "percentage_used", where, smart.PercentageUsed); !read)
    return Fail(read.error());
  return smart;
}

SataJudgement JudgeSataHealth(const std::vector<SmartAttribute>& table) {
  SataJudgement j;
  j.trace = "=== SATA Health Check ===\nATA Smart Attributes Table: " + FormatTable(table) + "\n";
  for (const auto& a : table) {
    if (!Considered(a.ID)) continue;
    j.trace += "ATTR ID=" + std::to_string(a.ID) + ", Value=" + std::to_string(a.Value) +
               ", Raw.Value=" + std::to_string(a.Raw.Value) + "\n";
    if (a.Value <= a.Thresh) {
      j.status = kDamaged;
      return j;
    }
  }
  for (const auto& a : table) {
    if (Considered(a.ID) && a.Raw.Value > 0) {
      j.trace += "=> RETURN 2 (warning) by ID=" + std::to_string(a.ID) + ", because Raw.Value(" +
                 std::to_string(a.Raw.Value) + ") > 0\n";
      j.status = kWarning;
      return j;
    }
  }
  j.trace += "=> RETURN 1 (healthy)\n";
  j.status = kHealthy;
  return j;
}

std::int8_t CheckSataHealth(Env& env, const std::vector<SmartAttribute>& table) {
  const SataJudgement j = JudgeSataHealth(table);
  // One line of output for the whole trace (its last line end is the line's own), so that the
  // traces of checks running at once do not interleave.
  std::string_view trace = j.trace;
  if (trace.ends_with('\n')) trace.remove_suffix(1);
  env.Print(std::string(trace));
  return j.status;
}

std::int8_t CheckNvmeHealth(std::int64_t criticalWarning, std::int64_t percentageUsed) {
  // Whole values, not bit masks: 24 carries bit 8 and bit 16 and still only warns.
  if ((criticalWarning == 8 || criticalWarning == 16) && percentageUsed > 100) return kDamaged;
  if (criticalWarning == 0 && percentageUsed < 95) return kHealthy;
  return kWarning;
}

Result<std::string> GetDiskType(Env& env, const std::string& device, const std::string& sysBlock) {
  const std::string link = sysBlock + "/" + std::string(utils::LastElement(device)) + "/device";
  if (!utils::SafeForSystem(link))
    return Fail(Error::FromErrno("readlink", utils::ShowNul(link), EINVAL));
  auto target = env.ReadLink(link);
  if (!target) return Fail(target.error());
  return std::string(Contains(*target, kNvme) ? kNvme : kSata);
}

std::vector<std::string> SmartctlArgv(const std::string& device, const std::string& type) {
  if (type == kNvme) return {std::string(kSmartctl), "-d", "nvme", "-a", "-j", device};
  return {std::string(kSmartctl), "-j", "-a", device};
}

Result<std::string> SmartctlOutcome(const Result<utils::ProcessRun>& run,
                                    const std::string& device) {
  if (!run) return Fail(run.error());
  if (run->timedOut) return Fail("smartctl timeout for device " + device);
  // smartctl's exit status is a bit mask of findings; with output, the output is judged instead.
  if (!run->ok() && run->out.empty()) return Fail(run->failure(true));
  return run->out;
}

std::string SmartctlFailureLine(const std::string& device, const Error& err) {
  if (const auto* exit = std::get_if<ExitDetail>(&err.detail())) {
    const std::string text = exit->stderrText.value_or("");
    if (exit->code == 2 || Contains(text, "No such device") ||
        Contains(text, "cannot open device") || Contains(text, "Permission denied")) {
      return "smartctl cannot access " + device + ", code=" + std::to_string(exit->code) +
             ", stderr=" + text;
    }
  }
  if (Contains(err.message(), "timeout")) return "smartctl timeout for " + device;
  return "smartctl error for " + device + ": " + err.message();
}

Result<std::string> RunSmartctl(Env& env, const std::string& device, const std::string& type) {
  utils::ProcessOptions options;
  options.timeout = kSmartctlLimit;
  options.mergeOutput = true;
  return SmartctlOutcome(env.RunProcess(SmartctlArgv(device, type), options), device);
}

std::int8_t JudgeOutput(Env& env, const std::string& device, const std::string& type,
                        std::string_view output) {
  if (type == kSata) {
    auto data = ParseSmartData(output);
    if (!data) {
      log::Error("parse SATA smart data failed for " + device + ": " + data.error().message());
      return kUncheckable;
    }
    return CheckSataHealth(env, data->Table);
  }
  auto smart = ParseNvmeSmart(output);
  if (!smart) {
    log::Error("parse NVMe smart data failed for " + device + ": " + smart.error().message());
    return kUncheckable;
  }
  return CheckNvmeHealth(smart->CriticalWarning, smart->PercentageUsed);
}

model::DiskCheckResult DiskHealth(Env& env, const std::string& device) {
  auto type = [&]() -> Result<std::string> {
    if (auto valid = CheckDevicePath(device); !valid) return Fail(valid.error());
    return GetDiskType(env, device);
  }();
  if (!type) {
    log::Error("GetDiskType failed for " + utils::ShowNul(device) + ": " + type.error().message());
    return model::DiskCheckResult{device, "", kUncheckable};
  }
  auto output = RunSmartctl(env, device, *type);
  if (!output) {
    log::Error(SmartctlFailureLine(device, output.error()));
    return model::DiskCheckResult{device, *type, kUncheckable};
  }
  return model::DiskCheckResult{device, *type, JudgeOutput(env, device, *type, *output)};
}

}  // namespace zan::service
