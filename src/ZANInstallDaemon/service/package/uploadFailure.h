// How a step of the package upload fails, and the refusals more than one of its steps gives.
#pragma once

#include <string>

#include "utils/utils/error.h"

namespace zan::service {

// A failed step: the progress record's message and the error it carries; the answer's message.
// A refusal because of another run or upload leaves the record to that one.
struct UploadFailure {
  std::string message;
  Error error;
  bool recorded = true;
};
using UploadStatus = Result<void, UploadFailure>;

inline constexpr const char* kNoValidPath = "no valid path found";
inline constexpr const char* kUploadRefused =
    "upload refused: an installation or disk preparation is in progress";
inline constexpr const char* kAnotherUpload = "upload refused: another upload is in progress";

// A run holds the disks: the upload would be removed or emptied out by it.
inline UploadFailure BusyRefusal() { return {kUploadRefused, Error(kUploadRefused), false}; }
// Another upload is in progress: it goes on as it was.
inline UploadFailure AnotherUpload() { return {kAnotherUpload, Error(kAnotherUpload), false}; }

}  // namespace zan::service
