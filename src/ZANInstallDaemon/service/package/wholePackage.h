// A package uploaded whole, made the package file.
#pragma once

#include <string>

#include "service/api/api.h"
#include "service/machine/env.h"
#include "service/package/uploadFailure.h"

namespace zan::service {

// The target removed, then the uploaded file made the target (renamed when it lies on the
// target's file system, copied otherwise), with the mode a file created with 0666 gets; the
// target is opened without following a link. On failure the target is removed again; the failure
// says "no valid path found" with the save error.
UploadStatus SaveWholePackage(Env& env, const api::HeldPart& file, const std::string& target);

}  // namespace zan::service
