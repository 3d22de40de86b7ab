#include "syslog.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "utils/utils/file.h"

namespace zan::syslog {

namespace {

constexpr int kFacilityUser = 1;
constexpr int kSeverityError = 3;
constexpr int kSeverityWarning = 4;
constexpr int kSeverityInfo = 6;
constexpr int kSeverityDebug = 7;
constexpr std::string_view kLocalhost = "localhost";
// What a failed write to the fallback names.
constexpr std::string_view kFallbackName = "/dev/stderr";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The shortest digits of a float print in exponent form outside this range of decimal exponents.
constexpr int kMinPlainExponent = -4;
constexpr int kMaxPlainExponent = 5;

std::tm LocalTime(log::Clock::time_point time) {
  const std::time_t seconds = static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(time.time_since_epoch()).count());
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return tm;
}

std::string Timestamp(log::Clock::time_point time) {
  const std::tm tm = LocalTime(time);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[tm.tm_mon], tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Rfc3339(log::Clock::time_point time) {
  const std::tm tm = LocalTime(time);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string text(buf, static_cast<std::size_t>(n));
  if (tm.tm_gmtoff == 0) return text + "Z";
  const long offset = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", tm.tm_gmtoff < 0 ? '-' : '+', offset / 3600,
                    offset / 60 % 60);
  return text.append(buf, static_cast<std::size_t>(n));
}

std::string Float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits; the exponent form already has the two-digit exponent wanted.
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(sci.ptr - buf));
  const auto e = text.find('e');
  int exponent = 0;
  const char* expBegin = text.data() + e + 1;
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, text.data() + text.size(), exponent);
  if (exponent < kMinPlainExponent || exponent > kMaxPlainExponent) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, static_cast<std::size_t>(fixed.ptr - buf));
}

// The digits of `value` / 10^prec after the decimal point, trailing zeros dropped; "" for none.
std::string Fraction(std::uint64_t value, int prec) {
  std::string digits;
  for (int i = 0; i < prec; ++i) {
    digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
    value /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits.empty() ? "" : "." + digits;
}

std::string Duration(std::chrono::nanoseconds d) {
  const bool negative = d.count() < 0;
  // Through unsigned so that the most negative count keeps its magnitude.
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  if (negative) u = ~u + 1;
  std::string text = negative ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    if (u < 1'000) return text + std::to_string(u) + "ns";
    if (u < 1'000'000) return text + std::to_string(u / 1'000) + Fraction(u, 3) + "\u00b5s";
    return text + std::to_string(u / 1'000'000) + Fraction(u, 6) + "ms";
  }
  const std::uint64_t seconds = u / 1'000'000'000;
  const std::uint64_t minutes = seconds / 60;
  const std::uint64_t hours = minutes / 60;
  if (hours > 0) text += std::to_string(hours) + "h";
  if (minutes > 0) text += std::to_string(minutes % 60) + "m";
  return text + std::to_string(seconds % 60) + Fraction(u, 9) + "s";
}

}  // namespace

SyslogHandler::SyslogHandler(std::string socketPath, int fallbackFd)
    : socketPath_(std::move(socketPath)), fallbackFd_(fallbackFd) {}

SyslogHandler::~SyslogHandler() {
  if (conn_ >= 0) ::close(conn_);
}

int SyslogHandler::Severity(log::Level level) {
  const int l = static_cast<int>(level);
  if (l >= static_cast<int>(log::Level::Error)) return kSeverityError;
  if (l >= static_cast<int>(log::Level::Warn)) return kSeverityWarning;
  if (l >= static_cast<int>(log::Level::Info)) return kSeverityInfo;
  return kSeverityDebug;
}

std::string SyslogHandler::Host() {
  char buf[HOST_NAME_MAX + 1];
  if (::gethostname(buf, sizeof buf) != 0) return std::string(kLocalhost);
  buf[sizeof buf - 1] = '\0';
  std::string_view name(buf);
  name = name.substr(0, name.find('.'));
  return name.empty() ? std::string(kLocalhost) : std::string(name);
}

std::string SyslogHandler::AttrValue(const log::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return Float(v);
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          return Duration(v);
        } else if constexpr (std::is_same_v<T, log::Clock::time_point>) {
          return Rfc3339(v);
        } else {
          return v;
        }
      },
      value);
}

std::string SyslogHandler::Format(const log::Record& record, const std::string& host, int pid) {
  // Appended piece by piece: GCC 12 at -O3 misreads "<" + std::to_string(...) as an overlapping
  // copy.
  std::string line = "<";
  line.append(std::to_string(Severity(record.level) + 8 * kFacilityUser)).append(">");
  line.append(Timestamp(record.time)).append(" ").append(host).append(" ").append(kTag);
  line.append("[").append(std::to_string(pid)).append("]: ").append(record.message);
  for (const auto& attr : record.attrs)
    line.append(" ").append(attr.key).append("=").append(AttrValue(attr.value));
  line.push_back('\n');
  return line;
}

int SyslogHandler::Connect() const {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath_.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(addr.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

Status SyslogHandler::Send(std::string_view line) const {
  for (;;) {
    // One datagram per record; MSG_NOSIGNAL so a vanished receiver is an error, not a SIGPIPE.
    if (::send(conn_, line.data(), line.size(), MSG_NOSIGNAL) >= 0) return {};
    if (errno != EINTR) return Fail(Error("write " + socketPath_ + ": " + ErrnoText(errno)));
  }
}

Status SyslogHandler::Handle(const log::Record& record) {
  utils::MutexLock lock(mu_);
  const std::string line = Format(record, Host(), static_cast<int>(::getpid()));
  if (useFallback_) return utils::WriteAll(fallbackFd_, line, kFallbackName);
  if (conn_ < 0) {
    conn_ = Connect();
    if (conn_ < 0) {
      // No syslog at the first record: standard error for the rest of the process's life.
      if (!connectedOnce_) {
        useFallback_ = true;
        return utils::WriteAll(fallbackFd_, line, kFallbackName);
      }
      // The cause is the failed connection; the fallback write must not replace it.
      const Error failed("dial " + socketPath_ + ": " + ErrnoText(errno));
      (void)utils::WriteAll(fallbackFd_, line, kFallbackName);
      return Fail(failed);
    }
    connectedOnce_ = true;
  }
  auto sent = Send(line);
  if (sent) return sent;

  // The syslog daemon restarted (or its socket was replaced): a fresh connection reaches the new
  // one. Failing that, the record still reaches standard error instead of being lost, and the
  // failed send is what the caller learns.
  ::close(conn_);
  conn_ = Connect();
  if (conn_ >= 0) {
    sent = Send(line);
    if (sent) return sent;
  }
  (void)utils::WriteAll(fallbackFd_, line, kFallbackName);
  return sent;
}

}  // namespace zan::syslog
