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
#include <cstring>
#include <filesystem>
#include <memory>

#include "utils/syslog/logger.h"

namespace zan::fuzz {

namespace {

constexpr std::uint32_t kLoopbackFirst = 0x7f000002;  // 127.0.0.2
constexpr std::uint32_t kLoopbackSources = 250;
// Every exchange waits until the server closed its connection, so descriptors and threads stay
// few; a leak of either per request passes these within a few thousand inputs.
constexpr unsigned kCountEvery = 256;
constexpr std::size_t kMaxDescriptors = 256;
constexpr std::size_t kMaxThreads = 128;

std::size_t Entries(const char* dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

void CheckResources() {
  static unsigned calls = 0;
  if (++calls % kCountEvery != 0) return;
  const std::size_t fds = Entries("/proc/self/fd");
  const std::size_t threads = Entries("/proc/self/task");
  ZAN_FUZZ_CHECK(fds <= kMaxDescriptors, std::to_string(fds) + " descriptors open");
  ZAN_FUZZ_CHECK(threads <= kMaxThreads, std::to_string(threads) + " threads");
}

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
  CheckResources();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Violated("socket");
  // The client closes first, so each exchange leaves a TIME_WAIT entry for a minute; at a
  // thousand exchanges a second one source address would run out of ports. Each of 250 loopback
  // source addresses has ports of its own.
  static unsigned next = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(kLoopbackFirst + next++ % kLoopbackSources);
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    Violated("bind a loopback source address", std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // libFuzzer's timer signal interrupts it; the connection still completes on its own.
    int err = errno;
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, kHangMillis) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) Violated("connect to the engine", std::strerror(err));
  }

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
