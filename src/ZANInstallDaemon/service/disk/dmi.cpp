#include "service/disk/dmi.h"

#include <re2/re2.h>

#include <cerrno>
#include <mutex>

#include "utils/utils/text.h"

namespace zan::service {

namespace {

constexpr std::string_view kBinary = "dmidecode";
constexpr std::string_view kHandlePattern =
    R"re(^Handle\s+(.+),\s+DMI\s+type\s+(\d+),\s+(\d+)\s+bytes$)re";
constexpr std::string_view kBlockLinePattern = R"re(^\t\t(.+)$)re";
constexpr std::string_view kFieldPattern = R"re(\t(.+):\s+(.+)$)re";
constexpr std::string_view kBlockStartPattern = R"re(\t(.+):$)re";
constexpr std::string_view kNoRecords = "unable to parse 'dmidecode' output";
constexpr std::string_view kEmpty = "DMI data is empty; make sure to .Run() first";
constexpr std::string_view kBlockJoin = "\t\t";

// Byte-wise matching: firmware strings are often not valid UTF-8, and a field must not vanish
// because one of its bytes is not.
RE2::Options Bytes() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  return options;
}

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  RE2 handle{kHandlePattern, Bytes()};
  RE2 blockLine{kBlockLinePattern, Bytes()};
  RE2 field{kFieldPattern, Bytes()};
  RE2 blockStart{kBlockStartPattern, Bytes()};
};

const Patterns& Compiled() {
  static const Patterns patterns;
  return patterns;
}

DMI& Global() {
  static DMI dmi = NewDMI();
  return dmi;
}

}  // namespace

DMI NewDMI() { return DMI{{}, std::string(kBinary)}; }

Result<std::string> FindBin(Env& env, const std::string& name,
                            const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    const std::string candidate = dir + "/" + name;
    // With a trailing slash, only a directory (or a link to one) can be looked up: anything else
    // that exists answers ENOTDIR.
    if (env.StatErrno(candidate) == 0 && env.StatErrno(candidate + "/") == ENOTDIR) {
      return candidate;
    }
  }
  return Fail("Unable to find the '" + name + "' binary");
}

Result<std::string> ExecDmidecode(Env& env, const std::string& path) { return env.Run(path, {}); }

Status DMI::Run(Env& env) {
  auto path = FindBin(env, Binary);
  if (!path) return Fail(path.error());
  auto output = ExecDmidecode(env, *path);
  if (!output) return Fail(output.error());
  return ParseDmidecode(*output);
}

Status DMI::ParseDmidecode(std::string_view output) {
  const Patterns& re = Compiled();
  for (std::string_view chunk : utils::Split(output, "\n\n")) {
    const auto lines = utils::Split(chunk, "\n");
    if (lines.size() < 3) continue;
    std::string handle, type, size;
    if (!RE2::PartialMatch(lines[0], re.handle, &handle, &type, &size)) continue;

    Record record;
    record["DMIType"] = type;
    record["DMISize"] = size;
    record["DMIName"] = std::string(lines[1]);

    std::string blockField;    // empty: no block is open
    bool blockStored = false;  // whether the open block has stored its first line yet
    for (std::size_t i = 2; i < lines.size(); ++i) {
      const std::string_view line = lines[i];
      std::string first, second;
      if (!blockField.empty()) {
        if (RE2::PartialMatch(line, re.blockLine, &first)) {
          std::string& value = record[blockField];
          // The block's first line replaces whatever the key held, as a later field line would.
          if (blockStored) {
            value.append(kBlockJoin).append(first);
          } else {
            value = first;
            blockStored = true;
          }
          continue;
        }
        blockField.clear();
      }
      if (RE2::PartialMatch(line, re.field, &first, &second)) {
        record[first] = second;
      } else if (RE2::PartialMatch(line, re.blockStart, &first)) {
        blockField = first;
        blockStored = false;
      }
    }
    Data[handle].push_back(std::move(record));
  }
  if (Data.empty()) return Fail(std::string(kNoRecords));
  return {};
}

Result<std::vector<Record>> DMI::GenericSearchBy(std::string_view field,
                                                 std::string_view value) const {
  if (Data.empty()) return Fail(std::string(kEmpty));
  std::vector<Record> found;
  const std::string key(field);
  for (const auto& [handle, records] : Data) {
    for (const auto& record : records) {
      const auto it = record.find(key);
      const std::string_view held =
          it == record.end() ? std::string_view() : std::string_view(it->second);
      if (held == value) found.push_back(record);
    }
  }
  return found;
}

Result<std::vector<Record>> DMI::SearchByName(std::string_view name) const {
  return GenericSearchBy("DMIName", name);
}

const DMI& ProcessDMI() { return Global(); }

void InitDMI(Env& env) {
  static std::once_flag once;
  std::call_once(once, [&env] { (void)Global().Run(env); });
}

}  // namespace zan::service
