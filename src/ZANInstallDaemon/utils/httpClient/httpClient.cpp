/*
 * Performs one blocking GET through libcurl and streams the reply into the caller's sink. Get
 * checks the address, sets up a fresh handle and runs it; curl calls back into a Transfer, which
 * announces status and length before the first bytes and keeps any error of the sink. Once curl
 * returns, that kept error is looked at before curl's own code, and a reply without a body still
 * gets its Begin. MemorySink is a ready-made sink that follows the same order of calls.
 */
#include "utils/httpClient/httpClient.h"

#include <curl/curl.h>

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

// Shared between Get and curl's write callback for one transfer. It borrows the handle and the
// sink, so both must outlive it.
struct Transfer {
  CURL* handle;
  BodySink& sink;
  bool begun = false;
  std::optional<Error> sinkError;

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
    // Parsed only as a check; the transfer below gets the original string.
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
  Transfer transfer{h, sink, false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not suit a process with several
  // threads.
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
  // Comes first because curl would report a stop by the sink as a mere write error.
  if (transfer.sinkError) return Fail(*transfer.sinkError);
  if (rc != CURLE_OK) return Fail(TransportError(url, rc, errbuf));
  // A reply with an empty body never reached OnData, so the sink hears of it here.
  if (auto ok = transfer.BeginOnce(); !ok) return Fail(ok.error());
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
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
