#include "utils/minGin/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "utils/minGin/mime.h"
#include "utils/minGin/url.h"
#include "utils/utils/encoding.h"
#include "utils/utils/text.h"

namespace zan::minGin {

namespace {

constexpr std::string_view kIndexPage = "/index.html";
constexpr const char* kInvalidURLPath = "invalid URL path";
constexpr const char* kNotFound = "404 page not found";
constexpr const char* kForbidden = "403 Forbidden";
constexpr const char* kInternal = "500 Internal Server Error";
constexpr const char* kInvalidRange = "invalid range";
constexpr const char* kNoOverlap = "invalid range: failed to overlap";
constexpr std::size_t kSniffLength = 512;

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

Reply OpenErrorReply(int err) {
  // A name longer than the file system allows names no file there.
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) return TextReply(404, kNotFound);
  if (err == EACCES || err == EPERM) return TextReply(403, kForbidden);
  return TextReply(500, kInternal);
}

// Relative where it can be, so that the answer stays right below any prefix; the query goes
// along.
Reply LocalRedirect(const Request& req, std::string target) {
  if (!req.RawQuery.empty()) target += "?" + req.RawQuery;
  Reply r;
  r.status = 301;
  r.header.Set("Location", std::move(target));
  return r;
}

std::size_t TrailingSlashes(std::string_view path) {
  const std::size_t last = path.find_last_not_of('/');
  return last == std::string_view::npos ? path.size() : path.size() - last - 1;
}

// The last element of a path, trailing slashes ignored; "/" for the root, "." for nothing.
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  const std::size_t slashes = TrailingSlashes(path);
  if (slashes == path.size()) return "/";
  return std::string(utils::LastElement(path.substr(0, path.size() - slashes)));
}

// The last element of the URL path as a relative reference: escaped, so that no byte of the
// client's path reaches the header unchanged, and with "./" where a colon would read as a scheme.
std::string RelativeElement(std::string_view urlPath) {
  std::string element = utils::PathSegmentEscape(BaseName(urlPath));
  return utils::Contains(element, ":") ? "./" + element : element;
}

// `path` without its trailing slashes, each element escaped: an absolute reference to it. A static
// path starts with "/static/", so the result never starts with two slashes (a host).
std::string EscapedPath(std::string_view path) {
  path.remove_suffix(TrailingSlashes(path));
  std::string out;
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (start > 0) out += '/';
    out += utils::PathSegmentEscape(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

struct OpenFile {
  utils::UniqueFd fd;
  struct stat st {};
};

Result<OpenFile> Open(const std::string& name) {
  OpenFile f;
  // A NUL cannot reach the file system intact; refuse instead of opening a shorter name.
  if (!utils::SafeForSystem(name)) return Fail(Error::FromErrno("open", name, EINVAL));
  f.fd.Reset(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd.valid() || ::fstat(f.fd.get(), &f.st) != 0) {
    return Fail(Error::FromErrno("open", name, errno));
  }
  return f;
}

int ErrnoOf(const Error& e) {
  const auto* d = std::get_if<PathDetail>(&e.detail());
  return d ? d->err : EIO;
}

// An unset or Unix-epoch time carries no information about the file.
bool HasTime(std::time_t t) { return t > 0; }

bool GetOrHead(const Request& req) { return req.Method == "GET" || req.Method == "HEAD"; }

// True when the client's copy is current (answer 304).
bool NotModified(const Request& req, std::time_t mtime) {
  if (!GetOrHead(req) || !HasTime(mtime)) return false;
  // An entity tag condition takes precedence, and this responder has no tags to compare.
  if (req.Header.Get("If-None-Match") != nullptr) return false;
  const std::string* ims = req.Header.Get("If-Modified-Since");
  if (ims == nullptr) return false;
  const auto t = ParseHTTPDate(*ims);
  return t && mtime <= *t;
}

// The Range header to honour: none when If-Range names another version.
std::string EffectiveRange(const Request& req, std::time_t mtime) {
  const std::string* range = req.Header.Get("Range");
  if (range == nullptr) return "";
  const std::string* ifRange = req.Header.Get("If-Range");
  if (ifRange == nullptr || !GetOrHead(req)) return *range;
  const auto t = ParseHTTPDate(*ifRange);  // an entity tag never matches: there are none
  return (t && HasTime(mtime) && *t == mtime) ? *range : "";
}

Reply NotModifiedReply(Reply r) {
  r.status = 304;
  r.header.Del("Content-Type");
  return r;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Reply DirectoryListing(Reply r, OpenFile dir) {
  DIR* d = ::fdopendir(dir.fd.get());
  if (d == nullptr) return TextReply(500, "Error reading directory");
  dir.fd.release();                                 // owned by the DIR now
  std::vector<std::pair<std::string, bool>> names;  // name, is a directory
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n, e->d_type == DT_DIR);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  r.header.Set("Content-Type", "text/html; charset=utf-8");
  r.body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [n, isDir] : names) {
    const std::string slash = isDir ? "/" : "";
    r.body += "<a href=\"" + HTMLEscape(utils::PathSegmentEscape(n) + slash) + "\">" +
              HTMLEscape(n + slash) + "</a>\n";
  }
  r.body += "</pre>\n";
  return r;
}

Reply ServeContent(const Request& req, const std::string& fileName, OpenFile f) {
  Reply r;
  const std::time_t mtime = f.st.st_mtim.tv_sec;
  const auto size = static_cast<std::uint64_t>(f.st.st_size);
  std::string type = TypeByExtension(fileName);
  if (type.empty()) {
    char head[kSniffLength];
    const ssize_t n = ::pread(f.fd.get(), head, sizeof head, 0);
    if (n < 0) return TextReply(500, kInternal);
    type = SniffContentType(std::string_view(head, static_cast<std::size_t>(n)));
  }
  r.header.Set("Content-Type", type);
  if (HasTime(mtime)) r.header.Set("Last-Modified", FormatHTTPDate(mtime));
  if (NotModified(req, mtime)) return NotModifiedReply(std::move(r));

  r.header.Set("Accept-Ranges", "bytes");
  RangeError rangeError{};
  const auto ranges = ParseRange(EffectiveRange(req, mtime), size, &rangeError);
  if (!ranges) {
    Reply e = TextReply(416, rangeError == RangeError::kNoOverlap ? kNoOverlap : kInvalidRange);
    if (rangeError == RangeError::kNoOverlap)
      e.header.Set("Content-Range", "bytes */" + std::to_string(size));
    return e;
  }
  r.length = size;
  // Several ranges are answered with the whole file: simpler than multipart/byteranges and
  // allowed to any server.
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    r.status = 206;
    r.offset = br.start;
    r.length = br.length;
    r.header.Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                      std::to_string(br.start + br.length - 1) + "/" +
                                      std::to_string(size));
  }
  r.file = std::move(f.fd);
  return r;
}

// A non-negative decimal integer without sign or other bytes.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool ContainsDotDot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size,
                                                 RangeError* error) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  *error = RangeError::kInvalid;
  if (!header.starts_with(kPrefix)) return std::nullopt;
  header.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  while (true) {
    const std::size_t comma = header.find(',');
    const std::string_view item = TrimHeaderSpace(header.substr(0, comma));
    if (!item.empty()) {
      const std::size_t dash = item.find('-');
      if (dash == std::string_view::npos) return std::nullopt;
      const std::string_view first = TrimHeaderSpace(item.substr(0, dash));
      const std::string_view last = TrimHeaderSpace(item.substr(dash + 1));
      if (first.empty()) {
        // The last n bytes; none of an empty body and "-0" select nothing.
        const auto n = ParseUint(last);
        if (!n) return std::nullopt;
        if (*n == 0 || size == 0) {
          noOverlap = true;
        } else {
          const std::uint64_t len = std::min(*n, size);
          ranges.push_back({size - len, len});
        }
      } else {
        const auto start = ParseUint(first);
        if (!start) return std::nullopt;
        if (*start >= size) {
          noOverlap = true;
        } else {
          std::uint64_t end = size - 1;
          if (!last.empty()) {
            const auto e = ParseUint(last);
            if (!e || *e < *start) return std::nullopt;
            end = std::min(*e, end);
          }
          ranges.push_back({*start, end - *start + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  if (noOverlap && ranges.empty()) {
    *error = RangeError::kNoOverlap;
    return std::nullopt;
  }
  return ranges;
}

std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> ParseHTTPDate(std::string_view text) {
  const std::string s(text);
  // The current form, the obsolete RFC 850 form and asctime's form, all in UTC.
  for (const char* format :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

Reply ServeFile(const Request& req, const std::string& name) {
  // A NUL byte (sent as %00) would cut the name short on its way to the file system.
  if (ContainsDotDot(req.Path) || !utils::SafeForSystem(req.Path) || !utils::SafeForSystem(name)) {
    return TextReply(400, kInvalidURLPath);
  }
  if (req.Path.ends_with(kIndexPage)) return LocalRedirect(req, "./");

  const std::string clean = CleanPath(name);
  auto f = Open(clean);
  if (!f) return OpenErrorReply(ErrnoOf(f.error()));
  std::string fileName = BaseName(clean);
  if (!S_ISDIR(f->st.st_mode) && name.ends_with('/') && req.Path.ends_with('/')) {
    // A file has one address, without the slash, as a directory has one with it. Clients
    // resolve "../" over empty segments differently, and an escaped slash is no segment for
    // them, so anything but one plain slash gets the absolute path.
    if (TrailingSlashes(req.Path) != 1 || TrailingSlashes(req.RawPath) != 1) {
      return LocalRedirect(req, EscapedPath(req.Path));
    }
    return LocalRedirect(req, "../" + utils::PathSegmentEscape(BaseName(req.Path)));
  }
  if (S_ISDIR(f->st.st_mode)) {
    if (req.Path.empty() || req.Path.back() != '/')
      return LocalRedirect(req, RelativeElement(req.Path) + "/");
    const std::string index = (clean == "/" ? "" : clean) + std::string(kIndexPage);
    if (auto ix = Open(index)) {
      f = std::move(ix);
      fileName = kIndexPage.substr(1);
    }
  }
  if (S_ISDIR(f->st.st_mode)) {
    Reply r;
    const std::time_t mtime = f->st.st_mtim.tv_sec;
    if (HasTime(mtime)) r.header.Set("Last-Modified", FormatHTTPDate(mtime));
    if (NotModified(req, mtime)) return NotModifiedReply(std::move(r));
    return DirectoryListing(std::move(r), std::move(*f));
  }
  return ServeContent(req, fileName, std::move(*f));
}

}  // namespace zan::minGin
