// The back end of the structured logger: one BSD syslog line (RFC 3164) per record, sent as one
// datagram to /dev/log, or written to standard error when the socket cannot be reached at the
// first record.
#pragma once

#include <string>

#include "logger.h"
#include "utils/utils/mutex.h"

namespace zan::syslog {

inline constexpr std::string_view kSyslogSocket = "/dev/log";
inline constexpr std::string_view kTag = "ZANInstallDaemon";

class SyslogHandler final : public log::Handler {
 public:
  // `socketPath` and `fallbackFd` exist for tests; the daemon uses the defaults.
  explicit SyslogHandler(std::string socketPath = std::string(kSyslogSocket), int fallbackFd = 2);
  ~SyslogHandler() override;
  SyslogHandler(const SyslogHandler&) = delete;
  SyslogHandler& operator=(const SyslogHandler&) = delete;

  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record& record) override;

  // The line for a record (without sending it); host and pid as given.
  static std::string Format(const log::Record& record, const std::string& host, int pid);
  static std::string AttrValue(const log::Value& value);
  static int Severity(log::Level level);
  // The host name up to its first dot; "localhost" when it cannot be read or is empty.
  static std::string Host();

 private:
  // A connected datagram socket to socketPath_, or -1 with errno set.
  int Connect() const;
  Status Send(std::string_view line) const ZAN_REQUIRES(mu_);

  // Guards conn_, useFallback_ and connectedOnce_; held for the whole handling of a record.
  utils::Mutex mu_;
  std::string socketPath_;
  int fallbackFd_;
  int conn_ ZAN_GUARDED_BY(mu_) = -1;
  bool useFallback_ ZAN_GUARDED_BY(mu_) = false;
  // A lost connection is made again; a socket missing at the first record is never tried again.
  bool connectedOnce_ ZAN_GUARDED_BY(mu_) = false;
};

}  // namespace zan::syslog
