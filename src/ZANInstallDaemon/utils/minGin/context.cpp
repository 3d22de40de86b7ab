/*
 * Gives handlers their input on demand and writes their answer. Query, body form and multipart
 * form are each parsed at first use and kept in the context, so later calls see the same result,
 * failures included. PostForm looks in the body form before the query, and the body form itself
 * draws on the multipart form when there is one. On the way out, headers must be set before the
 * status, and the status before the body.
 */
#include "utils/minGin/context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "utils/utils/file.h"

namespace zan::minGin {

namespace {

constexpr const char* kInvalidRequest = "invalid request";
constexpr const char* kBodyTooLarge = "http: request body too large";
constexpr const char* kMultipartBody = "json: the request body is a multipart form";
constexpr const char* kNotMultipart = "http: request Content-Type isn't multipart/form-data";
constexpr const char* kFormType = "multipart/form-data";
constexpr const char* kNoSuchFile = "http: no such file part in the form: ";
constexpr const char* kFormContentType = "application/x-www-form-urlencoded";
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0666;

// As MkdirAll: every missing directory of `path` created, an existing directory accepted.
zan::Status MakeDirs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // Something other than a directory has the name already, so mkdir could not succeed.
    return Fail(Error::FromErrno("mkdir", path, ENOTDIR));
  }
  const std::string parent = std::filesystem::path(path).parent_path().string();
  // The root is its own parent; without this comparison the recursion would not end there. A
  // relative name such as "a" has an empty parent and needs none made.
  if (!parent.empty() && parent != path) {
    if (auto s = MakeDirs(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), kDirMode) != 0) {
    // Saved first, because the stat call below may overwrite errno.
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", path, err));
  }
  return {};
}

}  // namespace

Result<std::string> MarshalJSON(const Json& value) {
  std::string text;
  try {
    // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler
    // would throw instead.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  // These bytes occur only inside strings in JSON text, so escaping them everywhere is exact.
  std::string out;
  // Room for the text and its line feed; each escaped character adds five more bytes and may make
  // the string grow.
  out.reserve(text.size() + 1);
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

Context::Context(Request& req, Response& writer)
    : Req(req), Writer(writer), Path(req.Path), Method(req.Method) {}

std::string Context::Query(std::string_view key) const {
  // Parsed once; query_ is mutable so that this const method can fill it.
  if (!query_) query_ = ParseQuery(Req.RawQuery);
  const std::string* v = FirstValue(*query_, key);
  return v ? *v : "";
}

const FormOutcome& Context::Form() {
  if (form_) return *form_;
  // A form streamed during arrival takes precedence, as its body was not kept. The copied outcome
  // shares the same MultipartForm through its shared_ptr.
  if (Req.Form) return form_.emplace(*Req.Form);
  const std::string* type = Req.Header.Get("Content-Type");
  if (type == nullptr) return form_.emplace(FormOutcome{nullptr, Error(kNotMultipart)});
  auto boundary = FormBoundary(*type);
  if (!boundary) return form_.emplace(FormOutcome{nullptr, boundary.error()});
  if (Req.BodyTooLarge) return form_.emplace(FormOutcome{nullptr, Error(kBodyTooLarge)});
  // The kept body is at most kMaxBodyBytes; nothing of it goes to a file.
  return form_.emplace(
      FormReader::Parse(Req.Body, std::move(*boundary), FormLimits{kMultipartMemory, ""}));
}

const Values& Context::BodyForm() {
  if (bodyForm_) return *bodyForm_;
  // Set to an empty form before anything is parsed, so a body that is too large, malformed or of
  // another type reads as having no fields and is not tried again.
  bodyForm_.emplace();
  const std::string* type = Req.Header.Get("Content-Type");
  const std::string media = type != nullptr ? MediaType(*type) : "";
  if (Req.Form || media == kFormType) {
    // Goes through Form(), so FormFile and PostForm share one parse in either order. An error is
    // dropped here, but FormFile still reports it.
    if (const FormOutcome& form = Form(); form.value) *bodyForm_ = form.value->values;
  } else if ((Req.Method == "POST" || Req.Method == "PUT" || Req.Method == "PATCH") &&
             !Req.BodyTooLarge && media == kFormContentType) {
    *bodyForm_ = ParseQuery(Req.Body);
  }
  return *bodyForm_;
}

std::string Context::PostForm(std::string_view key) {
  if (const std::string* v = FirstValue(BodyForm(), key)) return *v;
  return Query(key);
}

void Context::SetHeader(std::string_view key, std::string_view value) {
  if (Writer.Status != 0) return;  // the headers went out with the status
  Writer.Header.Set(CanonicalHeaderKey(key), std::string(value));
}

void Context::Status(int code) {
  StatusCode = code;
  Writer.WriteHeader(code);
}

void Context::JSON(int code, const Json& value) {
  // Must precede Status, after which SetHeader does nothing.
  SetHeader("Content-Type", "application/json");
  Status(code);
  auto text = MarshalJSON(value);
  // The status is fixed already: the failure can only show in the body.
  Writer.Write(text ? *text : text.error().message() + "\n");
}

Result<std::string_view> Context::JSONBody() const {
  // The order decides which error is seen: a streamed form is reported as such before the size is
  // looked at.
  if (!Req.HasBody) return Fail(kInvalidRequest);
  if (Req.Form) return Fail(kMultipartBody);
  if (Req.BodyTooLarge) return Fail(kBodyTooLarge);
  // A view into the request's own body, valid only while that string is unchanged.
  return std::string_view(Req.Body);
}

Result<FileHeader> Context::FormFile(std::string_view name) {
  const FormOutcome& form = Form();
  // Checked before form.value is used, which is null in the failures Form() builds itself.
  if (form.err) return Fail(*form.err);
  const FileHeader* file = form.value->File(name);
  if (file == nullptr) return Fail(kNoSuchFile + std::string(name));
  // A part that went to its route's sink is the route's to check.
  if (file->Sink == nullptr) {
    // Opened only as a test, so that a part that cannot be read fails here and not later in the
    // handler.
    if (auto opened = file->Open(); !opened) return Fail(opened.error());
  }
  return *file;
}

zan::Status Context::SaveUploadedFile(const FileHeader& file, const std::string& dst) {
  // Opened before anything is created, so a part that cannot be read leaves no directory or empty
  // file behind and an existing target keeps its content.
  auto src = file.Open();
  if (!src) return Fail(src.error());
  const std::string dir = std::filesystem::path(dst).parent_path().string();
  // A bare file name has no parent directory to make.
  if (!dir.empty()) {
    if (auto made = MakeDirs(dir); !made) return made;
  }
  auto out = utils::CreateForWrite(dst, kFileMode);
  if (!out) return Fail(out.error());
  return src->CopyTo(out->get(), dst);
}

std::string Context::Header(std::string_view key) const {
  const std::string* v = Req.Header.Get(key);
  return v ? *v : "";
}

}  // namespace zan::minGin
