/*
 * Turns errno values, signals and exit statuses into Error objects: a message and, where the
 * failure has one, a typed detail. The factories take their text from ErrnoText and SignalText,
 * which lower the first letter so that it reads on after a prefix. FromExit also stores the
 * trimmed end of standard error, which StderrTail later hands back.
 */
#include "error.h"

#include <cctype>
#include <cstring>

namespace zan {

namespace {
std::string LowerFirst(std::string s) {
  // std::tolower is undefined for most negative values, which a plain char may hold, hence the
  // inner cast.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}
}  // namespace

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(err, buf, sizeof buf);
  return LowerFirst(text);
}

std::string SignalText(int sig) {
  const char* text = strsignal(sig);
  return LowerFirst(text ? text : ("signal " + std::to_string(sig)));
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), PathDetail{std::string(op), std::string(path), err});
}

Error Error::FromErrno(int err) { return Error(ErrnoText(err)); }

Error Error::FromExit(int code, int signal, std::optional<std::string> stderrText,
                      std::string_view stderrAll) {
  std::string msg =
      signal != 0 ? "signal: " + SignalText(signal) : "exit status " + std::to_string(code);
  std::string tail = TailOfStderr(stderrAll);
  return Error(std::move(msg), ExitDetail{code, signal, std::move(stderrText), std::move(tail)});
}

std::string_view Error::StderrTail() const {
  // The view returned points into this Error, so it must not outlive it.
  const auto* exit = std::get_if<ExitDetail>(&detail_);
  return exit ? std::string_view(exit->stderrTail) : std::string_view();
}

std::string TailOfStderr(std::string_view stderrAll) {
  while (!stderrAll.empty() && (stderrAll.back() == '\n' || stderrAll.back() == '\r'))
    stderrAll.remove_suffix(1);
  if (stderrAll.size() <= kStderrTailBytes) return std::string(stderrAll);
  std::string_view tail = stderrAll.substr(stderrAll.size() - kStderrTailBytes);
  // The cut may land inside a line, so everything through the first line feed goes; with no line
  // feed in the tail, its 1024 bytes stay as they are.
  if (const auto newline = tail.find('\n'); newline != std::string_view::npos)
    tail.remove_prefix(newline + 1);
  return std::string(tail);
}

Error Error::Untrusted(std::string cause) {
  // Copied here because the next line moves cause away.
  TrustDetail detail{cause};
  return Error(std::move(cause), std::move(detail));
}

Error Error::WithPrefix(std::string_view prefix) const {
  return Error(std::string(prefix) + message_, detail_);
}

}  // namespace zan
