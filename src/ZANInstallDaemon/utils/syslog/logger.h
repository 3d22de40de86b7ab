// The daemon's structured logger: records with a level, a time, a message and key/value attributes
// in the order they were added, passed to one process-wide pluggable Handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "utils/utils/error.h"

namespace zan::log {

// Levels are integers so that values between the named ones keep their order.
enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

using Clock = std::chrono::system_clock;

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::chrono::nanoseconds,
                           Clock::time_point, std::string>;

struct Attr {
  std::string key;
  Value value;
  // Of an error of a program that failed, the end of its standard error: Log() adds it as the
  // attribute "stderr" right after this one.
  std::string commandStderr;

  template <class T>
  Attr(std::string k, T&& v) : key(std::move(k)), value(ToValue(v)) {
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, zan::Error>)
      commandStderr = std::string(v.StderrTail());
  }

 private:
  template <class T>
  static Value ToValue(const T& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return Value(std::in_place_type<bool>, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return Value(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return Value(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_floating_point_v<D>) {
      return Value(std::in_place_type<double>, static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, zan::Error>) {
      return Value(std::in_place_type<std::string>, v.message());
    } else if constexpr (std::is_same_v<D, Clock::time_point>) {
      return Value(std::in_place_type<Clock::time_point>, v);
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      return Value(std::in_place_type<std::chrono::nanoseconds>,
                   std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else {
      return Value(std::in_place_type<std::string>, std::string(v));
    }
  }
};

struct Record {
  Clock::time_point time;
  Level level = Level::Info;
  std::string message;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // The logger ignores the result; it is returned for tests and for handlers that wrap others.
  virtual Status Handle(const Record& record) = 0;
};

// Installs the process-wide handler. Until it is called, records go to standard error as plain
// lines.
void SetDefault(std::shared_ptr<Handler> handler);
std::shared_ptr<Handler> Default();

// An attribute made of a failed program's error is followed by "stderr", the end of its standard
// error quoted on one line (see QuoteForLog), so a record that says a tool failed also says why.
void Log(Level level, std::string message, std::vector<Attr> attrs = {});
// The text in double quotes, with backslash, quote and control bytes escaped (\n, \t, \xNN).
std::string QuoteForLog(std::string_view text);
inline void Debug(std::string m, std::vector<Attr> a = {}) {
  Log(Level::Debug, std::move(m), std::move(a));
}
inline void Info(std::string m, std::vector<Attr> a = {}) {
  Log(Level::Info, std::move(m), std::move(a));
}
inline void Warn(std::string m, std::vector<Attr> a = {}) {
  Log(Level::Warn, std::move(m), std::move(a));
}
inline void Error(std::string m, std::vector<Attr> a = {}) {
  Log(Level::Error, std::move(m), std::move(a));
}

// A plain log line of the program or of the HTTP library: an informational record, no attributes.
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zan::log
