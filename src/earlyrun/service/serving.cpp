#include "earlyrun/service/serving.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "utils/utils/fd.h"
#include "utils/utils/process.h"

namespace earlyrun::service {

namespace {

using zan::Error;
using zan::Fail;
using zan::Status;
using zan::utils::UniqueFd;

constexpr const char* kShell = "/bin/bash";
constexpr const char* kPidfdLink = "anon_inode:[pidfd]";
constexpr int kHandedOver = 0;

// The lock this process holds, for HandOver; it is never closed: the process holds the lock until
// it ends.
int gLock = -1;

socklen_t LockAddress(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The leading NUL puts the name in the abstract namespace: no file, nothing left behind.
  const std::size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Descriptor `fd` is a socket bound to the lock's name: only a holder's descendant it was passed
// to can have one.
bool IsLock(int fd, std::string_view name) {
  sockaddr_un want{};
  const socklen_t wantLen = LockAddress(name, want);
  sockaddr_un got{};
  socklen_t gotLen = sizeof got;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) != 0) return false;
  return gotLen == wantLen && std::memcmp(&got, &want, wantLen) == 0;
}

bool IsPidfd(int fd) {
  char link[PATH_MAX];
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(path.c_str(), link, sizeof link);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)) == kPidfdLink;
}

bool IsPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Waits until `fd` is readable or hung up; false at the deadline. Signals do not end the wait.
bool WaitReadable(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

ServingClaim Refuse(std::string why) { return {false, std::move(why)}; }

// This start was given the lock: confirm, then wait for the predecessor to be gone.
ServingClaim TakeOver() {
  (void)::fcntl(kHandedLockFd, F_SETFD, FD_CLOEXEC);
  gLock = kHandedLockFd;
  if (!IsPidfd(kPredecessorFd) || !IsPipe(kConfirmFd)) {
    return Refuse("the serving lock was passed on without its predecessor; nothing is changed");
  }
  const char ready = '1';
  const bool confirmed = ::write(kConfirmFd, &ready, 1) == 1;
  ::close(kConfirmFd);
  if (!confirmed) {
    ::close(kPredecessorFd);
    return Refuse("the daemon this one replaces no longer waits for it; nothing is changed");
  }
  const bool ended = WaitReadable(kPredecessorFd, kPredecessorWait);
  ::close(kPredecessorFd);
  if (!ended) {
    return Refuse("the daemon this one replaces did not end within " +
                  std::to_string(kPredecessorWait.count()) + " s; nothing is changed");
  }
  return {true, ""};
}

}  // namespace

ServingClaim ClaimServing(std::string_view name) {
  if (IsLock(kHandedLockFd, name)) return TakeOver();
  UniqueFd lock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!lock.valid()) {
    return Refuse("cannot tell whether another installer daemon is serving: " +
                  Error::FromErrno("socket", std::string(name), errno).message());
  }
  sockaddr_un addr{};
  const socklen_t len = LockAddress(name, addr);
  if (::bind(lock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    if (errno == EADDRINUSE) {
      return Refuse("another installer daemon is serving; this start changes nothing and ends");
    }
    return Refuse("cannot tell whether another installer daemon is serving: " +
                  Error::FromErrno("bind", std::string(name), errno).message());
  }
  gLock = lock.release();
  return {true, ""};
}

Status HandOver(const std::string& shellLine, const std::string& workingDirectory,
                std::chrono::seconds confirmWait) {
  if (gLock < 0) return Fail("no serving lock to hand over");
  UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self.valid()) return Fail(Error::FromErrno("pidfd_open", "self", errno));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  UniqueFd confirmRead(ends[0]);
  UniqueFd confirmWrite(ends[1]);
  if (auto started = zan::utils::StartDetached(kShell, {"-c", shellLine}, workingDirectory,
                                               {gLock, self.get(), confirmWrite.get()});
      !started) {
    return started;
  }
  // Only the successor's copy may keep the pipe open: its end is the answer.
  confirmWrite.Reset();
  char answer = 0;
  if (!WaitReadable(confirmRead.get(), confirmWait)) {
    return Fail("the new daemon did not take over within " + std::to_string(confirmWait.count()) +
                " s");
  }
  if (::read(confirmRead.get(), &answer, 1) != 1) {
    return Fail("the new daemon ended before it took over");
  }
  // The successor serves from here; this process ends as a successful run does.
  std::fflush(nullptr);
  ::_exit(kHandedOver);
}

std::string ShellWord(std::string_view text) {
  std::string word = "'";
  for (const char c : text) {
    if (c == '\'') {
      word += "'\\''";
    } else {
      word += c;
    }
  }
  word += "'";
  return word;
}

}  // namespace earlyrun::service
