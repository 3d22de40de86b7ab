// One request's view for handlers: its query, form, JSON and multipart input, and the writing of
// its answer. Lives as long as the request; handlers run on the connection's thread once the
// whole body has arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "utils/minGin/bind.h"
#include "utils/minGin/http.h"
#include "utils/minGin/multipart.h"
#include "utils/minGin/url.h"
#include "utils/utils/error.h"

namespace zan::minGin {

using Json = nlohmann::ordered_json;

// File bytes of one multipart form kept in memory; the rest goes to temporary files.
inline constexpr std::int64_t kMultipartMemory = 52428800;  // 50 MiB

// A body that is not multipart is kept whole up to this size; a larger one is refused by
// ShouldBindJSON and PostForm ignores it. The API's JSON bodies are a few hundred bytes.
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
  // The first value of the form field from the body's form (URL-encoded or multipart), else
  // from the query; "" when absent.
  std::string PostForm(std::string_view key);
  // Sets the response header under its canonical name, replacing earlier values; after the
  // status has been written it changes nothing.
  void SetHeader(std::string_view key, std::string_view value);
  void Status(int code);
  // Writes `value` as the JSON body with this status and Content-Type "application/json".
  void JSON(int code, const Json& value);

  // Decodes the first JSON value of the body leniently (see bind.h). No body at all:
  // "invalid request".
  template <class T>
  zan::Status ShouldBindJSON(T& target) {
    auto body = JSONBody();
    if (!body) return std::unexpected(body.error());
    return BindJSON(*body, target);
  }

  // The uploaded file part `name` of the multipart body, or why there is none.
  Result<FileHeader> FormFile(std::string_view name);
  // Copies the part to `dst`: parent directories created (0750), `dst` created or truncated
  // (0666 before the umask). A failed copy leaves the partial file behind.
  zan::Status SaveUploadedFile(const FileHeader& file, const std::string& dst);

  // A request header's first value, "" when absent.
  std::string Header(std::string_view key) const;

 private:
  Result<std::string_view> JSONBody() const;
  const Values& BodyForm();

  mutable std::optional<Values> query_;
  std::optional<Values> bodyForm_;
};

}  // namespace zan::minGin
