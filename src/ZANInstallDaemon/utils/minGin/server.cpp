#include "utils/minGin/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <exception>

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
constexpr const char* kMultipartType = "multipart/form-data";
constexpr const char* kNoBoundary = "multipart: the Content-Type names no usable boundary";
constexpr const char* kMalformedForm = "multipart: malformed form data";
constexpr const char* kTruncatedForm = "multipart: the form ends before its closing boundary";
constexpr const char* kPanicLine = "http: panic serving %s: %s";

constexpr unsigned kConnectionLimit = 65535;  // no practical limit: one thread each
constexpr unsigned kConnectionTimeout = 0;    // some API calls run for minutes
// libmicrohttpd clears the whole pool between keep-alive requests: at 1 MiB that memset was two
// thirds of the CPU of small requests (and 1 MiB per open connection); 256 KiB still holds the
// headers and large upload reads.
constexpr std::size_t kConnectionMemory = 256 * 1024;
constexpr int kListenBacklog = 4096;
constexpr std::size_t kPostBuffer = 512 * 1024;
constexpr std::size_t kStreamBlock = 64 * 1024;

enum class Stage { kBadRequest, kStatic, kProxy, kRoute, kNotFound };

// The state of one request, from its request line until it is completed or abandoned.
struct Exchange {
  Request req;
  bool started = false;
  Stage stage = Stage::kNotFound;
  std::string fileName;                 // kStatic
  const ReverseProxy* proxy = nullptr;  // kProxy
  std::shared_ptr<ProxyCall> call;
  const HandlerFunc* handler = nullptr;  // kRoute
  MHD_PostProcessor* pp = nullptr;
  std::unique_ptr<FormBuilder> form;
  bool formStopped = false;

  Exchange() = default;
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (pp != nullptr) MHD_destroy_post_processor(pp);
    if (call) call->Abort();  // the upstream transfer has no reader any more
  }
};

void LogLibraryLine(void*, const char* format, va_list ap) {
  char buf[1024];
  std::vsnprintf(buf, sizeof buf, format, ap);
  log::Printf("%s", buf);
}

void* OnRequestLine(void*, const char* uri, MHD_Connection*) {
  auto ex = std::make_unique<Exchange>();
  ex->req.Target = uri != nullptr ? uri : "";
  return ex.release();  // owned by the request until OnCompleted
}

void OnCompleted(void*, MHD_Connection*, void** reqCls, MHD_RequestTerminationCode) {
  std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*reqCls));
  *reqCls = nullptr;
}

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<Headers*>(cls)->Add(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

std::string ClientAddress(MHD_Connection* conn) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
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

MHD_Result OnFormPiece(void* cls, MHD_ValueKind, const char* key, const char* filename, const char* contentType,
                       const char*, const char* data, uint64_t off, size_t size) {
  auto* ex = static_cast<Exchange*>(cls);
  auto piece = ex->form->Piece(key != nullptr ? key : "", filename, contentType, std::string_view(data, size), off);
  if (piece) return MHD_YES;
  ex->form->Failed(piece.error());
  ex->formStopped = true;
  return MHD_NO;
}

ssize_t ReadStream(void* cls, uint64_t, char* buf, size_t max) {
  const long n = (*static_cast<std::shared_ptr<BodySource>*>(cls))->Read(buf, max);
  if (n > 0) return n;
  return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
}

void FreeStream(void* cls) { std::unique_ptr<std::shared_ptr<BodySource>> owned(static_cast<std::shared_ptr<BodySource>*>(cls)); }

MHD_Result Send(MHD_Connection* conn, Reply reply) {
  MHD_Response* r = nullptr;
  if (reply.file.valid()) {
    r = MHD_create_response_from_fd_at_offset64(reply.length, reply.file.get(), reply.offset);
    if (r != nullptr) reply.file.release();  // the response closes it
  } else if (reply.stream) {
    auto source = std::make_unique<std::shared_ptr<BodySource>>(reply.stream);
    r = MHD_create_response_from_callback(reply.streamSize ? *reply.streamSize : MHD_SIZE_UNKNOWN, kStreamBlock,
                                          &ReadStream, source.get(), &FreeStream);
    if (r != nullptr) source.release();  // freed by FreeStream
  } else {
    r = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(), MHD_RESPMEM_MUST_COPY);
  }
  if (r == nullptr) return MHD_NO;
  for (const auto& [k, v] : reply.header.fields()) (void)MHD_add_response_header(r, k.c_str(), v.c_str());
  const MHD_Result queued = MHD_queue_response(conn, static_cast<unsigned>(reply.status), r);
  MHD_destroy_response(r);
  return queued;
}

Reply FromResponse(Response& w) {
  Reply r;
  r.status = w.Status == 0 ? 200 : w.Status;
  r.header = std::move(w.Header);
  r.body = std::move(w.Body);
  return r;
}

}  // namespace

// Stage selection and the three request phases, with the engine's tables at hand.
struct Glue {
  static void Choose(const Engine& e, Exchange& ex) {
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
    ex.handler = e.router_.find(RouteKey(ex.req.Method, path));
    ex.stage = ex.handler != nullptr ? Stage::kRoute : Stage::kNotFound;
  }

  static void Begin(const Engine& e, MHD_Connection* conn, const char* method, Exchange& ex) {
    ex.started = true;
    Request& req = ex.req;
    req.Method = method != nullptr ? method : "";
    MHD_get_connection_values(conn, MHD_HEADER_KIND, &CollectHeader, &req.Header);
    req.RemoteAddr = ClientAddress(conn);
    req.HasBody = req.Header.Get("Content-Length") != nullptr || req.Header.Get("Transfer-Encoding") != nullptr;
    if (!ParseTarget(req.Target, req)) {
      ex.stage = Stage::kBadRequest;
      return;
    }
    Choose(e, ex);
    if (ex.stage == Stage::kProxy) {
      ex.call = ex.proxy->Start(req, MHD_get_connection_info(conn, MHD_CONNECTION_INFO_CONNECTION_FD)->connect_fd);
    } else if (ex.stage == Stage::kRoute) {
      const std::string* type = req.Header.Get("Content-Type");
      if (type != nullptr && MediaType(*type) == kMultipartType) {
        ex.form = std::make_unique<FormBuilder>(kMultipartMemory, TempDir());
        ex.pp = MHD_create_post_processor(conn, kPostBuffer, &OnFormPiece, &ex);
        if (ex.pp == nullptr) {
          ex.form->Failed(Error(kNoBoundary));
          ex.formStopped = true;
        }
      }
    }
  }

  static void Feed(Exchange& ex, const char* data, std::size_t size) {
    Request& req = ex.req;
    if (ex.stage == Stage::kProxy) {
      ex.call->Body(std::string_view(data, size));
    } else if (ex.stage == Stage::kRoute && ex.form) {
      if (!ex.formStopped && MHD_post_process(ex.pp, data, size) != MHD_YES) {
        if (!ex.formStopped) ex.form->Failed(Error(kMalformedForm));
        ex.formStopped = true;
      }
    } else if (ex.stage == Stage::kRoute && !req.BodyTooLarge) {
      if (req.Body.size() + size > kMaxBodyBytes) {
        req.BodyTooLarge = true;
        std::string().swap(req.Body);
      } else {
        req.Body.append(data, size);
      }
    }
    // Every other stage reads the body only to keep the connection in step.
  }

  static MHD_Result Respond(MHD_Connection* conn, Exchange& ex) {
    switch (ex.stage) {
      case Stage::kBadRequest:
        return Send(conn, TextReply(400, kBadRequest));
      case Stage::kStatic:
        return Send(conn, ServeFile(ex.req, ex.fileName));
      case Stage::kProxy:
        return Send(conn, ex.call->Finish());
      case Stage::kRoute:
        FinishForm(ex);
        break;
      case Stage::kNotFound:
        break;
    }
    Response w;
    Context c(ex.req, w);
    if (ex.stage == Stage::kRoute) {
      (void)(*ex.handler)(c);  // it has answered; its error result is for no one here
    } else {
      ResponseBody body;
      body.Code = false;
      body.Message = kNotFoundMessage;
      c.JSON(404, body);
    }
    return Send(conn, FromResponse(w));
  }

  static void FinishForm(Exchange& ex) {
    if (!ex.form) return;
    if (ex.pp != nullptr) {
      const MHD_Result complete = MHD_destroy_post_processor(ex.pp);
      ex.pp = nullptr;
      if (complete != MHD_YES && !ex.formStopped) ex.form->Failed(Error(kTruncatedForm));
    }
    ex.req.Form = ex.form->Finish();
  }

  static MHD_Result Access(void* cls, MHD_Connection* conn, const char*, const char* method, const char*,
                           const char* upload, size_t* uploadSize, void** reqCls) {
    const Engine& e = *static_cast<const Engine*>(cls);
    auto* ex = static_cast<Exchange*>(*reqCls);
    if (ex == nullptr) return MHD_NO;  // every request passes OnRequestLine first
    try {
      if (!ex->started) {
        Begin(e, conn, method, *ex);
        return MHD_YES;
      }
      if (*uploadSize > 0) {
        Feed(*ex, upload, *uploadSize);
        *uploadSize = 0;
        return MHD_YES;
      }
      return Respond(conn, *ex);
    } catch (const std::exception& err) {
      // A failing handler costs its connection, not the process.
      log::Printf(kPanicLine, ex->req.RemoteAddr.c_str(), err.what());
      return MHD_NO;
    }
  }
};

Result<ListenAddress> ParseListenAddress(const std::string& addr) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Fail("listen tcp " + addr + ": missing port in address");
  ListenAddress out;
  out.host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  const auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || p != port.data() + port.size() || out.port < 0 || out.port > 65535) {
    return Fail("listen tcp " + addr + ": invalid port");
  }
  return out;
}

namespace {

Result<utils::UniqueFd> Listen(const std::string& addr) {
  auto where = ParseListenAddress(addr);
  if (!where) return std::unexpected(where.error());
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
    if (rc != 0 || res == nullptr) return Fail(prefix + "lookup " + where->host + ": " + ::gai_strerror(rc));
    sa.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    ::freeaddrinfo(res);
  }
  utils::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return Fail(prefix + "socket: " + ErrnoText(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // restart without waiting
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(prefix + "bind: " + ErrnoText(errno));
  }
  if (::listen(fd.get(), kListenBacklog) != 0) return Fail(prefix + "listen: " + ErrnoText(errno));
  return fd;
}

}  // namespace

Result<int> Engine::Impl::Start(const std::string& addr) {
  std::lock_guard lock(mu);
  if (daemon != nullptr) return Fail("http: the server is already running");
  auto fd = Listen(addr);
  if (!fd) return std::unexpected(fd.error());
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    return Fail("listen tcp " + addr + ": getsockname: " + ErrnoText(errno));
  }
  // Every method reaches the dispatch; the library answers nothing by itself beyond protocol
  // errors and "100 Continue".
  MHD_Daemon* d = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC |
          MHD_USE_ERROR_LOG,
      0, nullptr, nullptr, &Glue::Access, &engine,
      MHD_OPTION_EXTERNAL_LOGGER, &LogLibraryLine, nullptr,
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd->get()),
      MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeout,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_URI_LOG_CALLBACK, &OnRequestLine, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, &OnCompleted, nullptr,
      MHD_OPTION_END);
  if (d == nullptr) return Fail("listen tcp " + addr + ": the HTTP server could not start");
  fd->release();  // the daemon closes it when it stops
  daemon = d;
  stopped = false;
  return static_cast<int>(ntohs(bound.sin_port));
}

void Engine::Impl::Stop() {
  MHD_Daemon* d = nullptr;
  {
    std::lock_guard lock(mu);
    d = std::exchange(daemon, nullptr);
  }
  if (d != nullptr) MHD_stop_daemon(d);
  std::lock_guard lock(mu);
  stopped = true;
  cv.notify_all();
}

void Engine::Impl::Wait() {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return stopped; });
}

}  // namespace zan::minGin
