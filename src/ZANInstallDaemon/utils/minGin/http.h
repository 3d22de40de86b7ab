// Plain HTTP data shared by the server glue, the stages and the handlers' Context: header lists,
// the request as the handlers see it and the answer a handler writes. Nothing here knows the
// server library, so handlers can be tested on hand-made requests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/utils/error.h"
#include "utils/utils/text.h"

namespace zan::minGin {

// A header value or token without surrounding blanks, tabs and line ends.
std::string_view TrimHeaderSpace(std::string_view s);
using utils::Lower;
// True for the token characters of RFC 9110 (header names, parameter names, media types).
bool IsTokenChar(char c);

using utils::EqualFold;

// "content-type" -> "Content-Type"; a name with a byte that cannot be in a header name is left as
// it is, so that the canonical form never merges two different names.
std::string CanonicalHeaderKey(std::string_view key);

// The media type of a Content-Type value, lower-case, without parameters.
std::string MediaType(std::string_view contentType);

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value, or nullptr.
  const std::string* Get(std::string_view name) const;
  // Every value of `name` joined with ", " (how repeated list headers combine); "" when absent.
  std::string Joined(std::string_view name) const;
  // Appends one field, keeping earlier values of the name.
  void Add(std::string name, std::string value);
  // Replaces every earlier value of `name`.
  void Set(std::string name, std::string value);
  // Removes every value of `name`.
  void Del(std::string_view name);

  // Every field in arrival order, names as they were added.
  const std::vector<Field>& fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

class MultipartForm;

// One request as the stages and handlers see it.
struct Request {
  std::string Method;    // exactly as received
  std::string Target;    // the raw request target: path and query as sent
  std::string RawPath;   // the path as sent, still escaped
  std::string RawQuery;  // after "?", as sent
  std::string Path;      // decoded
  Headers Header;
  std::string RemoteAddr;  // the client's IP address

  // A body was announced (Content-Length or Transfer-Encoding), even an empty one.
  bool HasBody = false;
  // The body when it is kept whole (every route that does not stream a form); BodyTooLarge when
  // it passed the cap.
  std::string Body;
  bool BodyTooLarge = false;
  // The multipart form of a route that reads one, parsed while the body arrived (the body is
  // not kept then); absent on every other route.
  std::optional<Outcome<std::shared_ptr<MultipartForm>>> Form;
};

// The answer a handler writes: headers until the status is written, then the body.
struct Response {
  Headers Header;
  int Status = 0;  // 0 until written
  std::string Body;

  // The first status written wins; later ones change nothing on the wire.
  void WriteHeader(int code) {
    if (Status == 0) Status = code;
  }
  // Appends to the body, fixing the status at 200 when none was written.
  void Write(std::string_view data) {
    WriteHeader(200);
    Body.append(data);
  }
};

}  // namespace zan::minGin
