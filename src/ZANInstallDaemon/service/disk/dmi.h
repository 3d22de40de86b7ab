// The board's DMI tables as dmidecode prints them, read once at start-up and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "service/machine/env.h"
#include "utils/utils/error.h"

namespace zan::service {

// One DMI structure: the fields dmidecode printed, plus "DMIType", "DMISize" and "DMIName" (the
// title line).
using Record = std::unordered_map<std::string, std::string>;

// The directories searched for dmidecode, in order. The program search path is never used.
inline const std::vector<std::string> kSbinDirs = {"/sbin", "/usr/sbin", "/usr/local/sbin"};

struct DMI {
  // Handle text ("0x0001") to the records parsed under it, in order.
  std::unordered_map<std::string, std::vector<Record>> Data;
  std::string Binary;

  // FindBin, ExecDmidecode, ParseDmidecode; the first error ends it.
  Status Run(Env& env);
  // Adds the records of dmidecode's text to Data.
  Status ParseDmidecode(std::string_view output);
  Result<std::vector<Record>> GenericSearchBy(std::string_view field, std::string_view value) const;
  Result<std::vector<Record>> SearchByName(std::string_view name) const;
};

DMI NewDMI();

// The first "DIR/name" that exists and is not a directory; execute permission is not checked.
Result<std::string> FindBin(Env& env, const std::string& name,
                            const std::vector<std::string>& dirs = kSbinDirs);
// Runs the program without arguments and without a shell; standard output only.
Result<std::string> ExecDmidecode(Env& env, const std::string& path);

// The process-wide object. Empty until InitDMI has run.
const DMI& ProcessDMI();
// Fills the process-wide object once; main() calls it before any other thread exists. A missing
// or failing tool leaves it empty, and the board then counts as unknown.
void InitDMI(Env& env = MachineEnv());

}  // namespace zan::service
