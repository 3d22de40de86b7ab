// One request's view for handlers: its query, form, JSON and multipart input, and the writing of
// its answer. Lives as long as the request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "utils/minGin/bind.h"
#include "utils/utils/error.h"

namespace zan::minGin {

using Json = nlohmann::ordered_json;

// An uploaded file part: kept in memory below the form's memory limit, in a temporary file of the
// request above it (removed when the request ends).
struct FileHeader {
  std::string Filename;
  std::int64_t Size = 0;
  std::multimap<std::string, std::string> Header;  // the part's own headers

  // One of the two holds the data.
  std::shared_ptr<const std::string> memory;
  std::string tempPath;
};

inline constexpr std::int64_t kMultipartMemory = 52428800;  // 50 MiB

struct Request;   // the HTTP library's request, owned by the server glue
struct Response;  // where the answer goes

class Context {
 public:
  Context(Request& req, Response& writer);

  Request& Req;
  Response& Writer;
  std::string Path;    // decoded, without the query
  std::string Method;  // exactly as received
  int StatusCode = 0;

  std::string Query(std::string_view key) const;
  std::string PostForm(std::string_view key);
  void SetHeader(std::string_view key, std::string_view value);
  void Status(int code);
  void JSON(int code, const Json& value);

  // Decodes the first JSON value of the body leniently: keys without regard to case, unknown keys
  // ignored, missing keys leave zero values; empty body, malformed JSON, type mismatch are errors.
  template <class T>
  zan::Status ShouldBindJSON(T& target) {
    const std::string* body = RequestBody();
    if (body == nullptr) return Fail("invalid request");
    return BindJSON(*body, target);
  }

  Result<FileHeader> FormFile(std::string_view name);
  zan::Status SaveUploadedFile(const FileHeader& file, const std::string& dst);

  // A request header's first value, "" when absent.
  std::string Header(std::string_view key) const;

 private:
  // nullptr when the request carries no body.
  const std::string* RequestBody() const;
};

}  // namespace zan::minGin
