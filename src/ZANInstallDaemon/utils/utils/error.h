// The error model shared by every package: a message text plus a small detail that only the
// progress record's "error" object shows. Messages are composed as "fixed text" + cause text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zan {

// A program that ran and failed: exit code or the signal that killed it, and the standard error
// captured with it (absent when the runner dropped it).
struct ExitDetail {
  int code = -1;   // -1 when killed by a signal
  int signal = 0;  // 0 when it exited
  std::optional<std::string> stderrText;
  // The last lines of its standard error whatever the runner kept, for the log record of the
  // failure only: the message and the progress record never show them.
  std::string stderrTail;
};

// How much of a failed program's standard error its log record carries: the lines that say why
// it failed come last, and a tool that floods its standard error must not flood the log.
inline constexpr std::size_t kStderrTailBytes = 1024;

// A failed file operation: the operation ("open", "read", ...), the path and errno.
struct PathDetail {
  std::string op;
  std::string path;
  int err = 0;
};

// Something a remote server sent that the release key does not vouch for (no signature, a wrong
// one, a digest that differs): the cause is shown, as it is the only clue the vendor gets.
struct TrustDetail {
  std::string cause;
};

class Error {
 public:
  using Detail = std::variant<std::monostate, ExitDetail, PathDetail, TrustDetail>;

  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Detail detail)
      : message_(std::move(message)), detail_(std::move(detail)) {}

  // "open /www/stateFile: no such file or directory", with the errno kept as the detail.
  static Error FromErrno(std::string_view op, std::string_view path, int err);
  // A bare errno error without a path ("invalid argument").
  static Error FromErrno(int err);
  // "exit status N" or "signal: NAME"; stderrAll is everything the program wrote to standard
  // error, of which the detail keeps the tail.
  static Error FromExit(int code, int signal, std::optional<std::string> stderrText,
                        std::string_view stderrAll = {});

  // `cause` as the text and as the detail.
  static Error Untrusted(std::string cause);

  // The cause's detail is kept; only the text grows a fixed prefix.
  Error WithPrefix(std::string_view prefix) const;

  const std::string& message() const { return message_; }
  const Detail& detail() const { return detail_; }
  // Of a program that failed, the last lines of its standard error; "" for any other error.
  std::string_view StderrTail() const;

 private:
  std::string message_;
  Detail detail_;
};

// At most kStderrTailBytes of the end of a program's standard error, from the start of a line
// where one begins within them, without the line feeds at its end.
std::string TailOfStderr(std::string_view stderrAll);

// The system's text for an errno, as the daemon shows it: lower-case first letter
// ("no such file or directory").
std::string ErrnoText(int err);
// The system's name for a signal, lower-case ("killed", "terminated").
std::string SignalText(int sig);

// A value or the error that stands for it. Its own type rather than an alias of std::expected so
// that the compiler, not a review, catches a call whose failure is dropped on the floor.
template <class T, class E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  Result() = default;
  // What the monadic members of std::expected return comes back as a Result.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error error) { return std::unexpected(std::move(error)); }
// A failure of another error type, for a Result<T, E> whose error carries more than an Error.
template <class E>
  requires(!std::is_convertible_v<E, std::string> && !std::is_convertible_v<E, Error>)
std::unexpected<std::decay_t<E>> Fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace zan

namespace zan {

// A value that matters also when the error is present (for example (true, the stored failure)).
template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  std::optional<Error> err;
};

}  // namespace zan
