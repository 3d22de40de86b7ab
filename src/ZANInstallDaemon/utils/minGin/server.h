// The glue between the Engine and libmicrohttpd: the listener, one Exchange per request, the
// choice of stage from the request's path, body intake and the sending of Replies.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "utils/minGin/minGin.h"
#include "utils/utils/error.h"

struct MHD_Daemon;

namespace zan::minGin {

struct Engine::Impl {
  explicit Impl(Engine& e) : engine(e) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Result<int> Start(const std::string& addr);
  void Stop();
  // Blocks until Stop.
  void Wait();

  Engine& engine;

  std::mutex mu;  // guards daemon and stopped
  std::condition_variable cv;
  MHD_Daemon* daemon = nullptr;
  bool stopped = false;
};

// "host:port" or ":port" -> IPv4 address and port; for tests.
struct ListenAddress {
  std::string host;  // "" for every address
  int port = 0;
};
Result<ListenAddress> ParseListenAddress(const std::string& addr);

}  // namespace zan::minGin
