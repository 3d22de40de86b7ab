// The package upload (/ZAN/uploadPackage) as a component of the install service: a whole package
// or one chunk of it per request. A whole package arrives streamed into a temporary file beside
// the package (the route's form limits) and becomes the package by rename; a chunk is written by
// the form reader straight into its place in the part file while it arrives. Either way each
// byte is written once and nothing of it passes through more memory than a write buffer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/installModel.h"
#include "service/api/api.h"
#include "service/machine/env.h"
#include "service/package/chunkedUploads.h"
#include "service/package/uploadFailure.h"
#include "service/package/uploadSink.h"
#include "utils/minGin/multipart.h"

namespace zan::service {

// Where the upload keeps what it receives.
struct UploadPlaces {
  std::string dir;      // the core's mount point: the part files and the package
  std::string package;  // the package's name in it
};

class PackageUpload {
 public:
  // `hooks` are what the install side lends it: the install lock and the last installation's
  // outcome; `progress` is the record its steps report to.
  PackageUpload(Env& env, model::ProgressServer& progress, UploadHooks hooks, UploadPlaces places,
                UploadTiming timing = {});

  // Where the route's form reader puts a file part: a chunk straight into its place in the part
  // file, a part refused before any of it is written, or (nullptr) the form.
  minGin::SinkChooser Sinks();
  // Whether an upload may begin as far as its head tells, before any of its body is read:
  // refused while a run holds the disks.
  Status Admitted() const;
  // The request's form once its body is in: the chunk's end or the whole package saved (the
  // last chunk starts the installation); failures go only into the progress record. Refused,
  // with nothing written and the progress record left to the run, while the install lock is
  // held: the refusal is the error.
  Status Receive(const api::UploadForm& form);

 private:
  // The form holds the part: a whole package, or a chunk whose numbers come after it.
  struct Held {};
  using Admission = std::variant<UploadFailure, Held, std::shared_ptr<ChunkWriter>>;
  // What becomes of a file part, from the form's numbers (none: not sent) and the client's file
  // name. While the part is still to come, the completed upload's chunk sent again is answered
  // as before even under a run: it writes nothing.
  Admission admit(const std::string* chunks, const std::string* chunk, std::string_view filename,
                  const std::function<bool()>& clientGone, bool toCome);
  UploadStatus receive(const api::UploadForm& form);
  UploadStatus receiveHeld(const api::UploadForm& form, const api::HeldPart& part);
  // The chunk has arrived whole: counted in, and the record told.
  UploadStatus end(ChunkWriter& w);
  // Why nothing may be written into the core now: no /mnt/core, or nothing mounted on it.
  std::optional<UploadFailure> coreRefusal();

  Env& env_;
  model::ProgressServer& log_;
  const UploadHooks hooks_;
  const UploadPlaces places_;
  ChunkedUploads uploads_;  // thread-safe itself
  MadeSinks made_;          // thread-safe itself
};

}  // namespace zan::service
