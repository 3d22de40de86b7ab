#include "support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "utils/syslog/logger.h"

namespace zan::fuzz {

namespace {

constexpr int kHangMillis = 10000;  // far beyond any answer on loopback; a hang is a finding

class DropLog final : public log::Handler {
 public:
  bool Enabled(log::Level) const override { return true; }
  Status Handle(const log::Record&) override { return {}; }
};

}  // namespace

void QuietLog() {
  log::SetDefault(std::make_shared<DropLog>());
  // The plain diagnostic lines of the code under test; libFuzzer reports on standard error.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
}

void Violated(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "\nproperty violated: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string MakeTempDir(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zan-fuzz-" +
                     std::string(tag) + "-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) Violated("mkdtemp", path);
  return path;
}

const std::string& MemFile(std::string_view bytes) {
  static const int fd = ::memfd_create("fuzz-input", MFD_CLOEXEC);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (fd < 0 || ::ftruncate(fd, 0) != 0) Violated("memfd usable");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n <= 0) Violated("memfd write");
    done += static_cast<std::size_t>(n);
  }
  return path;
}

std::string Exchange(int port, std::string_view bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Violated("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    Violated("connect to the engine");

  std::string answer;
  char buf[65536];
  bool writing = true;
  std::size_t sent = 0;
  while (true) {
    if (writing && sent == bytes.size()) {
      ::shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    const int ready = ::poll(&p, 1, kHangMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      ::close(fd);
      Violated("the engine answers or closes the connection", answer);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        answer.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;  // closed, or reset after the server stopped reading
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n =
          ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        writing = false;  // the server closed its reading side: read what it said
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace zan::fuzz
