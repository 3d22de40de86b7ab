// The records that several subsystems share: the progress record behind ProgressServer, the disk
// records exchanged with the web pages, and one GPT partition entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json/json.h"
#include "utils/utils/error.h"
#include "utils/utils/mutex.h"

namespace zan::model {

using json::Json;

// The auto-install marker: written by /bootImage/setAuto, read by the install service and by
// start-up. Its presence alone is the flag.
inline constexpr std::string_view kAutoInstallMarker = "/www/autoInstall";

// Status 0 to 6 for the phases, -1, -2, -3 and -5 for failures; Percent 0 to 100; Message the
// failure's text; Error its detail for the "error" object.
struct Progress {
  std::int8_t Status = 0;
  std::int64_t Percent = 0;
  std::string Message;
  std::optional<zan::Error> Error;
};

// The "error" object: never the text; {} for the daemon's own errors, {"Stderr": base64|null} for
// a failed program, {"Op","Path","Err"} for a failed file operation; null when absent.
Json ErrorJson(const std::optional<zan::Error>& error);
void to_json(Json& j, const Progress& p);

// The shared progress record the web pages poll. No operation fails; each is atomic with respect
// to the others.
class ProgressServer {
 public:
  virtual ~ProgressServer() = default;
  // A consistent copy of the whole record.
  virtual Progress Get() const = 0;
  // Sets status, message and error (which may be absent) together; the percent stays.
  virtual void SetError(std::int8_t status, std::string message, std::optional<zan::Error> err) = 0;
  // Sets the percent and clears the error object; status and message stay.
  virtual void SetPercent(std::int64_t percent) = 0;
  // Sets the status only; message, error and percent stay.
  virtual void SetStatus(std::int8_t status) = 0;
};

// The one progress record of the process. Each operation is atomic with respect to the others.
class ProgressRecord final : public ProgressServer {
 public:
  Progress Get() const override;
  void SetError(std::int8_t status, std::string message, std::optional<zan::Error> err) override;
  void SetPercent(std::int64_t percent) override;
  void SetStatus(std::int8_t status) override;

 private:
  mutable utils::Mutex mu_;  // guards record_
  Progress record_ ZAN_GUARDED_BY(mu_);
};

struct DiskStatus {
  std::string Name;
  std::string Serial;
  std::string Capacity;
  std::string Path;
  std::int8_t NeedPartition = 0;
  std::int64_t DetectedCoreSize = 0;
  std::int8_t Status = 0;
};

struct DiskStatusList {
  // Absent serialises as "diskList": null, not as an empty array.
  std::optional<std::vector<DiskStatus>> DiskList;
};

struct GPTPartitionEntry {
  std::uint64_t StartSector = 0;
  std::uint64_t EndSector = 0;
  std::uint64_t Size = 0;  // the entry's attribute flags, as stored
  std::string Name;        // the 72 raw UTF-16LE name bytes
};

// The JSON keys of a record, in member order. One description serves writing and the lenient
// reading of request bodies.
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, DiskStatus>
void VisitFields(V&& v, D& d) {
  v("name", d.Name);
  v("serial", d.Serial);
  v("capacity", d.Capacity);
  v("path", d.Path);
  v("needPartition", d.NeedPartition);
  v("detectedCoreSize", d.DetectedCoreSize);
  v("status", d.Status);
}

template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, DiskStatusList>
void VisitFields(V&& v, D& d) { v("diskList", d.DiskList); }

void to_json(Json& j, const DiskStatus& d);
void to_json(Json& j, const DiskStatusList& d);

}  // namespace zan::model

namespace zan::model {

// One disk's SMART verdict: 1 healthy, 2 warning, 3 cannot be checked, 4 damaged.
struct DiskCheckResult {
  std::string Device;
  std::string Type;  // "sata", "nvme", or "" when the type could not be found
  std::int8_t Status = 0;
};
void to_json(Json& j, const DiskCheckResult& r);

}  // namespace zan::model
