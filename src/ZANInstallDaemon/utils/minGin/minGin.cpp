/*
 * Builds an engine that ties route registration, reverse proxies and the server's life cycle
 * together. The registration calls for GET, POST and forms all end in one function that logs the
 * route and hands it to the router, while starting, waiting and stopping are passed on to the
 * implementation object. Handlers that return a value or an error can be wrapped so that both
 * outcomes leave as the same JSON envelope.
 */
#include "utils/minGin/minGin.h"

#include <cstdlib>

#include "utils/minGin/proxy.h"
#include "utils/minGin/server.h"
#include "utils/syslog/logger.h"

namespace zan::minGin {

namespace {
constexpr const char* kRouteLine = "Route %4s - %s";
constexpr const char* kBadProxyLine = "http: proxy %s not set: %s";
constexpr const char* kTempDirVariable = "TMPDIR";
constexpr const char* kDefaultTempDir = "/tmp";
}  // namespace

void to_json(Json& j, const ResponseBody& r) {
  j = Json::object();
  j["code"] = r.Code;
  j["msg"] = r.Message;
  j["data"] = r.Data;
}

HandlerFunc RespWithJson(Handler handler) {
  return [handler = std::move(handler)](Context& c) -> Status {
    HandlerResult result = handler(c);
    ResponseBody body;
    // True on success, the reverse of an exit status: a handler without an error gives a true code
    // and an empty message.
    body.Code = !result.err.has_value();
    body.Message = result.err ? result.err->message() : "";
    body.Data = std::move(result.value);
    // The HTTP status is 200 even when the handler failed, so clients must look at the code in the
    // body.
    c.JSON(200, body);
    // The error moves out only now, because the message above was read from it.
    if (result.err) return Fail(std::move(*result.err));
    return {};
  };
}

Engine::Engine(BodyLimits limits) : impl_(std::make_unique<Impl>(*this, limits)) {
  // Read once: the environment is not read while serving.
  const char* dir = std::getenv(kTempDirVariable);
  // A variable that is set but empty counts as unset.
  tempDir_ = (dir != nullptr && *dir != '\0') ? dir : kDefaultTempDir;
}
// Also runs after an explicit Stop, so stopping must tolerate being repeated.
Engine::~Engine() { Stop(); }

std::unique_ptr<Engine> Engine::New(BodyLimits limits) {
  return std::unique_ptr<Engine>(new Engine(limits));
}

void Engine::Static(std::string staticPath, std::string root) {
  staticPath_ = std::move(staticPath);
  root_ = std::move(root);
}

void Engine::SetProxy(const std::string& prefix, const std::string& target) {
  // The map is created before the target is checked, so it exists even when that target is
  // rejected.
  std::call_once(once_,
                 [this] { urlProxy_ = std::make_unique<decltype(urlProxy_)::element_type>(); });
  auto proxy = ReverseProxy::New(target);
  if (!proxy) {
    log::Printf(kBadProxyLine, prefix.c_str(), proxy.error().message().c_str());
    // A rejected target leaves an earlier proxy for the same prefix in place.
    return;
  }
  (*urlProxy_)[prefix] = std::move(*proxy);
}

void Engine::GET(const std::string& path, HandlerFunc handler) {
  addRoute("GET", path, {std::move(handler), {}, nullptr});
}
void Engine::POST(const std::string& path, HandlerFunc handler) {
  addRoute("POST", path, {std::move(handler), {}, nullptr});
}

void Engine::POSTForm(const std::string& path, HandlerFunc handler) {
  POSTForm(path, std::move(handler), FormLimits{kMultipartMemory, tempDir_});
}

void Engine::POSTForm(const std::string& path, HandlerFunc handler, FormLimits limits) {
  POSTForm(path, std::move(handler), std::move(limits), nullptr);
}

void Engine::POSTForm(const std::string& path, HandlerFunc handler, FormLimits limits,
                      HandlerFunc atHead) {
  addRoute("POST", path, {std::move(handler), std::move(limits), std::move(atHead)});
}

void Engine::addRoute(const std::string& method, const std::string& path, Route route) {
  log::Printf(kRouteLine, method.c_str(), path.c_str());
  router_.add(RouteKey(method, path), std::move(route));
}

Status Engine::Run(const std::string& addr) {
  if (auto started = Start(addr); !started) return Fail(started.error());
  impl_->Wait();
  return {};
}

Result<int> Engine::Start(const std::string& addr) { return impl_->Start(addr); }

void Engine::Stop() { impl_->Stop(); }

unsigned Engine::Connections() const { return impl_->Connections(); }

}  // namespace zan::minGin
