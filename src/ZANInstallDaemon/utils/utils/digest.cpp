/*
 * Computes an OpenSSL digest over data handed in piece by piece and returns it as hex text. Init
 * must succeed before Update, which may run many times; Hex finalises the context and so ends the
 * sequence.
 */
#include "utils/utils/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace zan::utils {

Status StreamingDigest::Init() {
  std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, algorithm_, nullptr),
                                                     EVP_MD_free);
  ctx_.reset(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || !ctx_ || EVP_DigestInit_ex(ctx_.get(), md.get(), nullptr) != 1) {
    // OpenSSL queues its errors per thread; left there, they could be taken for those of a later
    // call.
    ERR_clear_error();
    return Fail(std::string(algorithm_) + ": digest unavailable");
  }
  return {};
}

Status StreamingDigest::Update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1)
    return Fail(std::string(algorithm_) + ": digest failed");
  return {};
}

Result<std::string> StreamingDigest::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
    return Fail(std::string(algorithm_) + ": digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: byte 0xba gives 'b', then 'a'.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 0xf]);
  }
  return hex;
}

}  // namespace zan::utils
