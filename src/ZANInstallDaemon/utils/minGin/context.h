// One request's view for handlers: its query, form, JSON and multipart input, and the writing of
// its answer. Lives as long as the request; handlers run on the connection's thread once the
// whole body has arrived.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json/bind.h"
#include "utils/minGin/http.h"
#include "utils/minGin/multipart.h"
#include "utils/minGin/url.h"
#include "utils/utils/error.h"

namespace zan::minGin {

using json::Json;

// The body of a route that does not stream a form is kept whole up to this size and never
// written anywhere; a larger one is refused by ShouldBindJSON and FormFile and ignored by
// PostForm. The API's JSON bodies are a few hundred bytes.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// The JSON text of an answer: HTML-significant characters in strings escaped, invalid UTF-8
// replaced by U+FFFD, one line feed at the end.
Result<std::string> MarshalJSON(const Json& value);

class Context {
 public:
  Context(Request& req, Response& writer);

  Request& Req;
  Response& Writer;
  std::string Path;    // decoded, without the query
  std::string Method;  // exactly as received
  int StatusCode = 0;

  // The first value of the query parameter, "" when absent.
  std::string Query(std::string_view key) const;
  // The first value of the form field from the body's form (URL-encoded or multipart, parse
  // errors ignored), else from the query; "" when absent.
  std::string PostForm(std::string_view key);
  // Sets the response header under its canonical name, replacing earlier values; after the
  // status has been written it changes nothing.
  void SetHeader(std::string_view key, std::string_view value);
  // Records the status and fixes it for the answer; the first one written wins.
  void Status(int code);
  // Writes `value` as the JSON body with this status and Content-Type "application/json"; a
  // value that cannot be serialised makes the body that error's text.
  void JSON(int code, const Json& value);

  // Decodes the first JSON value of the body leniently (see bind.h). No body at all:
  // "invalid request"; a body past kMaxBodyBytes: "http: request body too large"; a streamed
  // form: "json: the request body is a multipart form"; else the decoder's error.
  template <class T>
  zan::Status ShouldBindJSON(T& target) {
    auto body = JSONBody();
    if (!body) return Fail(body.error());
    return json::BindJSON(*body, target);
  }

  // The uploaded file part `name` of the multipart body, or why there is none: the body is not
  // multipart ("http: request Content-Type isn't multipart/form-data"), is too large, cannot be
  // parsed ("multipart: ..."), or has no such file part ("http: no such file part in the form:
  // NAME"). A route registered with POSTForm streamed the form while the body arrived; on any
  // other route the kept body is parsed here, in memory only.
  Result<FileHeader> FormFile(std::string_view name);
  // Copies the part to `dst`: parent directories created (0750), `dst` created or truncated
  // (0666 before the umask). The error of the first step that failed (open, mkdir, write); a
  // failed copy leaves the partial file behind.
  zan::Status SaveUploadedFile(const FileHeader& file, const std::string& dst);

  // A request header's first value, "" when absent.
  std::string Header(std::string_view key) const;

 private:
  Result<std::string_view> JSONBody() const;
  const Values& BodyForm();
  // The multipart form: the streamed one, else the kept body's, parsed on the first call.
  const FormOutcome& Form();

  mutable std::optional<Values> query_;
  std::optional<Values> bodyForm_;
  std::optional<FormOutcome> form_;
};

}  // namespace zan::minGin
