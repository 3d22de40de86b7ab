#include "utils/minGin/server.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "utils/minGin/multipart.h"
#include "utils/minGin/proxy.h"
#include "utils/minGin/reply.h"
#include "utils/minGin/static.h"
#include "utils/minGin/url.h"
#include "utils/syslog/logger.h"
#include "utils/utils/fd.h"

namespace zan::minGin {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kStaticDir = "/static";
constexpr const char* kNotFoundMessage = "404 not found";
constexpr const char* kBadRequest = "400 Bad Request";
constexpr const char* kBusy = "503 Service Unavailable";
// A request of HTTP/1.1 must name its host: one without a Host header is malformed.
constexpr std::string_view kHttp11 = "HTTP/1.1";
constexpr std::string_view kContinue = "100-continue";
// The library writes this line just before it answers a request it could not read; its first
// argument is the status of that answer.
constexpr std::string_view kLibraryAnswerLine =
    "Error processing request (HTTP response code is %u";
constexpr const char* kPanicLine = "http: panic serving %s: %s";
constexpr const char* kDroppedSuffix = " (%u more like it since the last one logged)";

// The daemon's own descriptors beside its connections: the standard streams, the listener and
// the library's wake-up pipe, the syslog socket, and the pipes of the tools that the disk
// pipeline runs at once (three per tool, one tool per chosen disk and the checks beside them).
// Running out of them in the middle of preparing a disk would fail the installation.
constexpr std::uint64_t kReservedDescriptors = 64;
// What one connection holds at the most while its request runs: the client's socket, and a
// served file, or a proxied request's upstream socket and libcurl's socket pair, or a spilled
// upload part, or the output pipes of a tool.
constexpr std::uint64_t kDescriptorsPerConnection = 4;
constexpr unsigned kMaxConnections = 65535;  // one thread each; the library counts in unsigned
constexpr unsigned kConnectionTimeout = 0;   // some API calls run for minutes
// The pool of each connection holds its request head, the read buffer and the answer's head.
// libmicrohttpd clears the whole pool between keep-alive requests and keeps it while the
// connection is idle, so its size is both CPU per request and memory per idle connection; the
// read buffer grows within it by the increment only when a request needs more.
constexpr std::size_t kConnectionMemory = 32 * 1024;
constexpr std::size_t kConnectionMemoryIncrement = 4 * 1024;
constexpr int kListenBacklog = 4096;
constexpr std::size_t kStreamBlock = 64 * 1024;
constexpr auto kLogInterval = std::chrono::seconds(1);
// A piece of a body handled for longer than this has kept the library from reading.
constexpr auto kLongPiece = std::chrono::seconds(1);
// The C library's allocator gives back to the system only what is free at the top of each of
// its heaps. The pools, threads and requests of many connections at once leave the heaps full of
// free memory below something still in use (about 40 KiB per connection: 40 MiB after a
// thousand idle ones), which it would keep for the life of the process; trimming once the last
// connection of a burst has gone returns it. Below this many at once, what stays is small and a
// lone client's request need not pay for a trim.
constexpr unsigned kTrimAfterConnections = 32;

}  // namespace

void BurstRelease::Opened() {
  utils::MutexLock lock(mu_);
  peak_ = std::max(peak_, ++open_);
}

void BurstRelease::Closed() {
  {
    utils::MutexLock lock(mu_);
    if (open_ == 0 || --open_ > 0) return;
    if (std::exchange(peak_, 0) < burst_) return;
  }
  release_();
}

Engine::Impl::Impl(Engine& e, BodyLimits l)
    : engine(e),
      connections(kTrimAfterConnections, [] { (void)::malloc_trim(0); }),
      slots(1),
      bodies(l.memory, l.perAddress),
      limits(l) {}

bool BodyBudget::Resize(const std::string& address, std::size_t from, std::size_t to) {
  if (to == from) return true;
  utils::MutexLock lock(mu_);
  if (to < from) {
    used_ -= from - to;
    auto it = byAddress_.find(address);
    if (it != byAddress_.end() && (it->second -= from - to) == 0) byAddress_.erase(it);
    return true;
  }
  const std::size_t more = to - from;
  if (more > capacity_ - used_) return false;
  auto it = byAddress_.find(address);
  const std::size_t mine = it != byAddress_.end() ? it->second : 0;
  // An address that holds nothing may take one body of any size that fits: a route whose form
  // holds more than a share in memory still takes uploads.
  if (mine > 0 && more > share_ - std::min(share_, mine)) return false;
  used_ += more;
  if (it != byAddress_.end()) {
    it->second += more;
  } else {
    byAddress_.emplace(address, more);
  }
  return true;
}

bool BodyBudget::Admits(const std::string& address) const {
  utils::MutexLock lock(mu_);
  if (used_ >= capacity_) return false;
  auto it = byAddress_.find(address);
  return it == byAddress_.end() || it->second < share_;
}

std::size_t BodyBudget::used() const {
  utils::MutexLock lock(mu_);
  return used_;
}

std::size_t BodyBudget::usedBy(const std::string& address) const {
  utils::MutexLock lock(mu_);
  auto it = byAddress_.find(address);
  return it != byAddress_.end() ? it->second : 0;
}

bool BodyPace::Arrived(std::size_t size, Clock::time_point now) {
  handling_ = now;
  const Clock::duration waited = now - start_ - served_;
  if (waited >= window_) {
    // A piece that comes late comes within a window of silence (the library drops a body silent
    // for longer): the window before it must have brought its quota.
    const auto windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(window_).count();
    if (bytes_ < minRate_ * static_cast<std::size_t>(windowMs) / 1000) return false;
    start_ = now;
    served_ = {};
    bytes_ = 0;
  }
  bytes_ += size;
  return true;
}

void SlotTable::SetSlots(unsigned slots) {
  utils::MutexLock lock(mu_);
  slots_ = slots;
}

SlotTable::Slot* SlotTable::Opened(Slot& slot, Clock::time_point now) {
  utils::MutexLock lock(mu_);
  slot.since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  open_.insert(&slot);
  if (open_.size() - closing_ <= slots_) return nullptr;
  for (;;) {
    Slot* victim = nullptr;
    Clock::rep oldest = 0;
    for (Slot* s : open_) {
      if (s == &slot || s->state.load(std::memory_order_acquire) != Slot::kWaiting) continue;
      const Clock::rep since = s->since.load(std::memory_order_relaxed);
      if (victim == nullptr || since < oldest) {
        victim = s;
        oldest = since;
      }
    }
    const bool newcomer = victim == nullptr;
    if (newcomer) victim = &slot;
    // A connection whose request has just passed its head is no longer there to take: the
    // choice is made again. A newcomer that is already past its head stays, within the room
    // the library is given beyond the slots.
    int waiting = Slot::kWaiting;
    if (victim->state.compare_exchange_strong(waiting, Slot::kClosing, std::memory_order_acq_rel)) {
      ++closing_;
      return victim;
    }
    if (newcomer) return nullptr;
  }
}

void SlotTable::Waiting(Slot& slot, Clock::time_point now) {
  slot.since.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  int busy = Slot::kBusy;
  (void)slot.state.compare_exchange_strong(busy, Slot::kWaiting, std::memory_order_acq_rel);
}

bool SlotTable::Busy(Slot& slot) {
  int state = slot.state.load(std::memory_order_acquire);
  while (state != Slot::kClosing) {
    if (slot.state.compare_exchange_weak(state, Slot::kBusy, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

void SlotTable::Closed(Slot& slot) {
  utils::MutexLock lock(mu_);
  if (open_.erase(&slot) == 0) return;
  if (slot.state.load(std::memory_order_acquire) == Slot::kClosing) --closing_;
}

unsigned SlotTable::holding() const {
  utils::MutexLock lock(mu_);
  return static_cast<unsigned>(open_.size() - closing_);
}

// kAnswered: answered at its head (503, or what the route knew from it), its body not kept.
enum class Stage { kBadRequest, kStatic, kProxy, kRoute, kNotFound, kAnswered };

// The state of one request, from its request line until it is completed or abandoned.
struct Exchange {
  Exchange(BodyBudget& b, const BodyLimits& limits)
      : budget(b), pace(limits.minRate, limits.window, BodyPace::Clock::now()) {}

  // Makes what the body holds in memory `bytes`; false, with nothing changed, when the budget
  // has no room for it.
  bool Hold(std::size_t bytes) {
    if (!budget.Resize(req.RemoteAddr, held, bytes)) return false;
    held = bytes;
    return true;
  }

  BodyBudget& budget;
  std::size_t held = 0;  // taken from the budget
  BodyPace pace;
  Request req;
  bool started = false;
  Stage stage = Stage::kNotFound;
  std::string fileName;                 // kStatic
  const ReverseProxy* proxy = nullptr;  // kProxy
  std::shared_ptr<ProxyCall> call;
  const Route* route = nullptr;           // kRoute
  std::unique_ptr<FormReader> form;       // a route that reads a form, with a multipart body
  BodyPace::Clock::time_point feedStart;  // of the piece of the body being handled

  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (call) call->Abort();  // the upstream transfer has no reader any more
    (void)budget.Resize(req.RemoteAddr, held, 0);
  }
};

unsigned ConnectionLimit(std::uint64_t descriptors) {
  if (descriptors <= kReservedDescriptors + kDescriptorsPerConnection) return 1;
  return static_cast<unsigned>(std::min<std::uint64_t>(
      (descriptors - kReservedDescriptors) / kDescriptorsPerConnection, kMaxConnections));
}

bool LineThrottle::Allow(const void* kind, Clock::time_point now, unsigned& dropped) {
  utils::MutexLock lock(mu_);
  auto [it, fresh] = seen_.try_emplace(kind);
  Seen& s = it->second;
  if (!fresh && now - s.last < interval_) {
    ++s.dropped;
    return false;
  }
  dropped = std::exchange(s.dropped, 0);
  s.last = now;
  return true;
}

namespace {

// Whether the peer of a connection the library is not reading just now has closed it or reset
// it (what it sent before stays readable, so readability says nothing).
bool PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Never destroyed: the library's connection threads may still log while the process exits.
LineThrottle& LibraryLines() {
  static LineThrottle& throttle = *new LineThrottle(kLogInterval);
  return throttle;
}

// The socket of the connection that this thread serves (one thread per connection), or -1
// before its first request line.
thread_local int tConnectionSocket = -1;

std::string_view ReasonOf(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 413:
      return "Content Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// The library's own answer to a request it could not read sends some heads twice (a malformed
// Content-Length gets a 400 head that declares a body, then a second 400 head and that body),
// and it answers a request part it cannot fit in the connection's memory (a chunk-size line or
// a chunk extension of 100 KiB) 500, as if the server had failed. The one well-formed answer is
// sent here instead, before the library's, and the sending side shut, so that the library's
// bytes never reach the client and the connection ends.
void AnswerForLibrary(unsigned status) {
  if (tConnectionSocket < 0) return;
  if (status == 500) status = 413;
  const std::string text = std::to_string(status) + " " + std::string(ReasonOf(status));
  const std::string answer = "HTTP/1.1 " + text +
                             "\r\nConnection: close\r\nContent-Type: text/plain; "
                             "charset=utf-8\r\nContent-Length: " +
                             std::to_string(text.size() + 1) + "\r\n\r\n" + text + "\n";
  // At the head of a request nothing else is in the socket's buffer: it takes the answer whole.
  (void)::send(tConnectionSocket, answer.data(), answer.size(), MSG_NOSIGNAL);
  (void)::shutdown(tConnectionSocket, SHUT_WR);
}

void LogLibraryLine(void*, const char* format, va_list ap) {
  if (std::strncmp(format, kLibraryAnswerLine.data(), kLibraryAnswerLine.size()) == 0) {
    va_list args;
    va_copy(args, ap);
    AnswerForLibrary(va_arg(args, unsigned));
    va_end(args);
  }
  unsigned dropped = 0;
  if (!LibraryLines().Allow(format, LineThrottle::Clock::now(), dropped)) return;
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, ap);
  std::string line = buf;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (dropped > 0) {
    char more[64];
    std::snprintf(more, sizeof more, kDroppedSuffix, dropped);
    line += more;
  }
  log::Printf("%s", line.c_str());
}

// One Content-Length (or several equal ones) or Transfer-Encoding, never both.
bool FramingIsSound(const Headers& header) {
  const std::string* length = nullptr;
  bool encoded = false;
  for (const auto& [k, v] : header.fields()) {
    if (EqualFold(k, "Transfer-Encoding")) {
      encoded = true;
    } else if (EqualFold(k, "Content-Length")) {
      if (length != nullptr && TrimHeaderSpace(*length) != TrimHeaderSpace(v)) return false;
      length = &v;
    }
  }
  return !(encoded && length != nullptr);
}

// A method that is a token, a target of visible ASCII, and header lines without a line break
// inside. libmicrohttpd lets a bare CR through in the method and in values; forwarded by the
// proxy, "X-A: 1\rContent-Length: 5" is two lines to an upstream that ends lines at CR, which
// smuggles a request past us.
bool HeadIsSound(std::string_view method, std::string_view target, const Headers& header) {
  const auto isToken = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), IsTokenChar);
  };
  if (!isToken(method)) return false;
  // A request target is visible ASCII; anything else is sent percent-encoded.
  if (!std::all_of(target.begin(), target.end(), [](char c) { return c > ' ' && c < 0x7f; }))
    return false;
  for (const auto& [k, v] : header.fields()) {
    if (!isToken(k) || v.find_first_of("\r\n") != std::string::npos) return false;
  }
  return true;
}

// What one connection owns: the request it is serving. The library hands a request's Exchange
// back when the request completes, but not on every way a request can end (fuzzing found hostile
// streams whose Exchange was never handed back, a few KiB each); the connection frees what is left
// when the next request begins or when it closes. All of it runs on the connection's thread.
struct ConnectionState : SlotTable::Slot {
  Exchange* current = nullptr;
  int socket = -1;
};

ConnectionState* StateOf(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
}

void* OnRequestLine(void* cls, const char* uri, MHD_Connection* conn) {
  auto* impl = static_cast<Engine::Impl*>(cls);
  auto ex = std::make_unique<Exchange>(impl->bodies, impl->limits);
  ex->req.Target = uri != nullptr ? uri : "";
  if (ConnectionState* state = StateOf(conn)) {
    // The library no longer holds an earlier request's Exchange once it starts another.
    delete std::exchange(state->current, ex.get());
    tConnectionSocket = state->socket;
    SlotTable::Waiting(*state, SlotTable::Clock::now());  // a sign of life, in its head
  }
  return ex.release();  // owned by the request until OnCompleted, or by its connection
}

void OnCompleted(void*, MHD_Connection* conn, void** reqCls, MHD_RequestTerminationCode) {
  auto* ex = static_cast<Exchange*>(std::exchange(*reqCls, nullptr));
  if (ex == nullptr) return;
  ConnectionState* state = StateOf(conn);
  if (state != nullptr) SlotTable::Waiting(*state, SlotTable::Clock::now());
  if (state == nullptr) {
    delete ex;
  } else if (state->current == ex) {
    state->current = nullptr;
    delete ex;
  }
  // Otherwise the connection has already freed it.
}

// The library tells of connections opening and closing on its listening thread, and closes a
// connection's socket only after telling of it: a connection told to close here still owns its
// socket, and shutting that socket down makes its own thread see the end and close.
void OnConnection(void* cls, MHD_Connection* conn, void** socketContext,
                  MHD_ConnectionNotificationCode code) {
  auto* impl = static_cast<Engine::Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new (std::nothrow) ConnectionState;
    *socketContext = state;
    impl->connections.Opened();
    if (state == nullptr) return;
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info != nullptr) state->socket = info->connect_fd;
    if (SlotTable::Slot* victim = impl->slots.Opened(*state, SlotTable::Clock::now())) {
      (void)::shutdown(static_cast<ConnectionState*>(victim)->socket, SHUT_RDWR);
    }
  }
  if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    auto* state = static_cast<ConnectionState*>(std::exchange(*socketContext, nullptr));
    if (state != nullptr) {
      impl->slots.Closed(*state);
      delete state->current;
    }
    delete state;
    impl->connections.Closed();
  }
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->Add(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

std::string ClientAddress(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  const sockaddr* sa = info->client_addr;
  if (sa->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  } else if (sa->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  const long n = (*static_cast<std::shared_ptr<BodySource>*>(cls))->Read(buf, max);
  if (n > 0) return n;
  return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeStream(void* cls) {
  std::unique_ptr<std::shared_ptr<BodySource>> owned(
      static_cast<std::shared_ptr<BodySource>*>(cls));
}

bool Send(MHD_Connection* conn, Reply reply) {
  MHD_Response* r = nullptr;
  if (reply.file.valid()) {
    r = MHD_create_response_from_fd_at_offset64(reply.length, reply.file.get(), reply.offset);
    if (r != nullptr) reply.file.release();  // the response closes it
  } else if (reply.stream) {
    auto source = std::make_unique<std::shared_ptr<BodySource>>(reply.stream);
    r = MHD_create_response_from_callback(reply.streamSize ? *reply.streamSize : MHD_SIZE_UNKNOWN,
                                          kStreamBlock, &ReadStream, source.get(), &FreeStream);
    if (r != nullptr) source.release();  // freed by FreeStream
  } else {
    r = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                        MHD_RESPMEM_MUST_COPY);
  }
  if (r == nullptr) return false;
  for (const auto& [k, v] : reply.header.fields())
    (void)MHD_add_response_header(r, k.c_str(), v.c_str());
  const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(reply.status), r);
  MHD_destroy_response(r);
  return queued == MHD_YES;
}

Reply FromResponse(Response& w) {
  Reply r;
  r.status = w.Status == 0 ? 200 : w.Status;
  r.header = std::move(w.Header);
  r.body = std::move(w.Body);
  return r;
}

MHD_Result OnAccess(void* cls, MHD_Connection* conn, const char*, const char* method,
                    const char* version, const char* upload, size_t* uploadSize, void** reqCls) {
  auto* ex = static_cast<Exchange*>(*reqCls);
  if (ex == nullptr) return MHD_NO;  // every request passes OnRequestLine first
  return static_cast<Engine::Impl*>(cls)->Access(conn, method, version, upload, uploadSize, *ex)
             ? MHD_YES
             : MHD_NO;
}

}  // namespace

bool Engine::Impl::Access(MHD_Connection* conn, const char* method, const char* version,
                          const char* upload, std::size_t* uploadSize, Exchange& ex) {
  try {
    if (!ex.started) return Begin(conn, method, version, ex);
    if (*uploadSize > 0) {
      const bool fed = Feed(conn, ex, upload, *uploadSize);
      *uploadSize = 0;
      return fed;
    }
    return Respond(conn, ex);
  } catch (const std::exception& err) {
    // A failing handler costs its connection, not the process.
    log::Printf(kPanicLine, ex.req.RemoteAddr.c_str(), err.what());
    return false;
  }
}

void Engine::Impl::Choose(Exchange& ex) const {
  const Engine& e = engine;
  const std::string& path = ex.req.Path;
  // Without a static directory there are no pages, rather than the file system's root.
  const bool pages = !e.staticPath_.empty();
  if (pages && path == "/") {
    ex.stage = Stage::kStatic;
    ex.fileName = e.staticPath_ + "/" + e.root_;
    return;
  }
  if (pages && path.starts_with(kStaticPrefix)) {
    ex.stage = Stage::kStatic;
    ex.fileName = e.staticPath_ + path.substr(kStaticDir.size());
    return;
  }
  if (e.urlProxy_) {
    for (const auto& [prefix, proxy] : *e.urlProxy_) {
      if (path.starts_with(prefix)) {
        ex.stage = Stage::kProxy;
        ex.proxy = proxy.get();
        return;
      }
    }
  }
  ex.route = e.router_.find(RouteKey(ex.req.Method, path));
  ex.stage = ex.route != nullptr ? Stage::kRoute : Stage::kNotFound;
}

bool Engine::Impl::Begin(MHD_Connection* conn, const char* method, const char* version,
                         Exchange& ex) {
  ex.started = true;
  Request& req = ex.req;
  req.Method = method != nullptr ? method : "";
  MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectHeader, &req.Header);
  req.RemoteAddr = ClientAddress(conn);
  // Past its head, a request may run for minutes: a connection told to make room for a newcomer
  // goes no further.
  if (ConnectionState* state = StateOf(conn); state != nullptr && !SlotTable::Busy(*state))
    return false;
  if (!FramingIsSound(req.Header) || !HeadIsSound(req.Method, req.Target, req.Header) ||
      (version != nullptr && version == kHttp11 && req.Header.Get("Host") == nullptr)) {
    // Two readings of where the body ends, or of where a header line ends, are how requests are
    // smuggled past a proxy: answer and leave the connection, whose next bytes cannot be trusted.
    // A request of HTTP/1.1 without a host is answered the same way.
    Reply r = TextReply(400, kBadRequest);
    r.header.Set("Connection", "close");
    return Send(conn, std::move(r));
  }
  req.HasBody =
      req.Header.Get("Content-Length") != nullptr || req.Header.Get("Transfer-Encoding") != nullptr;
  if (req.HasBody) {
    // From here until the body is in, a client that sends nothing for a whole window loses the
    // request; the handler that follows and the idle connection afterwards have no limit.
    (void)MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT,
                                    static_cast<unsigned>(limits.window.count()));
  }
  if (!ParseTarget(req.Target, req)) {
    ex.stage = Stage::kBadRequest;
    return true;
  }
  Choose(ex);
  if (ex.stage == Stage::kRoute && AnswerAtHead(conn, ex)) {
    ex.stage = Stage::kAnswered;
    return true;
  }
  if (ex.stage == Stage::kProxy) {
    ex.call = ex.proxy->Start(
        req, MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd);
  } else if (ex.stage == Stage::kRoute && ex.route->form) {
    // Only a route that reads a form streams it; its boundary errors show through FormFile,
    // which parses the kept body instead.
    if (const std::string* type = req.Header.Get("Content-Type")) {
      if (auto boundary = FormBoundary(*type)) {
        FormLimits limits = *ex.route->form;
        limits.clientGone =
            [fd = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd] {
              return PeerGone(fd);
            };
        ex.form = std::make_unique<FormReader>(std::move(*boundary), std::move(limits));
      }
    }
  }
  // A form takes from the budget now, while the library can still answer, the most its reader
  // holds beside a piece of input; a kept body takes only what arrives, as it arrives, so that
  // a large announced length holds nothing, and begins only while its address holds less than
  // its share. One that does not fit is answered 503 before any of it is read, and the
  // connection ends.
  const bool fits =
      ex.form ? ex.Hold(FormReader::MostHeld(*ex.route->form) + kConnectionMemory)
              : !(ex.stage == Stage::kRoute && req.HasBody && !bodies.Admits(req.RemoteAddr));
  if (!fits) {
    ex.form.reset();
    ex.stage = Stage::kAnswered;
    Reply r = TextReply(503, kBusy);
    r.header.Set("Connection", "close");
    return Send(conn, std::move(r));
  }
  return true;
}

bool Engine::Impl::AnswerAtHead(MHD_Connection* conn, Exchange& ex) const {
  // Only a client that waits to be told may be answered before its body: one that is sending it
  // would see its connection cut while it sends, and could miss the answer.
  const std::string* expect = ex.req.Header.Get("Expect");
  if (expect == nullptr || !EqualFold(TrimHeaderSpace(*expect), kContinue)) return false;
  Request& req = ex.req;
  Response w;
  Context c(req, w);
  if (ex.route->atHead) {
    (void)ex.route->atHead(c);
  }
  if (w.Status == 0 && !ex.route->form) {
    // A kept body past the cap would be answered as too large once in: answered so now.
    const std::string* length = req.Header.Get("Content-Length");
    std::uint64_t announced = 0;
    if (length != nullptr) {
      const std::string_view v = TrimHeaderSpace(*length);
      (void)std::from_chars(v.data(), v.data() + v.size(), announced);
    }
    if (announced <= kMaxBodyBytes) return false;
    req.BodyTooLarge = true;
    (void)ex.route->handler(c);
  }
  if (w.Status == 0) return false;
  Reply r = FromResponse(w);
  r.header.Set("Connection", "close");
  return Send(conn, std::move(r));
}

bool Engine::Impl::Feed(MHD_Connection* conn, Exchange& ex, const char* data,
                        std::size_t size) const {
  if (!ex.pace.Arrived(size, BodyPace::Clock::now())) return false;
  const auto handled = [&] {
    const auto now = BodyPace::Clock::now();
    // A piece that kept the server long (an upload waiting for its place) would leave the
    // library's silence timer to run out while nothing was read: it starts again.
    if (now - std::exchange(ex.feedStart, now) > kLongPiece) {
      (void)MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT, 0);
      (void)MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT,
                                      static_cast<unsigned>(limits.window.count()));
    }
    ex.pace.Handled(now);
  };
  ex.feedStart = BodyPace::Clock::now();
  Request& req = ex.req;
  if (ex.stage == Stage::kProxy) {
    ex.call->Body(std::string_view(data, size));
  } else if (ex.stage == Stage::kRoute && ex.form) {
    ex.form->Feed(std::string_view(data, size));
    // Within what Begin took, unless the reader's bound was passed after all.
    const std::size_t held = ex.form->MemoryHeld();
    if (held > ex.held && !ex.Hold(held)) return false;
  } else if (ex.stage == Stage::kRoute && !req.BodyTooLarge) {
    if (req.Body.size() + size > kMaxBodyBytes) {
      req.BodyTooLarge = true;
      std::string().swap(req.Body);
      (void)ex.Hold(0);
    } else {
      // A kept body takes its memory as it grows. The library cannot answer once a body has
      // begun, so one that does not fit loses its connection.
      const std::size_t needed = req.Body.size() + size;
      if (needed > req.Body.capacity()) {
        const std::size_t grown =
            std::min(std::max(needed, 2 * req.Body.capacity()), kMaxBodyBytes);
        if (!ex.Hold(grown)) return false;
        req.Body.reserve(grown);
      }
      req.Body.append(data, size);
    }
  }
  // Every other stage reads the body only to keep the connection in step.
  handled();
  return true;
}

bool Engine::Impl::Respond(MHD_Connection* conn, Exchange& ex) const {
  // The body is in: the handler may take minutes, and the connection then waits for the
  // client's next request as long as it likes.
  (void)MHD_set_connection_option(conn, MHD_CONNECTION_OPTION_TIMEOUT, kConnectionTimeout);
  switch (ex.stage) {
    case Stage::kBadRequest:
      return Send(conn, TextReply(400, kBadRequest));
    case Stage::kAnswered:
      return true;
    case Stage::kStatic:
      return Send(conn, ServeFile(ex.req, ex.fileName));
    case Stage::kProxy:
      return Send(conn, ex.call->Finish());
    case Stage::kRoute:
      if (ex.form) ex.req.Form = ex.form->Finish();
      break;
    case Stage::kNotFound:
      break;
  }
  Response w;
  Context c(ex.req, w);
  if (ex.stage == Stage::kRoute) {
    (void)ex.route->handler(c);  // it has answered; its error result is for no one here
  } else {
    ResponseBody body;
    body.Code = false;
    body.Message = kNotFoundMessage;
    c.JSON(404, body);
  }
  return Send(conn, FromResponse(w));
}

Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": missing port in address");
  ListenAddress out;
  out.host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return Fail("listen tcp " + addr + ": invalid port");
  }
  return out;
}

namespace {

Result<utils::UniqueFd> Listen(const std::string& addr) {
  auto where = ParseListenAddress(addr);
  if (!where) return Fail(where.error());
  const std::string prefix = "listen tcp " + addr + ": ";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(where->port));
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  if (!where->host.empty() && ::inet_pton(AF_INET, where->host.c_str(), &sa.sin_addr) != 1) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(where->host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr)
      return Fail(prefix + "lookup " + where->host + ": " + ::gai_strerror(rc));
    sa.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(prefix + "socket: " + ErrnoText(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one,
                     sizeof one);  // restart without waiting
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(prefix + "bind: " + ErrnoText(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return Fail(prefix + "listen: " + ErrnoText(errno));
  return fd;
}

}  // namespace

Result<int> Engine::Impl::Start(const std::string& addr) {
  utils::MutexLock lock(mu);
  if (daemon != nullptr) return Fail("http: the server is already running");
  auto fd = Listen(addr);
  if (!fd) return Fail(fd.error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail("listen tcp " + addr + ": getsockname: " + ErrnoText(errno));
  }
  // The slots leave the descriptors that the daemon's own work needs. A client that arrives
  // when every slot is taken gets the slot of the connection idle longest (SlotTable); the
  // library itself, which resets any connection beyond its limit, is given room beyond the
  // slots for the connections that are closing to make room.
  rlimit files{};
  const std::uint64_t descriptors =
      ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? static_cast<std::uint64_t>(files.rlim_cur) : 1024;
  const unsigned connections =
      ConnectionLimit(descriptors - std::min<std::uint64_t>(descriptors, kClosingConnections));
  slots.SetSlots(connections);
  // Every method reaches the dispatch; the library answers nothing by itself beyond protocol
  // errors and "100 Continue".
  // One option and its values per line.
  // clang-format off
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &OnAccess, this,
      MHD_OPTION_EXTERNAL_LOGGER, &LogLibraryLine, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd->get()),
      MHD_OPTION_CONNECTION_LIMIT, connections + kClosingConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_CONNECTION_MEMORY_INCREMENT, kConnectionMemoryIncrement,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, this,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
      MHD_OPTION_NOTIFY_CONNECTION, &OnConnection, this,
      MHD_OPTION_END);
  // clang-format on
  if (d == nullptr) return Fail("listen tcp " + addr + ": the HTTP server could not start");
  fd->release();  // the daemon closes it when it stops
  daemon = d;
  stopped = false;
  return static_cast<int>(ntohs(bound.sin_port));
}

void Engine::Impl::Stop() {
  MHD_Daemon* d = nullptr;
  {
    utils::MutexLock lock(mu);
    d = std::exchange(daemon, nullptr);
  }
  if (d != nullptr) MHD_stop_daemon(d);
  utils::MutexLock lock(mu);
  stopped = true;
  cv.NotifyAll();
}

unsigned Engine::Impl::Connections() {
  utils::MutexLock lock(mu);
  if (daemon == nullptr) return 0;
  // The library counts a connection until it has joined its thread, told of its end (where its
  // records are freed) and freed its own part of it.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
  return info != nullptr ? info->num_connections : 0;
}

void Engine::Impl::Wait() {
  utils::MutexLock lock(mu);
  while (!stopped) cv.Wait(mu);
}

}  // namespace zan::minGin
