/*
 * Decides whether a downloaded reply may be believed, by an Ed25519 signature and by the request
 * and expiry time it names. A ReleaseKey is off, usable, or on but broken; a broken one keeps its
 * cause and repeats it at each check, so a damaged key file cannot pass for a missing one.
 * VerifyFetched downloads the signature and hands it to Verify, which gets the 64 raw bytes from
 * ParseSignature. CheckAnswers looks at the content alone and knows nothing of signatures, so it
 * adds to Verify and does not replace it. OpenSSL's error queue belongs to the thread, so the code
 * empties it after use.
 */
#include "utils/signature/signature.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "utils/httpClient/httpClient.h"
#include "utils/json/bind.h"
#include "utils/utils/encoding.h"
#include "utils/utils/file.h"

namespace zan::signature {

namespace {

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};

// Takes the oldest queued error, the first cause, and drops the rest so that they are not reported
// for a later call. An empty queue gets a text of its own.
std::string OpenSslCause() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no Ed25519 public key in PEM";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// The two binding members of a signed reply; the rest of it is its user's.
struct Binding {
  std::string Request;
  std::int64_t ValidUntil = 0;
};

// One template serves a const and a mutable Binding; the constraint keeps it from matching other
// types.
template <class V, class D>
  requires std::is_same_v<std::remove_const_t<D>, Binding>
void VisitFields(V&& v, D& d) {
  v(kRequestMember, d.Request);
  v(kValidUntilMember, d.ValidUntil);
}

// Falls back to the bare number when the time has no calendar form, such as a year too large for
// std::tm.
std::string UtcText(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char text[64];
  if (::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return std::to_string(seconds);
  }
  return text;
}

}  // namespace

ReleaseKey ReleaseKey::FromPem(std::string_view pem) {
  ReleaseKey key;
  // Set before parsing, so each failure below returns a key that is on and broken, not one that is
  // off.
  key.on_ = true;
  std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* parsed = bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (parsed == nullptr) {
    key.problem_ = "release key: " + OpenSslCause();
    return key;
  }
  // The shared pointer takes ownership at once, so the parsed key is freed on the wrong-type path
  // too.
  key.key_.reset(parsed, EVP_PKEY_free);
  // PEM_read_bio_PUBKEY accepts other kinds of public key, such as EC, so the type needs its own
  // check.
  if (EVP_PKEY_is_a(parsed, "ED25519") != 1) {
    key.key_.reset();
    key.problem_ = "release key: not an Ed25519 key";
  }
  ERR_clear_error();
  return key;
}

ReleaseKey ReleaseKey::Load(const std::string& path) {
  struct stat st {};
  // Only ENOENT means there is no key. lstat does not follow links, so a dangling symbolic link
  // counts as present and does not switch verification off.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  auto file = utils::OpenForRead(path);
  auto fail = [&](std::string why) {
    ReleaseKey key;
    key.on_ = true;
    key.problem_ = "release key: " + std::move(why);
    return key;
  };
  if (!file) return fail(file.error().message());
  // The extra byte reveals a file over the limit. It also keeps the requested size above zero: got
  // is at most 16384 of 16385 at each read, so a result of 0 means end of file.
  std::string pem(kMaxKeyFile + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = utils::ReadSome(file->get(), pem.data() + got, pem.size() - got);
    if (n < 0) return fail(Error::FromErrno("read", path, errno).message());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kMaxKeyFile)
      return fail(path + " is larger than " + std::to_string(kMaxKeyFile) + " bytes");
  }
  pem.resize(got);
  return FromPem(pem);
}

// A missing key is a plain error, whereas a broken key, a malformed signature and a failed check
// are Untrusted errors. It does not succeed when verification is off, so callers ask on() first.
Status ReleaseKey::Verify(std::string_view data, std::string_view signatureFile) const {
  if (!on_) return Fail("release key: none");
  if (!key_) return Fail(Error::Untrusted(problem_));
  auto sig = ParseSignature(signatureFile);
  if (!sig) return Fail(Error::Untrusted(sig.error().message()));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(),
                                      nullptr) != 1) {
    return Fail("signature: " + OpenSslCause());
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  ERR_clear_error();
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and possibly a negative value for
  // other errors; everything but 1 is refused.
  if (ok != 1) return Fail(Error::Untrusted("signature: does not verify under the release key"));
  return {};
}

Status VerifyFetched(const ReleaseKey& key, std::string_view data, const std::string& url,
                     std::chrono::seconds stallLimit) {
  // The key is checked before the download, so an absent or broken key costs no request.
  if (!key.on()) return Fail("release key: none");
  if (!key.problem().empty()) return Fail(Error::Untrusted(key.problem()));
  httpClient::Request request{url + std::string(kSignatureSuffix), ""};
  request.stallLimit = stallLimit;
  httpClient::MemorySink sink(kMaxSignatureFile);
  auto status = httpClient::Get(request, sink);
  if (!status) return Fail(Error::Untrusted("signature: " + status.error().message()));
  if (*status != 200) {
    return Fail(Error::Untrusted("signature: none at \"" + request.url + "\" (status " +
                                 std::to_string(*status) + ")"));
  }
  return key.Verify(data, sink.body());
}

Result<std::string> ParseSignature(std::string_view file) {
  // Length alone identifies the raw form: 64 bytes take 88 Base64 characters, so a 64-character
  // text cannot be an encoded signature.
  if (file.size() == kSignatureSize) return std::string(file);
  if (file.size() > kMaxSignatureFile) return Fail("signature: file too large");
  // Line breaks are skipped by the decoder; whatever decodes to other than 64 bytes is refused.
  auto raw = utils::DecodeBase64(file);
  if (!raw || raw->size() != kSignatureSize) {
    return Fail("signature: " + std::to_string(file.size()) +
                " bytes, neither 64 raw bytes nor their Base64");
  }
  return std::move(*raw);
}

// Upper case is refused, so a digest has just one accepted spelling.
bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string RequestTarget(std::string_view url) {
  const auto scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const auto path = url.find('/', host);
  if (path == std::string_view::npos) return "/";
  return std::string(url.substr(path));
}

Status CheckAnswers(std::string_view json, std::string_view target,
                    std::chrono::system_clock::time_point now) {
  // Members absent from the JSON keep these defaults, an empty request and time 0, which the
  // checks below report as not named.
  Binding binding;
  if (auto bound = json::BindJSON(json, binding); !bound) {
    return Fail(Error::Untrusted("reply binding: " + bound.error().message()));
  }
  if (binding.Request.empty()) {
    return Fail(Error::Untrusted("reply names no " + std::string(kRequestMember)));
  }
  // Compared as bytes with no decoding, so "%20" and a space differ.
  if (binding.Request != target) {
    return Fail(Error::Untrusted("reply answers another request: " + binding.Request));
  }
  if (binding.ValidUntil <= 0) {
    return Fail(Error::Untrusted("reply names no " + std::string(kValidUntilMember)));
  }
  const auto nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The named second is already too late: a reply valid until 1800000000 is last accepted at
  // 1799999999.
  if (nowSeconds >= binding.ValidUntil) {
    return Fail(Error::Untrusted("reply expired at " + UtcText(binding.ValidUntil)));
  }
  return {};
}

}  // namespace zan::signature
