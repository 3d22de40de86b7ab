// The reverse proxy of one upstream server: every request under a prefix is forwarded with its
// path and query (the target's own path and query joined in front), without hop-by-hop headers,
// with the client's address appended to X-Forwarded-For; bodies are streamed both ways through
// small bounded buffers. Follows no redirects, goes through no proxy of the environment, and has
// no time-out: it ends when the upstream answers or fails, or when the client goes away.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "utils/minGin/http.h"
#include "utils/minGin/reply.h"
#include "utils/utils/error.h"

namespace zan::minGin {

class ProxyCall;

class ReverseProxy {
 public:
  // The proxy of `target`, an absolute URL ("http://127.0.0.1:8248"); "proxy: invalid target URL
  // <target>" when it is not one, "proxy: out of memory" when the URL cannot be parsed at all.
  static Result<std::shared_ptr<const ReverseProxy>> New(const std::string& target);

  // Starts forwarding `req`, whose headers are known and whose body is still to come. While the
  // connection's thread waits for the upstream it watches `clientFd`, the client's socket (-1:
  // none to watch), and gives up on the upstream once the client has closed it.
  std::shared_ptr<ProxyCall> Start(const Request& req, int clientFd = -1) const;

  // The URL the upstream is asked for: the target's scheme and host, its path joined with the
  // request's raw path, its query and the request's joined by "&".
  std::string UpstreamURL(const Request& req) const;
  // The request's headers without hop-by-hop ones, Host, Content-Length and Expect, with the
  // client's address appended to X-Forwarded-For.
  Headers UpstreamHeaders(const Request& req) const;

 private:
  std::string base_;  // scheme://host[:port]
  std::string path_;
  std::string query_;
};

// One forwarded request, shared by the connection's thread and the thread that talks to the
// upstream. Dropping the last reference stops the transfer and waits for its thread (at most
// about a second once stopped: the transfer looks for the stop that often).
class ProxyCall final : public BodySource, public std::enable_shared_from_this<ProxyCall> {
 public:
  struct State;
  explicit ProxyCall(std::unique_ptr<State> state);
  ~ProxyCall() override;

  // The next piece of the client's body; waits while the upstream is behind, and stops the
  // transfer instead when the upstream no longer reads or the client is gone.
  void Body(std::string_view data);
  // The client's body is complete: waits for the upstream's status and headers and returns the
  // answer to send. 502 with an empty body, and "http: proxy error: <cause>" in the log, when the
  // upstream could not be reached or the client went away first (the transfer is then stopped).
  Reply Finish();
  // The client is gone: stop the upstream transfer.
  void Abort();

  // The upstream's body as BodySource::Read gives it; -1 (and the transfer stopped) when it broke
  // off or the client went away while waiting for more.
  long Read(char* buf, std::size_t max) override;

 private:
  std::unique_ptr<State> s_;
};

// The hop-by-hop headers, and those that a Connection header names, removed.
void RemoveHopByHop(Headers& h);

}  // namespace zan::minGin
