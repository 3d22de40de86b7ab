// The appliance's trust in what its remote servers send, when it holds a release key: Ed25519
// detached signatures under that key, the form of the SHA-256 a signed record names its package
// or boot image by, and the request and the time a signed reply must name. Without the key file
// nothing is checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "utils/utils/error.h"

struct evp_pkey_st;

namespace zan::signature {

// Where the vendor puts the public key into the installer image.
inline constexpr const char* kReleaseKeyPath = "/etc/base/release.pub";
// A detached signature is fetched from the signed file's address with this appended.
inline constexpr std::string_view kSignatureSuffix = ".sig";
// An Ed25519 signature.
inline constexpr std::size_t kSignatureSize = 64;
// The largest signature file read: its Base64 with line breaks is under 100 bytes.
inline constexpr std::size_t kMaxSignatureFile = 4096;
// The largest key file read: an Ed25519 public key in PEM is 113 bytes.
inline constexpr std::size_t kMaxKeyFile = 16 * 1024;

// The release key, or its absence. Copies share the one parsed key; it is only read, so any
// thread may verify with it.
class ReleaseKey {
 public:
  // No key: verification is off.
  ReleaseKey() = default;
  // The key file at `path`: off when no file exists there; otherwise on, and broken (problem()
  // says why, and every check fails) when the file cannot be read or holds no Ed25519 public key.
  static ReleaseKey Load(const std::string& path);
  // A key from PEM text: on, broken when the text holds no Ed25519 public key.
  static ReleaseKey FromPem(std::string_view pem);

  bool on() const { return on_; }
  // Why a key that is on cannot verify anything; empty for a usable key or none.
  const std::string& problem() const { return problem_; }

  // `signatureFile` (ParseSignature) is a valid signature of exactly `data` under this key.
  Status Verify(std::string_view data, std::string_view signatureFile) const;

 private:
  bool on_ = false;
  std::string problem_;
  std::shared_ptr<evp_pkey_st> key_;
};

// Fetches the detached signature of `data`, the reply of `url`, from `url` with kSignatureSuffix
// appended (a reply other than 200 is no signature) and verifies it under `key`.
Status VerifyFetched(const ReleaseKey& key, std::string_view data, const std::string& url,
                     std::chrono::seconds stallLimit);

// The 64 signature bytes of a signature file: the raw bytes, or their standard Base64 (with its
// padding; line breaks and a trailing line feed allowed). Anything else is an error.
Result<std::string> ParseSignature(std::string_view file);

// A SHA-256 digest as the release records name it: 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view text);

// The members of a signed reply's JSON object that tie it to one request and one period, so that
// a reply signed for another machine, architecture or release, or an old one, cannot be replayed:
// the request target it answers (path and query, byte for byte as the daemon sent them), and the
// time after which it no longer counts, in seconds since 1970-01-01 UTC (as Debian's
// Valid-Until).
inline constexpr std::string_view kRequestMember = "request";
inline constexpr std::string_view kValidUntilMember = "validuntil";

// The path and query of `url`: what follows its scheme and host.
std::string RequestTarget(std::string_view url);

// The reply `json` names `target` as its request and is still valid at `now`; otherwise the
// cause, as an untrusted reply's error.
Status CheckAnswers(std::string_view json, std::string_view target,
                    std::chrono::system_clock::time_point now);

}  // namespace zan::signature
