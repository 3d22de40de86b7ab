#include "utils/httpClient/httpClient.h"

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "utils/utils/text.h"

namespace zan::httpClient {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// Only the web protocols: an address from a server must not reach files, FTP or mail.
constexpr const char* kProtocols = "http,https";
constexpr long kMaxRedirects = 10;
constexpr long kBufferSize = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

struct Transfer {
  CURL* handle;
  BodySink& sink;
  bool begun = false;
  std::optional<Error> sinkError;
  std::optional<RateFloor> floor;
  bool tooSlow = false;

  // libcurl's progress call, at least once a second while the transfer runs.
  int OnProgress(curl_off_t received) {
    if (!floor || floor->Keep(std::chrono::steady_clock::now(), received)) return 0;
    tooSlow = true;
    return 1;
  }

  // The flag is set before the sink is called, so a Begin that failed is not tried again. curl
  // does not deliver the body of a redirect it follows, so status and length are those of the
  // final reply.
  Status BeginOnce() {
    if (begun) return {};
    begun = true;
    long status = 0;
    curl_off_t length = -1;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return sink.Begin(status, length < 0 ? -1 : static_cast<std::int64_t>(length));
  }

  std::size_t OnData(const char* data, std::size_t size) {
    if (auto ok = BeginOnce(); !ok) {
      // The callback can only tell curl to stop, not why, so the sink's own error is kept here for
      // Get.
      sinkError = ok.error();
      return CURL_WRITEFUNC_ERROR;
    }
    if (auto written = sink.Write(std::string_view(data, size)); !written) {
      sinkError = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return size;
  }
};

Error TransportError(const std::string& url, CURLcode code, const char* detail) {
  // curl leaves the buffer empty for some failures; the general text for the code then takes its
  // place.
  const std::string cause = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return Error("Get \"" + url + "\": " + cause);
}

}  // namespace

Result<long> Get(const Request& request, BodySink& sink) {
  GlobalInit();
  const std::string& url = request.url;
  // A NUL byte would silently cut the address short; curl refuses line breaks and blanks itself.
  if (!utils::SafeForSystem(url))
    return Fail("parse \"" + url + "\": invalid control character in URL");
  {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) return Fail("parse \"" + url + "\": out of memory");
    if (const CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
        rc != CURLUE_OK) {
      return Fail("parse \"" + url + "\": " + curl_url_strerror(rc));
    }
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail("Get \"" + url + "\": cannot create a transfer");
  CURL* h = easy.get();
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  Transfer transfer{h, sink, false, std::nullopt, std::nullopt, false};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, kProtocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Verification is curl's default; stated so that no later change can drop it unnoticed.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferSize);
  if (request.stallLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stallLimit.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.stallLimit.count()));
    transfer.floor.emplace(kRateFloor, request.stallLimit);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(
        h, CURLOPT_XFERINFOFUNCTION,
        +[](void* p, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) -> int {
          return static_cast<Transfer*>(p)->OnProgress(received);
        });
  }
  if (!request.userAgent.empty()) {
    curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  }
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION,
      +[](char* data, std::size_t size, std::size_t n, void* p) -> std::size_t {
        return static_cast<Transfer*>(p)->OnData(data, size * n);
      });

  const CURLcode rc = curl_easy_perform(h);
  if (transfer.sinkError) return Fail(*transfer.sinkError);
  if (transfer.tooSlow) {
    return Fail("Get \"" + url + "\": less than " + std::to_string(kRateFloor) +
                " bytes/sec on average over the last " +
                std::to_string(request.stallLimit.count()) + " seconds");
  }
  if (rc != CURLE_OK) return Fail(TransportError(url, rc, errbuf));
  if (auto ok = transfer.BeginOnce(); !ok) return Fail(ok.error());
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool RateFloor::Keep(std::chrono::steady_clock::time_point now, std::int64_t total) {
  if (samples_.empty() || total < samples_.back().total) {
    samples_.assign(1, {now, total});
    return true;
  }
  if (now - samples_.back().at >= std::chrono::seconds(1)) samples_.push_back({now, total});
  // The first sample kept is the last one at or before the window's start.
  const auto windowStart = now - window_;
  std::size_t drop = 0;
  while (drop + 1 < samples_.size() && samples_[drop + 1].at <= windowStart) ++drop;
  samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(drop));
  const Sample& first = samples_.front();
  if (first.at > windowStart) return true;  // not a whole window yet
  const double seconds = std::chrono::duration<double>(now - first.at).count();
  return static_cast<double>(total - first.total) >= static_cast<double>(bytesPerSecond_) * seconds;
}

Status MemorySink::Begin(long status, std::int64_t) {
  keep_ = status == 200;
  return {};
}

Status MemorySink::Write(std::string_view data) {
  // Reports success, so the transfer runs to its end and the caller gets the status instead of an
  // error.
  if (!keep_) return {};
  // Written as a subtraction because adding the sizes could wrap; Write never lets body_ pass
  // limit_. With a limit of 10 and 8 bytes kept, a piece of 3 is refused whole, since 3 > 2.
  if (data.size() > limit_ - body_.size()) {
    return Fail("reply body larger than " + std::to_string(limit_) + " bytes");
  }
  body_.append(data);
  return {};
}

}  // namespace zan::httpClient
