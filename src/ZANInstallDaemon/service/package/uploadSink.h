// The sinks the upload gives the form for its file parts, each telling what became of its part,
// and the book that finds the upload's own sink again from the one the form reports.
#pragma once

#include <memory>
#include <string_view>
#include <unordered_map>

#include "service/package/uploadFailure.h"
#include "utils/minGin/multipart.h"
#include "utils/utils/mutex.h"

namespace zan::service {

class ChunkWriter;
class MadeSinks;

// Where the upload had a file part go: refused before any of it was written, or a chunk written
// into its place in the part file.
class UploadSink : public minGin::PartSink {
 public:
  ~UploadSink() override;
  // Why the part was refused; none for a chunk on its way.
  virtual const UploadFailure* Refusal() const = 0;
  // The chunk on its way; none for a refused part.
  virtual ChunkWriter* Chunk() = 0;

 private:
  friend class MadeSinks;
  MadeSinks* made_ = nullptr;  // the book that knows it, while it does
};

// A file part that is refused before any of it is written (the core not mounted, a chunk that
// cannot be placed): its bytes are only passed over.
class RefusedPart final : public UploadSink {
 public:
  explicit RefusedPart(UploadFailure failure) : failure_(std::move(failure)) {}
  void Write(std::string_view) override {}
  void Close() override {}
  const UploadFailure* Refusal() const override { return &failure_; }
  ChunkWriter* Chunk() override { return nullptr; }

 private:
  UploadFailure failure_;
};

// The upload's sinks that forms hold, known by the identity of the form's reference to each, so
// that what a form reports back is found as the upload's own without asking its type. A sink
// leaves the book when it goes. Thread-safe; outlives every sink it gave.
class MadeSinks {
 public:
  // `sink`, as the form is to hold it.
  std::shared_ptr<minGin::PartSink> Give(std::shared_ptr<UploadSink> sink) ZAN_EXCLUDES(mu_);
  // The upload's own sink that a form reported as `held`, or nullptr for one it did not give.
  // The caller keeps `held` alive while it uses the answer.
  UploadSink* Find(const void* held) ZAN_EXCLUDES(mu_);

 private:
  friend class UploadSink;
  void forget(const UploadSink& sink) ZAN_EXCLUDES(mu_);
  static const void* identity(const UploadSink& sink) {
    return static_cast<const minGin::PartSink*>(&sink);
  }

  utils::Mutex mu_;
  std::unordered_map<const void*, UploadSink*> made_ ZAN_GUARDED_BY(mu_);
};

}  // namespace zan::service
