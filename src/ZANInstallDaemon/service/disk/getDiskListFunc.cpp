#include "service/disk/getDiskListFunc.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "utils/utils/text.h"
#include "utils/utils/utils.h"

namespace zan::service {

namespace {

using utils::Contains;
using utils::kDevPrefix;
using utils::LastElement;

constexpr std::string_view kSataPort = R"re(ata(\d+)/host\d+/target(\d+):(\d+))re";
constexpr std::string_view kUsb = R"re(usb\d+/(\d+).(\d+))re";
constexpr std::string_view kSasHostPort = R"re(/.*host(\d+)/port-(\d+:\d+)/end_device-\d+:\d+)re";
constexpr std::string_view kSataTableKey = R"re((ata\d+)/host\d+/(target\d+:\d+:\d+))re";
constexpr std::string_view kSasExpander =
    R"re(/.*host\d+/port-\d+:\d+/expander-(\d+):(\d+)/port-\d+:\d+:\d+/end_device-(\d+:\d+:\d+))re";
constexpr std::string_view kNvmeByLetter = R"re(nvme/nvme\d/sdz([a-z]))re";
constexpr std::string_view kNvmeByPciAddress = R"re(/(\d{4}:\d{2}:\d{2}.\d)/nvme/)re";
constexpr std::string_view kNvmeTableKey = R"re(/([^/]+)/nvme/)re";

constexpr std::string_view kSystemInformation = "System Information";
constexpr std::string_view kProductName = "Product Name";
constexpr std::string_view kArmBoardMark = "1296";
constexpr std::string_view kExpander24Table = "Expander24";
constexpr std::string_view kExpanderTable = "Expander";
constexpr std::string_view kPhyFileMiddle = "/sas_device/end_device-";
constexpr std::string_view kPhyFileEnd = "/phy_identifier";
constexpr std::string_view kExpanderFileMiddle = "/sas_expander/expander-";
constexpr std::string_view kExpanderFileEnd = "/product_id";
// The product ids of the two expanders whose bays have tables of their own.
constexpr std::string_view kExpander24ProductId = "KX6060R000";
constexpr std::string_view kExpander12ProductId = "KX3030R000";
// The innermost expander directory of a path and its numbers.
constexpr std::string_view kExpanderDir = R"re(/.*/expander-(\d+:\d+))re";
constexpr std::string_view kNotSupported = "not support current device";
constexpr std::string_view kCmdline = "/proc/cmdline";

constexpr std::string_view kNoSysBlock = "sysblock not exists";
constexpr std::string_view kReadDirError = "read dir error,err:";
constexpr std::string_view kEvalSymlinkError = "eval symlink error,err:";
constexpr std::string_view kReadSlotError = "read slot error,err:";
constexpr std::string_view kReadSizeError = "read disk size error,err:";
constexpr std::string_view kConvertSizeError = "convert disk size error,err:";
constexpr std::string_view kReadSerialError = "read disk serial error,err:";
constexpr std::string_view kModelFile = "device/model";
constexpr std::string_view kSizeFile = "size";
constexpr std::int64_t kSectorBytes = 512;

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  RE2 sataPort{kSataPort};
  RE2 usb{kUsb};
  RE2 sasHostPort{kSasHostPort};
  RE2 sataTableKey{kSataTableKey};
  RE2 sasExpander{kSasExpander};
  RE2 nvmeByLetter{kNvmeByLetter};
  RE2 nvmeByPciAddress{kNvmeByPciAddress};
  RE2 nvmeTableKey{kNvmeTableKey};
  RE2 expanderDir{kExpanderDir};
};

const Patterns& Compiled() {
  static const Patterns patterns;
  return patterns;
}

// The leftmost match: the whole match followed by its groups; absent without a match.
std::optional<std::vector<std::string>> FindSubmatch(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, pieces.data(), n)) return std::nullopt;
  std::vector<std::string> groups;
  groups.reserve(pieces.size());
  for (const auto& piece : pieces) groups.emplace_back(piece.data(), piece.size());
  return groups;
}

// A text that is not a decimal number, the empty text included, counts as 0.
std::int64_t Number(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Bay arithmetic wraps like 64-bit two's-complement instead of overflowing, whatever numbers a
// sysfs path holds.
std::int64_t Wrap(std::uint64_t value) { return static_cast<std::int64_t>(value); }
std::uint64_t U(std::int64_t value) { return static_cast<std::uint64_t>(value); }

std::string Hdd(std::int64_t bay) { return "HDD" + std::to_string(bay); }

// The first line of a sysfs file, trimmed; "" when it cannot be read, which the callers count as
// phy 0 or an unknown expander.
std::string FirstLine(Env& env, const std::string& path) {
  auto content = env.ReadFile(path);
  if (!content) return "";
  return utils::TrimSpace(std::string_view(*content).substr(0, content->find('\n')));
}

// The phy identifier of the end device below a SAS port or expander match.
std::string Phy(Env& env, const std::string& match, const std::string& endDevice) {
  return FirstLine(env, match + std::string(kPhyFileMiddle) + endDevice + std::string(kPhyFileEnd));
}

}  // namespace

int ExpanderSort(Env& env, const std::string& path) {
  const auto m = FindSubmatch(Compiled().expanderDir, path);
  if (!m) return -1;
  const std::string productId = FirstLine(
      env, (*m)[0] + std::string(kExpanderFileMiddle) + (*m)[1] + std::string(kExpanderFileEnd));
  if (productId == kExpander24ProductId) return 24;
  if (productId == kExpander12ProductId) return 12;
  return -1;
}

namespace {

// Names from the board's own table; absent when the table does not decide.
std::optional<std::string> TableName(const std::string& path, const std::string& model,
                                     const std::vector<Block>& rows, bool isArm) {
  const Patterns& re = Compiled();
  std::vector<std::string> candidates;
  if (isNvme(rows, path)) {
    candidates.push_back(GetUsbSortDisk(path));
    if (auto m = FindSubmatch(re.nvmeTableKey, path))
      candidates.insert(candidates.end(), m->begin(), m->end());
  } else if (auto m = FindSubmatch(re.sataTableKey, path)) {
    candidates = std::move(*m);
  }
  if (candidates.size() <= 2) return std::nullopt;
  // The 1296 ARM boards key their rows by the ata element (or the whole NVMe match); every
  // other board by the target element (or the controller's PCI address).
  const std::string& key = isArm && Contains(model, kArmBoardMark) ? candidates[1] : candidates[2];
  const auto [bay, nvme] = getSlot(rows, key, model);
  if (nvme != 0) return "NVMe Disk " + std::to_string(bay);
  return Hdd(bay);
}

Result<std::string> PatternName(Env& env, const std::string& path, const BayFacts& facts) {
  const Patterns& re = Compiled();
  if (auto m = FindSubmatch(re.sataPort, path)) return Hdd(Number((*m)[1]));
  if (auto m = FindSubmatch(re.sasHostPort, path)) {
    const std::int64_t h = Wrap(U(Number((*m)[1])) + 1);
    const std::int64_t p = Number(Phy(env, (*m)[0], (*m)[2]));
    const std::int64_t bay = p <= 3 ? Wrap(8 * U(h) + 4 - U(p)) : Wrap(8 * U(h) + 12 - U(p));
    return Hdd(bay);
  }
  if (FindSubmatch(re.usb, path)) return "USB " + GetUsbSortDisk(path);
  if (auto m = FindSubmatch(re.sasExpander, path)) {
    const std::int64_t e = Wrap(2 * U(Number((*m)[1])) + U(Number((*m)[2])) + 1);
    const std::string phy = Phy(env, (*m)[0], (*m)[3]);
    const std::string table(ExpanderSort(env, (*m)[0]) == 24 ? kExpander24Table : kExpanderTable);
    auto rows = getBlocks(facts.dbPath, table);
    if (!rows) return Fail(rows.error());
    const auto [bay, nvme] = getSlot(*rows, phy, table);
    (void)nvme;
    return "E" + std::to_string(e) + "-" + Hdd(bay);
  }
  if (FindSubmatch(re.nvmeByPciAddress, path) || FindSubmatch(re.nvmeByLetter, path)) {
    return "NVMe " + GetUsbSortDisk(path);
  }
  return Fail(std::string(kNotSupported));
}

// sectors x 512 as decimal text; a size that does not fit in 64 bits is refused rather than
// wrapped.
Result<std::string> ParseSize(std::string_view raw) {
  const std::string text = utils::TrimSpace(raw);
  const char* last = text.data() + text.size();
  std::int64_t sectors = 0;
  const auto [end, ec] = std::from_chars(text.data(), last, sectors);
  if (end != last || ec == std::errc::invalid_argument)
    return Fail("parsing \"" + text + "\": invalid syntax");
  std::int64_t bytes = 0;
  if (ec == std::errc::result_out_of_range ||
      __builtin_mul_overflow(sectors, kSectorBytes, &bytes)) {
    return Fail("parsing \"" + text + "\": value out of range");
  }
  return std::to_string(bytes);
}

}  // namespace

BayFacts BayFacts::System(Env& env) {
  const auto cmdline = env.ReadFile(std::string(kCmdline));
  return BayFacts{std::string(kBlockDB), &ProcessDMI(), cmdline && utils::IsArmCmdline(*cmdline)};
}

std::unordered_map<std::string, std::string> GetSystemInfo(bool parse, const DMI& dmi) {
  auto records = dmi.SearchByName(kSystemInformation);
  if (!records || records->empty()) return {};
  auto info = records->front();
  const auto it = info.find(std::string(kProductName));
  if (it != info.end()) {
    std::string& name = it->second;
    if (Contains(name, "40WQXN5")) {
      name = "RKD-P5505";
    } else if (Contains(name, "40WQXN3")) {
      name = "RKD-P3305";
    } else if (!Contains(name, "-")) {
      name.clear();
    } else if (parse) {
      name = utils::ParseModel(name, 1);
    }
  }
  return info;
}

std::string GetModel(const DMI& dmi) {
  const auto info = GetSystemInfo(true, dmi);
  const auto it = info.find(std::string(kProductName));
  return it == info.end() ? std::string() : it->second;
}

bool InSlice(const std::vector<Block>& rows, std::string_view path) {
  const bool pathIsNvme = Contains(path, "nvme");
  return std::any_of(rows.begin(), rows.end(), [&](const Block& row) {
    return Contains(path, row.Key) && (row.Nvme == 1) == pathIsNvme;
  });
}

bool isNvme(const std::vector<Block>& rows, std::string_view path) {
  if (!Contains(path, "/nvme/")) return false;
  const auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Block& row) { return Contains(path, row.Key); });
  return it != rows.end() && it->Nvme == 1;
}

std::pair<std::int64_t, std::int64_t> getSlot(const std::vector<Block>& rows, std::string_view key,
                                              std::string_view model) {
  for (const auto& row : rows) {
    if (row.Key == key && row.Model == model) return {row.Value, row.Nvme};
  }
  return {0, 0};
}

std::string GetUsbSortDisk(std::string_view path) {
  return "Disk_" + std::string(LastElement(path));
}

Result<std::string> ReadSlot(Env& env, const std::string& path, const BayFacts& facts) {
  const std::string model = facts.dmi ? GetModel(*facts.dmi) : std::string();
  auto rows = getBlocks(facts.dbPath, model);
  if (!model.empty() && rows && !rows->empty() && InSlice(*rows, path)) {
    if (auto name = TableName(path, model, *rows, facts.isArm)) return *name;
  }
  return PatternName(env, path, facts);
}

bool FilterDisk(Env& env, const std::string& path, const std::string& sysBlock) {
  const std::string modelFile =
      sysBlock + "/" + std::string(LastElement(path)) + "/" + std::string(kModelFile);
  if (!env.Exists(modelFile)) return true;
  auto content = env.ReadFile(modelFile);
  if (!content) return true;
  return Contains(*content, "ASMT109x");
}

Outcome<std::vector<model::DiskStatus>> ListDisks(Env& env, const BayFacts& facts,
                                                  const std::string& sysBlock) {
  Outcome<std::vector<model::DiskStatus>> out;
  auto& disks = out.value;
  auto fail = [&out](std::string_view prefix, const Error& cause) {
    out.err = cause.WithPrefix(prefix);
    return std::move(out);
  };
  if (!env.Exists(sysBlock)) {
    out.err = Error(std::string(kNoSysBlock));
    return out;
  }
  auto names = env.ReadDir(sysBlock);
  if (!names) return fail(kReadDirError, names.error());

  for (const auto& name : *names) {
    if (!Contains(name, "sd")) continue;
    const std::string entry = sysBlock + "/" + name;
    auto target = env.ReadLink(entry);
    if (!target) continue;
    if (Contains(*target, "usb") || Contains(*target, "session")) continue;
    const std::string devPath = std::string(kDevPrefix) + name;
    if (FilterDisk(env, devPath, sysBlock)) continue;

    model::DiskStatus disk;
    disk.Path = devPath;
    auto resolved = env.Resolve(entry);
    if (!resolved) return fail(kEvalSymlinkError, resolved.error());
    auto slot = ReadSlot(env, *resolved, facts);
    if (!slot) return fail(kReadSlotError, slot.error());
    disk.Name = *slot;
    auto size = env.ReadFile(entry + "/" + std::string(kSizeFile));
    if (!size) return fail(kReadSizeError, size.error());
    auto capacity = ParseSize(*size);
    if (!capacity) return fail(kConvertSizeError, capacity.error());
    disk.Capacity = *capacity;
    auto serial = env.ReadFile(entry + "/" + std::string(kModelFile));
    if (!serial) return fail(kReadSerialError, serial.error());
    disk.Serial = utils::TrimSpace(*serial);
    disks.push_back(std::move(disk));
  }
  return out;
}

Outcome<std::vector<model::DiskStatus>> ListDisks(Env& env) {
  return ListDisks(env, BayFacts::System(env));
}

Result<std::vector<model::DiskStatus>> GetDiskList(Env& env, const BayFacts& facts,
                                                   const std::string& sysBlock) {
  auto listed = ListDisks(env, facts, sysBlock);
  if (listed.err) return Fail(std::move(*listed.err));
  return std::move(listed.value);
}

Result<std::vector<model::DiskStatus>> GetDiskList(Env& env) {
  return GetDiskList(env, BayFacts::System(env));
}

}  // namespace zan::service
