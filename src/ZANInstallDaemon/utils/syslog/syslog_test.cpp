#include "utils/syslog/syslog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "testing/support.h"
#include "utils/utils/fd.h"

namespace zan::syslog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using log::Level;
using log::Record;
using log::Value;
using utils::UniqueFd;

// Local time of the process as the record carries it.
log::Clock::time_point LocalTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // Negative lets mktime work out whether summer time applies on that date; the zero from the
  // initialiser would claim standard time and could shift the hour.
  tm.tm_isdst = -1;
  return log::Clock::from_time_t(std::mktime(&tm));
}

// Runs a test body under a fixed time zone and restores the previous one.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // Copied, because a later setenv may invalidate the text getenv points to.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneGuard() {
    // A TZ that was unset is removed again, not set to empty: empty means UTC, unset means the
    // system's zone.
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(SyslogFormat, MobileStartLine) {
  Record record{LocalTime(2026, 5, 3, 9, 5, 0), Level::Info, "Mobile Start", {}};
  // 14 is facility 1 times 8 plus severity 6. The day is padded with a blank to two columns, hence
  // the two blanks after May.
  EXPECT_EQ(SyslogHandler::Format(record, "nas", 1234),
            "<14>May  3 09:05:00 nas ZANInstallDaemon[1234]: Mobile Start\n");
}

TEST(SyslogFormat, AttributesInOrderUnquoted) {
  Record record{LocalTime(2026, 11, 23, 0, 7, 9),
                Level::Warn,
                "[Disk] unreadable",
                {{"disk", "/dev/sdb"}, {"numEntries", 1}, {"note", "a b=c \"q\""}, {"ok", false}}};
  EXPECT_EQ(
      SyslogHandler::Format(record, "h", 7),
      "<12>Nov 23 00:07:09 h ZANInstallDaemon[7]: [Disk] unreadable disk=/dev/sdb numEntries=1 "
      "note=a b=c \"q\" ok=false\n");
}

TEST(LogRecord, AFailedProgramsErrorIsFollowedByTheEndOfItsStderrQuoted) {
  test::LogCapture capture;
  const Error failed =
      Error::FromExit(2, 0, std::nullopt, "tar: grub.bz2: \"bzip2\" missing\n\tend\x01\n");
  log::Error("[InstallGrub] boot loader not installed",
             {{"disk", "/dev/sdb"}, {"error", failed}, {"next", 1}});
  // An error made from a plain text has no standard error to show, so no "stderr" key follows it.
  log::Error("no program", {{"error", Error("exec: not found")}});
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].Keys(), (std::vector<std::string>{"disk", "error", "stderr", "next"}));
  EXPECT_EQ(records[0].Attr("error"), "exit status 2");
  EXPECT_EQ(records[0].Attr("stderr"), R"("tar: grub.bz2: \"bzip2\" missing\n\tend\x01")");
  EXPECT_EQ(records[1].Keys(), (std::vector<std::string>{"error"}));
}

TEST(SyslogFormat, MessageIsWrittenUnchanged) {
  Record record{
      LocalTime(2026, 1, 31, 23, 59, 59), Level::Error, "Route  GET - /ZAN/getProgress %d", {}};
  // The double blank and the %d survive because the message is appended as text, not used as a
  // format.
  EXPECT_EQ(SyslogHandler::Format(record, "h", 1),
            "<11>Jan 31 23:59:59 h ZANInstallDaemon[1]: Route  GET - /ZAN/getProgress %d\n");
}

TEST(SyslogFormat, PrioritiesByLevel) {
  // Pairs of level and priority. A value between named levels takes the severity of the named
  // level below it: 7 is still Warn, so 8 + 4 = 12, while -1 is under Info and gives 8 + 7 = 15.
  const std::pair<int, int> cases[] = {
      {8, 11}, {9, 11}, {100, 11}, {4, 12},  {7, 12},
      {0, 14}, {3, 14}, {-1, 15},  {-4, 15}, {-100, 15},
  };
  for (const auto& [level, priority] : cases) {
    Record record{LocalTime(2026, 5, 3, 9, 5, 0), static_cast<Level>(level), "m", {}};
    std::string head = "<";
    head.append(std::to_string(priority)).append(">");
    EXPECT_TRUE(SyslogHandler::Format(record, "h", 1).starts_with(head)) << "level " << level;
    EXPECT_EQ(SyslogHandler::Severity(static_cast<Level>(level)), priority - 8);
  }
}

TEST(SyslogFormat, TimestampPadding) {
  const std::pair<log::Clock::time_point, std::string> cases[] = {
      {LocalTime(2026, 2, 1, 0, 0, 0), "Feb  1 00:00:00"},
      {LocalTime(2026, 12, 10, 13, 4, 5), "Dec 10 13:04:05"},
      {LocalTime(2026, 7, 9, 23, 59, 58), "Jul  9 23:59:58"},
  };
  for (const auto& [time, stamp] : cases) {
    // The time is floored to whole seconds, so 999 ms more must leave the stamp as it is.
    Record record{time + 999ms, Level::Info, "m", {}};
    EXPECT_EQ(SyslogHandler::Format(record, "h", 1),
              "<14>" + stamp + " h ZANInstallDaemon[1]: m\n");
  }
}

TEST(SyslogAttrValue, Scalars) {
  // The largest unsigned value does not fit the signed alternative, so it shows that the two
  // integer types are kept apart.
  const std::pair<Value, std::string> cases[] = {
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(std::int64_t{-42}), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(std::string("with blanks  and = signs")), "with blanks  and = signs"},
      {Value(std::string()), ""},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(SyslogHandler::AttrValue(value), text);
}

TEST(SyslogAttrValue, FloatsShortestWithExponentOutsideMinusFourToFive) {
  // The decimal exponent picks the form: 123456 has 5 and prints plain, 1234567 has 6 and keeps
  // the exponent; 0.0001 has -4 and prints plain, 0.00001 has -5 and does not.
  const std::pair<double, std::string> cases[] = {
      {1e6, "1e+06"},
      {1.5e-5, "1.5e-05"},
      {0.1, "0.1"},
      {100000, "100000"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {3.14, "3.14"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.00001, "1e-05"},
      {-2.5, "-2.5"},
      {0, "0"},
      {-0.0, "-0"},
      {5, "5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.0 / 3, "0.3333333333333333"},
      {123456.789, "123456.789"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [value, text] : cases)
    EXPECT_EQ(SyslogHandler::AttrValue(Value(value)), text) << text;
}

TEST(SyslogAttrValue, DurationsLikeClockTexts) {
  using std::chrono::nanoseconds;
  // From one second on the seconds are written even when zero, and the minutes once a full minute
  // has passed, hence 1h0m0s. The smallest count has no positive signed counterpart; its magnitude
  // ends in 808, one more than the largest.
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {800ns, "800ns"},
      {1500ns, "1.5\u00b5s"},
      {1000ns, "1\u00b5s"},
      {250ms, "250ms"},
      {1'234'567ns, "1.234567ms"},
      {1500ms, "1.5s"},
      {1s, "1s"},
      {2min + 3s, "2m3s"},
      {1h, "1h0m0s"},
      {1h + 1ns, "1h0m0.000000001s"},
      {26h + 3min + 4s + 500ms, "26h3m4.5s"},
      {-1500ms, "-1.5s"},
      {-800ns, "-800ns"},
      {nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
      {nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(SyslogHandler::AttrValue(Value(d)), text) << text;
}

TEST(SyslogAttrValue, TimesInLocalZoneWithOffset) {
  const auto instant = log::Clock::from_time_t(1777799100) + 750ms;  // 2026-05-03T09:05:00Z
  // A POSIX zone text gives what must be added to local time to reach UTC, so XST-5:30 lies east
  // and prints +05:30, and YST3 prints -03:00. The 750 ms are not shown.
  const std::pair<const char*, std::string> cases[] = {
      {"UTC0", "2026-05-03T09:05:00Z"},
      {"XST-5:30", "2026-05-03T14:35:00+05:30"},
      {"YST3", "2026-05-03T06:05:00-03:00"},
  };
  for (const auto& [zone, text] : cases) {
    ZoneGuard guard(zone);
    EXPECT_EQ(SyslogHandler::AttrValue(Value(instant)), text) << zone;
  }
}

TEST(SyslogHost, ShortHostName) {
  const std::string host = SyslogHandler::Host();
  char full[256] = {};
  // One byte less than the buffer is offered, so the last zero byte ends the name even if it is
  // cut.
  ASSERT_EQ(::gethostname(full, sizeof full - 1), 0);
  EXPECT_FALSE(host.empty());
  EXPECT_EQ(host.find('.'), std::string::npos);
  const std::string_view name(full);
  // With nothing before the first dot, Host() gives "localhost" as well.
  EXPECT_EQ(host, name.empty() || name.front() == '.'
                      ? "localhost"
                      : std::string(name.substr(0, name.find('.'))));
}

// A syslog daemon stand-in: a datagram socket bound at a path of a temporary directory.
class Receiver {
 public:
  explicit Receiver(const std::string& path) : path_(path) {
    fd_.Reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    // Kept for the test to check, since the ASSERT macros of GoogleTest cannot be used in a
    // constructor.
    bound_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // A lost datagram must fail the test, not hang it.
    timeval timeout{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Receiver() { Stop(); }
  // The daemon goes away: its socket is closed and its name removed.
  void Stop() {
    if (!fd_.valid()) return;
    // The name must go as well as the socket: bind fails on a path that still exists, and a later
    // Receiver uses the same one.
    fd_.Reset();
    ::unlink(path_.c_str());
  }
  bool bound() const { return bound_; }
  // A datagram that is already queued (sends on a local datagram socket are delivered at once).
  std::optional<std::string> Pending() { return Receive(MSG_DONTWAIT); }
  std::optional<std::string> Wait() { return Receive(0); }

 private:
  std::optional<std::string> Receive(int flags) {
    // recv drops the part of a datagram that does not fit, so the buffer is far larger than the
    // lines sent here.
    std::string buf(65536, '\0');
    const ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), flags);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  std::string path_;
  UniqueFd fd_;
  bool bound_ = false;
};

class SyslogHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    // Non-blocking, so that reading an empty pipe fails at once; with the write end still open, a
    // blocking read in Fallback() would wait for ever.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    fallbackRead_.Reset(fds[0]);
    fallbackWrite_.Reset(fds[1]);
  }
  static Record Make(std::string message) {
    return Record{log::Clock::now(), Level::Info, std::move(message), {}};
  }
  // Uses the same host and pid as Handle, so a whole line can be compared.
  static std::string Line(const Record& r) {
    return SyslogHandler::Format(r, SyslogHandler::Host(), ::getpid());
  }
  // Everything written to the fallback so far.
  std::string Fallback() {
    std::string all;
    char buf[4096];
    // Reading empties the pipe: a second call returns only what was written since the first.
    for (ssize_t n; (n = ::read(fallbackRead_.get(), buf, sizeof buf)) > 0;)
      all.append(buf, static_cast<std::size_t>(n));
    return all;
  }

  test::TempDir dir_;
  // dir_ must stay declared before this member, which is initialised from it.
  const std::string socket_ = dir_ / "log";
  UniqueFd fallbackRead_;
  UniqueFd fallbackWrite_;
};

TEST_F(SyslogHandlerTest, SendsOneDatagramPerRecord) {
  Receiver receiver(socket_);
  ASSERT_TRUE(receiver.bound());
  SyslogHandler handler(socket_, fallbackWrite_.get());
  const Record first = Make("first");
  Record second = Make("second");
  second.attrs.push_back({"disk", "/dev/sda"});
  ASSERT_TRUE(handler.Handle(first));
  ASSERT_TRUE(handler.Handle(second));
  EXPECT_EQ(receiver.Pending(), Line(first));
  EXPECT_EQ(receiver.Pending(), Line(second));
  // A third read that finds nothing shows that no record was split or sent twice.
  EXPECT_EQ(receiver.Pending(), std::nullopt);
  EXPECT_EQ(Fallback(), "");
}

TEST_F(SyslogHandlerTest, NoSocketAtFirstRecordFallsBackForGood) {
  SyslogHandler handler(socket_, fallbackWrite_.get());
  const Record before = Make("before syslog");
  // A first record written to the fallback counts as handled, so the result is success.
  ASSERT_TRUE(handler.Handle(before));
  EXPECT_EQ(Fallback(), Line(before));

  // Bound at the handler's own path, so a new attempt to connect would reach it.
  Receiver late(socket_);
  ASSERT_TRUE(late.bound());
  const Record after = Make("after syslog started");
  ASSERT_TRUE(handler.Handle(after));
  EXPECT_EQ(Fallback(), Line(after));
  EXPECT_EQ(late.Pending(), std::nullopt);
}

TEST_F(SyslogHandlerTest, ReconnectsWhenTheSyslogDaemonRestarted) {
  SyslogHandler handler(socket_, fallbackWrite_.get());
  {
    // The end of this block closes the socket and removes its name, while the handler keeps its
    // connection to it.
    Receiver old(socket_);
    ASSERT_TRUE(handler.Handle(Make("to the old daemon")));
    EXPECT_TRUE(old.Pending());
  }
  Receiver restarted(socket_);
  ASSERT_TRUE(restarted.bound());
  const Record record = Make("after the restart");
  // The send on the old connection fails, then Handle connects anew and sends the same line within
  // this call, so the fallback stays empty.
  ASSERT_TRUE(handler.Handle(record));
  EXPECT_EQ(restarted.Pending(), Line(record));
  EXPECT_EQ(Fallback(), "");
}

TEST_F(SyslogHandlerTest, LostDaemonPutsRecordOnFallbackAndIsRetriedLater) {
  SyslogHandler handler(socket_, fallbackWrite_.get());
  auto receiver = std::make_unique<Receiver>(socket_);
  ASSERT_TRUE(handler.Handle(Make("connected")));
  receiver.reset();

  const Record lost = Make("while syslog is down");
  // The line reaches the fallback, yet the result is the failed send. The reconnect fails too and
  // leaves conn_ at -1.
  EXPECT_FALSE(handler.Handle(lost));
  EXPECT_EQ(Fallback(), Line(lost));

  // Unlike a socket missing from the start, a lost one is tried again by the next record.
  Receiver back(socket_);
  const Record later = Make("syslog is back");
  // connectedOnce_ is set by now, so with conn_ at -1 Handle connects again and useFallback_ stays
  // false.
  ASSERT_TRUE(handler.Handle(later));
  EXPECT_EQ(back.Pending(), Line(later));
  EXPECT_EQ(Fallback(), "");
}

TEST_F(SyslogHandlerTest, FailureNamesTheFailedSendNotTheFallbackWrite) {
  // A fallback that cannot be written either (read-only): its error must not stand in for the
  // cause, which is the lost syslog daemon.
  UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly.valid());
  SyslogHandler handler(socket_, readOnly.get());
  {
    Receiver receiver(socket_);
    ASSERT_TRUE(handler.Handle(Make("connected")));
  }
  // Both the send and the reconnect fail here; the error of the send is the one returned.
  auto first = handler.Handle(Make("send fails"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "write " + socket_ + ": connection refused");
  // No connection is left, so Handle fails in Connect before any send, and the missing socket name
  // gives the cause.
  auto second = handler.Handle(Make("connect fails"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "dial " + socket_ + ": no such file or directory");
}

TEST_F(SyslogHandlerTest, ConcurrentRecordsArriveWhole) {
  Receiver receiver(socket_);
  SyslogHandler handler(socket_, fallbackWrite_.get());
  constexpr int kThreads = 8;
  constexpr int kRecords = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing t; the handler is
    // shared, which is the point of the test.
    threads.emplace_back([&handler, t] {
      for (int i = 0; i < kRecords; ++i) {
        Record r = Make("record");
        r.attrs.push_back({"thread", t});
        r.attrs.push_back({"n", i});
        (void)handler.Handle(r);
      }
    });
  }
  // The receiver's queue is short; it reads while the senders run.
  std::vector<int> next(kThreads, 0);
  int received = 0;
  // Expects 8 * 50 = 400 datagrams. A lost one ends the loop through the receive timeout and shows
  // in the count below.
  for (; received < kThreads * kRecords; ++received) {
    auto d = receiver.Wait();
    if (!d) break;
    const auto tpos = d->find(" thread=");
    const auto npos = d->find(" n=");
    ASSERT_NE(tpos, std::string::npos) << *d;
    ASSERT_NE(npos, std::string::npos) << *d;
    ASSERT_TRUE(d->ends_with("\n")) << *d;
    // 8 is the length of " thread=" and 3 that of " n="; stoi stops at the first character that is
    // not a digit.
    const int t = std::stoi(d->substr(tpos + 8));
    // Each thread counts n up from 0, so next[t] is the number due from it, however the threads
    // interleave.
    EXPECT_EQ(std::stoi(d->substr(npos + 3)), next[t]++)
        << "records of one thread keep their order";
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(received, kThreads * kRecords);
  // A full queue makes the blocking send wait instead of failing, so no record may turn up here.
  EXPECT_EQ(Fallback(), "");
}

}  // namespace
}  // namespace zan::syslog
