// The reverse proxy of one upstream server: every request under a prefix is forwarded with its
// path and query (the target's own path and query joined in front), without hop-by-hop headers,
// with the client's address appended to X-Forwarded-For; bodies are streamed both ways through
// small bounded buffers. Follows no redirects and has no time-out.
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
  // `target` is an absolute URL ("http://127.0.0.1:8248").
  static Result<std::shared_ptr<const ReverseProxy>> New(const std::string& target);

  // Starts forwarding `req`, whose headers are known and whose body is still to come.
  std::shared_ptr<ProxyCall> Start(const Request& req) const;

  // What the upstream is asked for.
  std::string UpstreamURL(const Request& req) const;
  Headers UpstreamHeaders(const Request& req) const;

 private:
  std::string base_;  // scheme://host[:port]
  std::string path_;
  std::string query_;
};

// One forwarded request, shared by the connection's thread and the thread that talks to the
// upstream. Dropping the last reference stops the transfer and waits for its thread.
class ProxyCall final : public BodySource, public std::enable_shared_from_this<ProxyCall> {
 public:
  struct State;
  explicit ProxyCall(std::unique_ptr<State> state);
  ~ProxyCall() override;

  // The next piece of the client's body; waits while the upstream is behind.
  void Body(std::string_view data);
  // The client's body is complete: waits for the upstream's status and headers and returns the
  // answer to send (502 with an empty body when the upstream could not be reached).
  Reply Finish();
  // The client is gone: stop the upstream transfer.
  void Abort();

  long Read(char* buf, std::size_t max) override;

 private:
  std::unique_ptr<State> s_;
};

// The hop-by-hop headers, and those that a Connection header names, removed.
void RemoveHopByHop(Headers& h);

}  // namespace zan::minGin
