#include "service/package/upload.h"

#include <utility>

#include "model/progressCodes.h"
#include "service/package/uploadForm.h"
#include "service/package/wholePackage.h"

namespace zan::service {

namespace {

constexpr const char* kFileParseError = "file parse error";
constexpr const char* kCoreNotMounted =
    "no core array mounted on /mnt/core: prepare the disks first";

// The field's text when the form has it.
const std::string* Field(const minGin::Values& fields, std::string_view name) {
  return minGin::FirstValue(fields, name);
}

}  // namespace

PackageUpload::PackageUpload(Env& env, model::ProgressServer& progress, UploadHooks hooks,
                             UploadPlaces places, UploadTiming timing)
    : env_(env),
      log_(progress),
      hooks_(hooks),
      places_(std::move(places)),
      uploads_(env, places_.dir, places_.package, timing, std::move(hooks)) {}

std::optional<UploadFailure> PackageUpload::coreRefusal() {
  if (!env_.Exists(places_.dir)) return UploadFailure{kNoValidPath, Error(kNoValidPath)};
  // Unmounted, /mnt/core is a directory of the installer's RAM root: what is written there
  // fills the RAM and is hidden by the mount the disk preparation makes.
  if (!env_.IsMountPoint(places_.dir)) {
    return UploadFailure{kCoreNotMounted, Error(kCoreNotMounted)};
  }
  return std::nullopt;
}

PackageUpload::Admission PackageUpload::admit(const std::string* chunks, const std::string* chunk,
                                              std::string_view filename,
                                              const std::function<bool()>& clientGone,
                                              bool toCome) {
  // While a run holds the disks, an upload would be deleted by the installation's removal of
  // the package, or emptied out of /mnt/core by a download or a disk preparation: refused
  // before any of it is written.
  if (hooks_.busy()) {
    auto name = PartFileName(filename);
    const bool resend = toCome && chunks != nullptr && chunk != nullptr && name &&
                        uploads_.IsResend(*name, FormNumber(*chunk), FormNumber(*chunks));
    if (!resend) return BusyRefusal();
  }
  if (auto refused = coreRefusal()) return std::move(*refused);
  // A whole package is held as usual and renamed into place; so is a chunk whose numbers come
  // after it, then copied into its place.
  if (chunks == nullptr || chunk == nullptr || FormNumber(*chunks) == 0) {
    // Known to be a whole package: not taken in beside an upload in progress.
    if (chunks != nullptr && FormNumber(*chunks) == 0 && uploads_.InProgress()) {
      return AnotherUpload();
    }
    return Held{};
  }
  auto name = PartFileName(filename);
  if (!name) return UploadFailure{kFileParseError, name.error()};
  auto w = uploads_.Begin(*name, FormNumber(*chunk), FormNumber(*chunks), clientGone);
  if (!w) return std::move(w.error());
  return std::move(*w);
}

minGin::SinkChooser PackageUpload::Sinks() {
  return [this](const minGin::Values& fields, const std::string& key, const std::string& filename,
                const std::function<bool()>& clientGone) -> std::shared_ptr<minGin::PartSink> {
    if (key != api::kUploadFileField) return nullptr;
    Admission a = admit(Field(fields, api::kUploadChunksField),
                        Field(fields, api::kUploadChunkField), filename, clientGone, true);
    if (auto* refused = std::get_if<UploadFailure>(&a)) {
      return made_.Give(std::make_shared<RefusedPart>(std::move(*refused)));
    }
    if (auto* w = std::get_if<std::shared_ptr<ChunkWriter>>(&a)) return made_.Give(std::move(*w));
    return nullptr;
  };
}

Status PackageUpload::Admitted() const {
  if (hooks_.busy()) return Fail(kUploadRefused);
  return {};
}

Status PackageUpload::Receive(const api::UploadForm& form) {
  auto received = receive(form);
  if (received) return {};
  const UploadFailure& f = received.error();
  if (f.recorded) log_.SetError(model::status::kObtainFailed, f.message, f.error);
  return Fail(f.message);
}

UploadStatus PackageUpload::receive(const api::UploadForm& form) {
  if (const auto* failed = std::get_if<Error>(&form.file)) {
    // A form that failed while a run holds the disks is refused as any upload then is.
    if (hooks_.busy()) return Fail(BusyRefusal());
    log_.SetStatus(model::status::kObtainingPackage);
    return Fail(UploadFailure{kFileParseError, *failed});
  }
  if (const auto* held = std::get_if<std::shared_ptr<const api::HeldPart>>(&form.file)) {
    return receiveHeld(form, **held);
  }
  // The part went where admit() sent it, and its sink says what that was.
  const api::PlacedPart& placed = std::get<api::PlacedPart>(form.file);
  UploadSink* sink = made_.Find(placed.sink.get());
  if (sink == nullptr) {
    return Fail(UploadFailure{kFileParseError, Error("the file part went to an unknown sink")});
  }
  if (const UploadFailure* refused = sink->Refusal()) {
    if (refused->recorded) log_.SetStatus(model::status::kObtainingPackage);
    return Fail(*refused);
  }
  return end(*sink->Chunk());
}

UploadStatus PackageUpload::receiveHeld(const api::UploadForm& form, const api::HeldPart& part) {
  // Held by the form: decided now, with every number known and the part whole.
  Admission a = admit(&form.chunks, &form.chunk, part.Filename(), {}, false);
  if (auto* refused = std::get_if<UploadFailure>(&a)) return Fail(std::move(*refused));
  if (std::holds_alternative<Held>(a)) {
    const std::string target = places_.dir + "/" + places_.package;
    auto saved = uploads_.SaveWhole([&] { return SaveWholePackage(env_, part, target); });
    if (saved || saved.error().recorded) log_.SetStatus(model::status::kObtainingPackage);
    return saved;
  }
  ChunkWriter& w = *std::get<std::shared_ptr<ChunkWriter>>(a);
  w.CopyFrom(part);
  return end(w);
}

UploadStatus PackageUpload::end(ChunkWriter& w) {
  // A resend of the completed upload's chunk leaves the record of its installation alone, as
  // does a chunk refused for a run or another upload; the chunk that completes the upload set
  // the status before its installation began.
  auto ended = uploads_.End(w);
  if (!ended) {
    if (ended.error().recorded) log_.SetStatus(model::status::kObtainingPackage);
    return Fail(std::move(ended.error()));
  }
  if (*ended == ChunkEnd::kStored) {
    log_.SetStatus(model::status::kObtainingPackage);
    log_.SetPercent(UploadPercent(w.index(), w.chunks()));
  }
  return {};
}

}  // namespace zan::service
