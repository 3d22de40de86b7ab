/*
 * Speaks HTTP over plain sockets so that tests control the exact bytes sent. Requests go out
 * through SendAll; answers are cut from the received bytes by ParseOne, which reports 0 while an
 * answer is incomplete. Client keeps unparsed bytes between calls and parses again as more arrive,
 * whereas Fetch and SendRaw read until the connection ends and parse afterwards. Failures to
 * connect, send or get a full answer surface as std::runtime_error.
 */
#include "utils/minGin/testing/rawClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "utils/minGin/http.h"
#include "utils/minGin/minGin.h"

namespace zan::minGin::testing {

namespace {

// Only a safety net against a hung server; no test measures time.
constexpr int kReceiveTimeoutSeconds = 60;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // After this wait recv fails, and the read loops treat that like a closed connection.
  timeval tv{kReceiveTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The descriptor has no owner yet, so it is closed here before the throw.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

// send may accept just part of the bytes, so the loop continues with the rest. MSG_NOSIGNAL turns
// a write to a closed connection into an error instead of a SIGPIPE that would end the test
// process.
void SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One answer from the front of `raw`: its length in bytes, 0 when it is not complete yet.
std::size_t ParseOne(std::string_view raw, bool bodiless, HttpResponse& out) {
  const std::size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::istringstream head(std::string(raw.substr(0, end)));
  std::string line;
  std::getline(head, line);
  out = HttpResponse();
  // For "HTTP/1.1 206 Partial Content" the text after the first space is "206 Partial Content",
  // and atoi stops after the number.
  out.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
  while (std::getline(head, line)) {
    // getline splits at "\n" and leaves the "\r" of the line ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    out.headers.emplace_back(line.substr(0, colon), value);
  }
  std::size_t pos = end + 4;
  // These answers end at the blank line even when they carry a Content-Length, as a HEAD answer
  // does; waiting for a body would never succeed.
  if (bodiless || out.status == 204 || out.status == 304 || out.status / 100 == 1) return pos;
  if (out.HasHeader("Content-Length")) {
    const std::size_t len = std::stoull(out.Header("Content-Length"));
    if (raw.size() < pos + len) return 0;
    out.body = std::string(raw.substr(pos, len));
    return pos + len;
  }
  if (EqualFold(out.Header("Transfer-Encoding"), "chunked")) {
    while (true) {
      const std::size_t eol = raw.find("\r\n", pos);
      if (eol == std::string_view::npos) return 0;
      // The chunk size is hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
      // character, so a chunk extension after ";" is ignored.
      const std::size_t size = std::stoull(std::string(raw.substr(pos, eol - pos)), nullptr, 16);
      pos = eol + 2;
      if (size == 0) {
        const std::size_t trailerEnd = raw.find("\r\n", pos);
        return trailerEnd == std::string_view::npos ? 0 : trailerEnd + 2;
      }
      // The chunk's data is followed by its own line ending, hence the 2 extra bytes here and in
      // the step forward.
      if (raw.size() < pos + size + 2) return 0;
      out.body.append(raw.substr(pos, size));
      pos += size + 2;
    }
  }
  out.body = std::string(raw.substr(pos));  // until the connection closes
  return raw.size();
}

}  // namespace

// An absent header and an empty one look the same here; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

std::string SendRaw(int port, std::string_view bytes) {
  Client c(port);
  c.Send(bytes);
  return c.ReadToEnd();
}

// An incomplete answer at the end is dropped without an error, so callers should check the count.
// `bodiless` applies to the whole sequence.
std::vector<HttpResponse> ParseResponses(std::string_view raw, bool bodiless) {
  std::vector<HttpResponse> out;
  while (!raw.empty()) {
    HttpResponse r;
    const std::size_t used = ParseOne(raw, bodiless, r);
    if (used == 0) break;
    out.push_back(std::move(r));
    raw.remove_prefix(used);
  }
  return out;
}

HttpResponse Fetch(int port, std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers, std::string_view body,
                   bool withLength) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  // A POST gets "Content-Length: 0" even without a body. With withLength false the caller can
  // supply other framing in `headers`.
  if (withLength && (!body.empty() || method == "POST"))
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  const std::string raw = SendRaw(port, req);
  auto all = ParseResponses(raw, method == "HEAD");
  // A truncated answer gives a count of 0; an interim 1xx answer counts separately and also fails
  // this check.
  if (all.size() != 1)
    throw std::runtime_error("expected one answer, got " + std::to_string(all.size()) + ": " + raw);
  return all.front();
}

Client::Client(int port) : fd_(Connect(port)) {}
Client::~Client() { Close(); }

void Client::Send(std::string_view bytes) { SendAll(fd_, bytes); }

// True means that the system accepted the bytes, not that the server has read them.
bool Client::TrySend(std::string_view bytes) {
  try {
    SendAll(fd_, bytes);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

HttpResponse Client::ReadResponse(bool bodiless) {
  char buf[65536];
  while (true) {
    HttpResponse r;
    const std::size_t used = ParseOne(pending_, bodiless, r);
    // Without a length the answer ends with the connection: read on until then.
    const bool open =
        !r.HasHeader("Content-Length") && !EqualFold(r.Header("Transfer-Encoding"), "chunked");
    // An answer delimited by the end of the connection parses as complete at once, with whatever
    // has arrived, so it is held back until recv reports the end. Otherwise just `used` bytes are
    // removed, and the start of a following pipelined answer stays in pending_ for the next call.
    if (used > 0 && !(open && !bodiless && r.status != 204 && r.status != 304)) {
      pending_.erase(0, used);
      return r;
    }
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (used > 0) {
        pending_.clear();
        return r;
      }
      throw std::runtime_error("connection closed before a full answer: " + pending_);
    }
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Client::ReadToEnd() {
  // Bytes left over from ReadResponse come first. The explicit clear is needed because a
  // moved-from string has no guaranteed content.
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Resetting fd_ makes a second call harmless; the destructor calls this after an explicit Close
// too, when the number might already belong to another descriptor.
void Client::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<std::string> FilesWithPrefix(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a directory that cannot be opened gives an empty result instead of an
  // exception. The order of the names is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Names and contents are inserted unescaped, so they must not contain quotes or the boundary line.
// The line ending after each content belongs to the delimiter; the final boundary has "--" on both
// sides.
std::string MultipartBody(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
           "\"";
    if (!p.filename.empty())
      out += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    out += "\r\n\r\n" + p.content + "\r\n";
  }
  return out + "--" + std::string(kBoundary) + "--\r\n";
}

// Polls with pauses of a millisecond, up to 10000 times, and asks for the exact count, so a number
// above `count` does not satisfy it.
bool ConnectionsReach(const Engine& e, unsigned count) {
  for (int i = 0; i < 10000 && e.Connections() != count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return e.Connections() == count;
}

}  // namespace zan::minGin::testing
