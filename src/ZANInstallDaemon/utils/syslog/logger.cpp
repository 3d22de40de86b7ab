/*
 * Passes log records to one process-wide handler and formats the text that goes into them. Log is
 * the common path: it fetches the handler, asks whether the level is wanted, expands the
 * attributes and hands over a Record; Printf formats its line and ends there too. While the slot
 * is empty, Default supplies a handler that writes the bare message to standard error.
 */
#include "logger.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "utils/utils/file.h"
#include "utils/utils/mutex.h"

namespace zan::log {

namespace {

// Before start-up installs the syslog handler, records still reach someone: standard error.
class StderrHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  Status Handle(const Record& record) override {
    std::string line = record.message;
    line.push_back('\n');
    // Taken after the line is built, so the lock covers only the write.
    utils::MutexLock lock(mu_);
    return utils::WriteAll(STDERR_FILENO, line, "/dev/stderr");
  }

 private:
  utils::Mutex mu_;  // keeps lines from different threads whole
};

std::shared_ptr<Handler> Fallback() {
  static const std::shared_ptr<Handler> fallback = std::make_shared<StderrHandler>();
  return fallback;
}

// The handler is installed once at start-up and read by every thread afterwards.
std::atomic<std::shared_ptr<Handler>>& Slot() {
  // Created on first use and empty until SetDefault, so logging works even during static
  // initialisation.
  static std::atomic<std::shared_ptr<Handler>> slot;
  return slot;
}

}  // namespace

void SetDefault(std::shared_ptr<Handler> handler) { Slot().store(std::move(handler)); }

// The returned pointer shares ownership, so a handler replaced meanwhile lives until the caller is
// done.
std::shared_ptr<Handler> Default() {
  auto handler = Slot().load();
  return handler ? handler : Fallback();
}

std::string QuoteForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    // Unsigned, so bytes from 0x80 up are not taken for controls and UTF-8 passes unchanged; an
    // escape byte becomes "\x1b".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      quoted.push_back('\\');
      quoted.push_back(c);
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (c == '\t') {
      quoted += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      quoted += "\\x";
      quoted.push_back(kHex[byte >> 4]);
      quoted.push_back(kHex[byte & 0xf]);
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('"');
  return quoted;
}

void Log(Level level, std::string message, std::vector<Attr> attrs) {
  auto handler = Default();
  if (!handler->Enabled(level)) return;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    if (attrs[i].commandStderr.empty()) continue;
    std::string quoted = QuoteForLog(attrs[i].commandStderr);
    attrs[i].commandStderr.clear();
    // With attributes [error, unit] and i = 0, "stderr" goes in at index 1 and i becomes 1; the
    // loop's own step then reaches "unit" at index 2. Indexes are used because insert invalidates
    // iterators.
    attrs.insert(attrs.begin() + static_cast<std::ptrdiff_t>(++i),
                 Attr("stderr", std::move(quoted)));
  }
  Record record{Clock::now(), level, std::move(message), std::move(attrs)};
  (void)handler->Handle(record);
}

void Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  // The measuring pass uses up its argument list, so the second pass needs one of its own.
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  // The count leaves out the terminating zero, which lands on the string's own terminator, hence
  // size + 1. After a formatting error an empty message is logged.
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  // A plain line ends in a line feed of its own; the record's message carries none.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  Log(Level::Info, std::move(text));
}

}  // namespace zan::log
