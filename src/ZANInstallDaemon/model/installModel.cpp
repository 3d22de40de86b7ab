/*
 * Turns progress and disk records into JSON and guards the shared progress record. The setters and
 * Get take the same mutex, so a reader receives a whole copy and can serialize it without the
 * lock. Disk records go through VisitFields, which hands their fields to Writer.
 */
#include "installModel.h"

#include <type_traits>
#include <variant>

#include "utils/utils/encoding.h"

namespace zan::model {

// The type held in the detail variant picks the shape; no error gives null, and a type without its
// own branch gives {}.
Json ErrorJson(const std::optional<zan::Error>& error) {
  if (!error) return nullptr;
  return std::visit(
      [](const auto& d) -> Json {
        using D = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<D, ExitDetail>) {
          Json j = Json::object();
          // Absent stderr stays null; captured text is base64, so "abc" becomes "YWJj".
          if (d.stderrText) {
            j["Stderr"] = utils::EncodeBase64(*d.stderrText);
          } else {
            j["Stderr"] = nullptr;
          }
          return j;
        } else if constexpr (std::is_same_v<D, PathDetail>) {
          Json j = Json::object();
          j["Op"] = d.op;
          j["Path"] = d.path;
          j["Err"] = d.err;
          return j;
        } else if constexpr (std::is_same_v<D, TrustDetail>) {
          Json j = Json::object();
          j["Cause"] = d.cause;
          return j;
        } else {
          return Json::object();
        }
      },
      error->detail());
}

void to_json(Json& j, const Progress& p) {
  j = Json::object();
  j["status"] = p.Status;
  j["percent"] = p.Percent;
  j["message"] = p.Message;
  j["error"] = ErrorJson(p.Error);
}

Progress ProgressRecord::Get() const {
  utils::MutexLock lock(mu_);
  return record_;
}

// Changes three fields under one lock, so no reader sees the new status with the old error;
// Percent keeps its value.
void ProgressRecord::SetError(std::int8_t status, std::string message,
                              std::optional<zan::Error> err) {
  utils::MutexLock lock(mu_);
  record_.Status = status;
  record_.Message = std::move(message);
  record_.Error = std::move(err);
}

void ProgressRecord::SetPercent(std::int64_t percent) {
  utils::MutexLock lock(mu_);
  record_.Percent = percent;
  // New progress drops an earlier error, while Status and Message stay.
  record_.Error.reset();
}

void ProgressRecord::SetStatus(std::int8_t status) {
  utils::MutexLock lock(mu_);
  record_.Status = status;
}

namespace {
struct Writer {
  // A reference, so a temporary Writer still fills the caller's object.
  Json& j;
  template <class T>
  void operator()(const char* key, const T& value) {
    // An absent list becomes null, a present but empty one [].
    if constexpr (std::is_same_v<T, std::optional<std::vector<DiskStatus>>>) {
      if (value) {
        j[key] = *value;
      } else {
        j[key] = nullptr;
      }
    } else {
      j[key] = value;
    }
  }
};
}  // namespace

void to_json(Json& j, const DiskStatus& d) {
  j = Json::object();
  VisitFields(Writer{j}, d);
}

void to_json(Json& j, const DiskStatusList& d) {
  j = Json::object();
  VisitFields(Writer{j}, d);
}

}  // namespace zan::model

namespace zan::model {

void to_json(Json& j, const DiskCheckResult& r) {
  j = Json::object();
  j["device"] = r.Device;
  j["type"] = r.Type;
  j["status"] = r.Status;
}

}  // namespace zan::model
