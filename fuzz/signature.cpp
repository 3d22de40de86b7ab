// The release key and signature parsing: the input as a signature file, as PEM key text and as a
// key file. A signature file gives exactly 64 bytes or nothing; what parses from Base64 parses
// the same after encoding it again; and under a fixed key no input but the one true signature of
// a fixed message verifies it.
#include "utils/signature/signature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support.h"
#include "utils/utils/encoding.h"

namespace {

using zan::signature::ParseSignature;
using zan::signature::ReleaseKey;

constexpr std::string_view kMessage = "eyJmaXJld2FyZSI6Imh0dHA6Ly9wa2cvc3lzdGVtLmlucyJ9\n";

struct Fixed {
  ReleaseKey key;
  std::string signature;
};

Fixed MakeFixed() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pair(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), pair.get());
  char* pem = nullptr;
  const long pemSize = BIO_get_mem_data(bio.get(), &pem);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, pair.get(), nullptr);
  std::string sig(64, '\0');
  std::size_t size = sig.size();
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(kMessage.data()), kMessage.size());
  return {ReleaseKey::FromPem(std::string_view(pem, static_cast<std::size_t>(pemSize))), sig};
}

const Fixed& Key() {
  static const Fixed fixed = MakeFixed();
  return fixed;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zan::fuzz::QuietLog();
  ZAN_FUZZ_CHECK(Key().key.problem().empty(), Key().key.problem());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = zan::fuzz::Text(data, size);

  const auto parsed = ParseSignature(input);
  if (parsed) {
    ZAN_FUZZ_CHECK(parsed->size() == zan::signature::kSignatureSize,
                   std::to_string(parsed->size()));
    if (size == zan::signature::kSignatureSize) {
      ZAN_FUZZ_CHECK(*parsed == input, "raw bytes changed");
    } else {
      const auto again = ParseSignature(zan::utils::EncodeBase64(*parsed));
      ZAN_FUZZ_CHECK(again && *again == *parsed, zan::utils::EncodeBase64(*parsed));
    }
  }
  const bool verifies = Key().key.Verify(kMessage, input).has_value();
  ZAN_FUZZ_CHECK(verifies == (parsed && *parsed == Key().signature), "a forged signature verifies");

  // The input as the key: always on; usable only as an Ed25519 key, which then verifies nothing
  // of the fixed signer's.
  const ReleaseKey key = ReleaseKey::FromPem(input);
  ZAN_FUZZ_CHECK(key.on(), "a key text turned verification off");
  const bool other = key.Verify(kMessage, Key().signature).has_value();
  if (!key.problem().empty()) ZAN_FUZZ_CHECK(!other, "a broken key verified");
  const ReleaseKey file = ReleaseKey::Load(zan::fuzz::MemFile(input));
  ZAN_FUZZ_CHECK(file.on() && file.problem().empty() == key.problem().empty(), file.problem());
  return 0;
}
