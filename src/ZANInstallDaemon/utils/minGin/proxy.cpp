#include "utils/minGin/proxy.h"

#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "utils/httpClient/httpClient.h"
#include "utils/minGin/url.h"
#include "utils/syslog/logger.h"
#include "utils/utils/mutex.h"

namespace zan::minGin {

namespace {

constexpr const char* kProxyErrorLine = "http: proxy error: %s";
constexpr std::size_t kPipeBytes = 256 * 1024;  // per direction and request
constexpr long kCurlBuffer = 64 * 1024;
// How often a connection thread waiting for the upstream looks whether its client is still there.
constexpr auto kClientCheck = std::chrono::milliseconds(250);
constexpr const char* kClientGone = "the client closed the connection";
constexpr std::string_view kHopByHop[] = {
    "Connection",
    "Proxy-Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Te",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
};

std::string JoinPath(std::string_view a, std::string_view b) {
  const bool aSlash = a.ends_with('/');
  const bool bSlash = b.starts_with('/');
  if (aSlash && bSlash) return std::string(a) + std::string(b.substr(1));
  if (!aSlash && !bSlash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

std::optional<std::uint64_t> ParseLength(std::string_view s) {
  s = TrimHeaderSpace(s);
  std::uint64_t v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The client's socket, watched while the connection's thread waits for the upstream: the HTTP
// server reads nothing of a connection whose thread is busy in the proxy, so it cannot see the
// client go away, and a silent upstream would hold the thread, the transfer and both sockets.
class ClientWatch {
 public:
  explicit ClientWatch(int fd) : fd_(fd) {}
  // True once the client has closed (or shut down the sending side of) its connection, or reset
  // it. Only the connection's own thread may ask: the socket is open as long as it runs.
  bool Gone() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  // Waits on `cv` for a wake-up, or at most until the next look at the client: false when that
  // finds it gone. The caller waits in a loop on what it waits for.
  bool Wait(utils::Mutex& mu, utils::CondVar& cv) const ZAN_REQUIRES(mu) {
    if (fd_ < 0) {
      cv.Wait(mu);
      return true;
    }
    return cv.WaitFor(mu, kClientCheck) || !Gone();
  }

 private:
  int fd_;
};

// Bytes from one thread to another, at most about `cap` of them waiting. Either side may give
// up: the writer by closing (cleanly or not), the reader by cancelling; a side that waits for the
// other also gives up when its client is gone.
class BytePipe {
 public:
  // False when the reader is gone or the client went away while waiting; the bytes are then
  // dropped.
  bool Write(std::string_view data, const ClientWatch& client) {
    utils::MutexLock lock(mu_);
    while (!cancelled_ && buf_.size() - head_ >= kPipeBytes) {
      if (!client.Wait(mu_, cv_)) cancelled_ = true;
    }
    if (cancelled_) return false;
    if (head_ > 0) {
      buf_.erase(0, head_);
      head_ = 0;
    }
    buf_.append(data);
    cv_.NotifyAll();
    return true;
  }
  // >0 bytes copied, 0 at a clean end, -1 when the writer failed, the reader cancelled or the
  // client went away while waiting.
  long Read(char* out, std::size_t max, const ClientWatch& client) {
    utils::MutexLock lock(mu_);
    while (!cancelled_ && !closed_ && head_ >= buf_.size()) {
      if (!client.Wait(mu_, cv_)) {
        cancelled_ = true;
        return -1;
      }
    }
    if (head_ < buf_.size()) {
      const std::size_t n = std::min(max, buf_.size() - head_);
      std::memcpy(out, buf_.data() + head_, n);
      head_ += n;
      if (head_ == buf_.size()) {
        buf_.clear();
        head_ = 0;
      }
      cv_.NotifyAll();
      return static_cast<long>(n);
    }
    return (closed_ && ok_ && !cancelled_) ? 0 : -1;
  }
  void Close(bool ok) {
    utils::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    ok_ = ok;
    cv_.NotifyAll();
  }
  void Cancel() {
    utils::MutexLock lock(mu_);
    cancelled_ = true;
    cv_.NotifyAll();
  }

 private:
  utils::Mutex mu_;
  utils::CondVar cv_;  // bytes were written or read, or a side ended (with mu_)
  std::string buf_ ZAN_GUARDED_BY(mu_);
  std::size_t head_ ZAN_GUARDED_BY(mu_) = 0;  // bytes of buf_ already read
  bool closed_ ZAN_GUARDED_BY(mu_) = false;
  bool ok_ ZAN_GUARDED_BY(mu_) = false;
  bool cancelled_ ZAN_GUARDED_BY(mu_) = false;
};

// The upstream transfer's own end of a pipe never waits on the client.
const ClientWatch kNoClient(-1);

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

}  // namespace

void RemoveHopByHop(Headers& h) {
  // The Connection header names further headers that are meant for this hop only.
  const std::string named = h.Joined("Connection");
  std::string_view rest = named;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view token = TrimHeaderSpace(rest.substr(0, comma));
    if (!token.empty()) h.Del(token);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  for (const std::string_view name : kHopByHop) h.Del(name);
}

struct ProxyCall::State {
  // Fixed before the thread starts.
  std::string url;
  std::string method;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  bool hasBody = false;
  std::optional<std::uint64_t> bodySize;
  bool head = false;

  ClientWatch client{-1};  // the client's socket, looked at by the connection's thread only
  BytePipe up;             // the client's body towards the upstream
  BytePipe down;           // the upstream's body towards the client
  std::atomic<bool> aborted{false};

  utils::Mutex mu;
  utils::CondVar cv;  // the headers are in, or the transfer finished (with mu)
  bool headersDone ZAN_GUARDED_BY(mu) = false;
  bool finished ZAN_GUARDED_BY(mu) = false;
  std::string error ZAN_GUARDED_BY(mu);  // why the transfer failed
  int status ZAN_GUARDED_BY(mu) = 0;
  Headers upstream ZAN_GUARDED_BY(mu);
  std::vector<Headers::Field> pending ZAN_GUARDED_BY(mu);  // headers of the answer being read

  std::thread thread;

  void Run();
  void HeaderLine(std::string_view line);
};

void ProxyCall::State::HeaderLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    const std::size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos)
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    utils::MutexLock lock(mu);
    status = code;
    pending.clear();
    return;
  }
  utils::MutexLock lock(mu);
  if (line.empty()) {
    if (status >= 100 && status < 200) return;  // an interim answer; the real one follows
    for (auto& [k, v] : pending) upstream.Add(std::move(k), std::move(v));
    headersDone = true;
    cv.NotifyAll();
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !pending.empty()) {
    std::string& value = pending.back().second;  // a folded continuation
    value += ' ';
    value += TrimHeaderSpace(line);
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  pending.emplace_back(TrimHeaderSpace(line.substr(0, colon)),
                       TrimHeaderSpace(line.substr(colon + 1)));
}

void ProxyCall::State::Run() {
  char errbuf[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  CURLcode rc = CURLE_FAILED_INIT;
  if (easy) {
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the path goes upstream unchanged
    // The upstream is a local service: a proxy named in the environment (http_proxy, all_proxy)
    // cannot reach it, so none is ever used.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kCurlBuffer);
    curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kCurlBuffer);
    // An early error answer must not stop the body half-way: the client sends it all anyway.
    curl_easy_setopt(h, CURLOPT_KEEP_SENDING_ON_ERROR, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The daemon starts programs while requests run: no socket of ours may reach them.
    curl_easy_setopt(
        h, CURLOPT_OPENSOCKETFUNCTION, +[](void*, curlsocktype, curl_sockaddr* a) -> curl_socket_t {
          return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
        });
    if (hasBody) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                       bodySize ? static_cast<curl_off_t>(*bodySize) : curl_off_t{-1});
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      curl_easy_setopt(
          h, CURLOPT_READFUNCTION, +[](char* buf, size_t size, size_t n, void* p) -> size_t {
            const long got = static_cast<State*>(p)->up.Read(buf, size * n, kNoClient);
            return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
          });
      if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (head) {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(
        h, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
          static_cast<State*>(p)->HeaderLine(std::string_view(data, size * n));
          return size * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t n, void* p) -> size_t {
          const bool taken =
              static_cast<State*>(p)->down.Write(std::string_view(data, size * n), kNoClient);
          return taken ? size * n : 0;
        });
    // Called about once a second even while nothing moves: the way out for an abort.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION,
        +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
          return static_cast<State*>(p)->aborted.load() ? 1 : 0;
        });
    rc = curl_easy_perform(h);
  }
  up.Cancel();
  down.Close(rc == CURLE_OK);
  bool logNow = false;
  std::string failure;
  {
    utils::MutexLock lock(mu);
    finished = true;
    if (rc != CURLE_OK) error = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    // Before the headers, Finish reports the failure; after them only the log can.
    logNow = rc != CURLE_OK && headersDone && !aborted.load();
    if (logNow) failure = error;
    cv.NotifyAll();
  }
  if (logNow) log::Printf(kProxyErrorLine, failure.c_str());
}

ProxyCall::ProxyCall(std::unique_ptr<State> state) : s_(std::move(state)) {
  s_->thread = std::thread([s = s_.get()] { s->Run(); });
}

ProxyCall::~ProxyCall() {
  Abort();
  if (s_->thread.joinable()) s_->thread.join();
}

void ProxyCall::Body(std::string_view data) {
  // A transfer that ended early (the upstream answered before taking the whole body) keeps its
  // answer for the client; only a client that went away ends it here.
  if (!s_->up.Write(data, s_->client) && s_->client.Gone()) Abort();
}

Reply ProxyCall::Finish() {
  s_->up.Close(true);
  State& s = *s_;
  Reply r;
  bool waited = true;
  std::optional<std::string> error;  // the transfer's failure before its headers
  {
    utils::MutexLock lock(s.mu);
    while (waited && !s.headersDone && !s.finished) waited = s.client.Wait(s.mu, s.cv);
    if (!waited || !s.headersDone) {
      error = waited ? s.error : std::string(kClientGone);
    } else {
      r.status = s.status;
      r.header = s.upstream;
    }
  }
  if (error) {
    if (!waited) Abort();
    log::Printf(kProxyErrorLine, error->c_str());
    Reply failed;
    failed.status = 502;
    return failed;
  }
  RemoveHopByHop(r.header);
  const std::string* length = r.header.Get("Content-Length");
  if (length != nullptr) r.streamSize = ParseLength(*length);
  r.header.Del("Content-Length");  // the server writes its own from streamSize
  // Answers that never carry a body.
  if (r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200)) r.streamSize = 0;
  r.stream = shared_from_this();
  return r;
}

void ProxyCall::Abort() {
  s_->aborted.store(true);
  s_->up.Cancel();
  s_->down.Cancel();
}

long ProxyCall::Read(char* buf, std::size_t max) {
  const long n = s_->down.Read(buf, max, s_->client);
  if (n < 0) Abort();  // the answer broke off or its client is gone: the transfer has no use
  return n;
}

Result<std::shared_ptr<const ReverseProxy>> ReverseProxy::New(const std::string& target) {
  httpClient::GlobalInit();
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("proxy: out of memory");
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(u, &curl_url_cleanup);
  if (curl_url_set(u, CURLUPART_URL, target.c_str(), 0) != CURLUE_OK) {
    return Fail("proxy: invalid target URL " + target);
  }
  auto part = [&](CURLUPart which) -> std::string {
    char* s = nullptr;
    if (curl_url_get(u, which, &s, 0) != CURLUE_OK || s == nullptr) return "";
    std::string out(s);
    curl_free(s);
    return out;
  };
  auto p = std::make_shared<ReverseProxy>();
  p->base_ = part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST);
  if (const std::string port = part(CURLUPART_PORT); !port.empty()) p->base_ += ":" + port;
  p->path_ = part(CURLUPART_PATH);
  p->query_ = part(CURLUPART_QUERY);
  return std::shared_ptr<const ReverseProxy>(std::move(p));
}

std::string ReverseProxy::UpstreamURL(const Request& req) const {
  std::string url = base_ + EscapeForRequestLine(JoinPath(path_, req.RawPath));
  std::string query =
      query_.empty() || req.RawQuery.empty() ? query_ + req.RawQuery : query_ + "&" + req.RawQuery;
  if (!query.empty()) {
    url += '?';
    url += EscapeForRequestLine(query);
  }
  return url;
}

Headers ReverseProxy::UpstreamHeaders(const Request& req) const {
  Headers h = req.Header;
  RemoveHopByHop(h);
  // The transfer sets these itself from the target and the body.
  h.Del("Host");
  h.Del("Content-Length");
  h.Del("Expect");
  std::string forwarded = h.Joined("X-Forwarded-For");
  forwarded += (forwarded.empty() ? "" : ", ") + req.RemoteAddr;
  h.Set("X-Forwarded-For", forwarded);
  return h;
}

std::shared_ptr<ProxyCall> ReverseProxy::Start(const Request& req, int clientFd) const {
  auto s = std::make_unique<ProxyCall::State>();
  s->client = ClientWatch(clientFd);
  s->url = UpstreamURL(req);
  s->method = req.Method;
  s->head = req.Method == "HEAD";
  s->hasBody = req.HasBody;
  if (const std::string* length = req.Header.Get("Content-Length"))
    s->bodySize = ParseLength(*length);
  if (req.Header.Get("Transfer-Encoding") != nullptr) s->bodySize.reset();

  const Headers h = UpstreamHeaders(req);
  curl_slist* list = nullptr;
  auto add = [&](const std::string& line) {
    if (curl_slist* l = curl_slist_append(list, line.c_str())) list = l;
  };
  for (const auto& [k, v] : h.fields()) {
    // "Name;" is how the transfer sends a header with an empty value ("Name:" would remove it).
    add(v.empty() ? k + ";" : k + ": " + v);
  }
  if (h.Get("Accept") == nullptr) add("Accept:");  // no default of the transfer's own
  add("Expect:");
  s->headers.reset(list);
  return std::make_shared<ProxyCall>(std::move(s));
}

}  // namespace zan::minGin
