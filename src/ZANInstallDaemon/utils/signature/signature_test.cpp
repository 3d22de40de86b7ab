/*
 * Tests the key file's states, signature checks, signature parsing, the digest form and the
 * binding of a reply to its request. Signer makes a new key pair for each object, so no key
 * material is stored here and a second Signer serves as the wrong key. The key tests write files
 * into a TempDir and go through ReleaseKey::Load, which covers reading as well as parsing. Most
 * tests run a table of cases and print the case's name or input on failure. VerifyFetched, which
 * needs a server, is not exercised.
 */
#include "utils/signature/signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/support.h"
#include "utils/utils/encoding.h"

namespace zan::signature {
namespace {

using zan::test::TempDir;

// A fresh Ed25519 key pair: its public half as PEM, and signing with its private half.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {}
  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key_.get());
    // BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the bytes are copied into
    // the string before the BIO is freed.
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  }
  std::string Sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named, as in ReleaseKey::Verify; Ed25519 signs the whole message in one call.
    EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key_.get(), nullptr);
    std::string sig(64, '\0');
    // Goes in as the room available and comes back as the length written.
    std::size_t size = sig.size();
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    sig.resize(size);
    return sig;
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// As `openssl base64` writes it: lines of 64 characters.
std::string Wrapped(const std::string& raw) {
  const std::string b64 = utils::EncodeBase64(raw);
  return b64.substr(0, 64) + "\n" + b64.substr(64) + "\n";
}

TEST(ReleaseKeyTest, NoFileIsVerificationOff) {
  TempDir dir;
  const ReleaseKey key = ReleaseKey::Load(dir / "release.pub");
  EXPECT_FALSE(key.on());
  EXPECT_EQ(key.problem(), "");
  // Even with verification off, Verify must not report success; being off is told by on() alone.
  EXPECT_FALSE(key.Verify("data", std::string(64, 'x')));
}

// Each case has to leave the key on with a cause, since a key that silently turned off would
// disable checking. The cases fail at different steps: the size limit, the PEM parser and the key
// type.
TEST(ReleaseKeyTest, AKeyFileThatIsNoEd25519KeyIsOnAndFailsEveryCheck) {
  const Signer signer;
  const std::string message = "release information";
  const std::string good = signer.PublicPem();
  // A well-formed public key of another type: it parses, and so reaches the Ed25519 check.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> ec(
      EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), ec.get());
  char* ecData = nullptr;
  const long ecSize = BIO_get_mem_data(bio.get(), &ecData);
  const std::string ecPem(ecData, static_cast<std::size_t>(ecSize));
  const struct {
    std::string name, content;
  } cases[] = {
      {"empty", ""},
      {"text", "not a key\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"one flipped letter",
       [&] {
         std::string s = good;
         // Index 40 lies in the Base64 body, behind the 27 bytes of the BEGIN line, and falls in
         // the DER header before the key bytes. Breaking that structure makes parsing fail,
         // whereas a changed key byte could simply yield a different key.
         s[40] = s[40] == 'A' ? 'B' : 'A';
         return s;
       }()},
      {"an EC key", ecPem},
      {"over the size bound", good + std::string(kMaxKeyFile, '\n')},
  };
  // The oversized case starts with a good key, so only the length, 16384 line feeds more, can
  // cause its refusal.
  for (const auto& c : cases) {
    TempDir dir;
    const ReleaseKey key = ReleaseKey::Load(dir.Write("release.pub", c.content));
    EXPECT_TRUE(key.on()) << c.name;
    EXPECT_TRUE(key.problem().starts_with("release key: ")) << c.name << ": " << key.problem();
    // The signature itself is genuine, so the refusal can come only from the state of the key.
    auto checked = key.Verify(message, signer.Sign(message));
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message(), key.problem()) << c.name;
  }
  // A key file that exists but cannot be read (here: a directory).
  TempDir dir;
  ::mkdir((dir / "release.pub").c_str(), 0755);
  // lstat finds the directory, so this must end as a broken key and not as an absent one. The
  // cause's wording is left open.
  const ReleaseKey unreadable = ReleaseKey::Load(dir / "release.pub");
  EXPECT_TRUE(unreadable.on());
  EXPECT_NE(unreadable.problem(), "");
  EXPECT_FALSE(unreadable.Verify(message, signer.Sign(message)));
}

// First the accepted forms, raw, wrapped and unwrapped Base64, then small changes to data, key or
// signature, each of which must be refused.
TEST(ReleaseKeyTest, OnlyAValidSignatureOfTheExactBytesVerifies) {
  const Signer signer, other;
  TempDir dir;
  const ReleaseKey key = ReleaseKey::Load(dir.Write("release.pub", signer.PublicPem()));
  ASSERT_TRUE(key.on());
  ASSERT_EQ(key.problem(), "");
  // The final line feed belongs to the signed bytes; nothing may trim it before the check.
  const std::string message = "eyJmaXJld2FyZSI6Imh0dHA6Ly9wa2cvc3lzdGVtLmlucyJ9\n";
  const std::string sig = signer.Sign(message);
  EXPECT_TRUE(key.Verify(message, sig));
  EXPECT_TRUE(key.Verify(message, Wrapped(sig)));
  EXPECT_TRUE(key.Verify(message, utils::EncodeBase64(sig)));
  // An empty message has a valid signature too, so empty data is no special case.
  EXPECT_TRUE(key.Verify("", signer.Sign("")));

  std::string flipped = message;
  // One bit in the middle changes while the length stays the same.
  flipped[flipped.size() / 2] ^= 1;
  std::string badSig = sig;
  badSig[10] ^= 0x40;
  const struct {
    std::string name, data, sig;
  } refused[] = {
      {"one flipped byte of the data", flipped, sig},
      {"a byte more", message + "\n", sig},
      {"a byte less", message.substr(1), sig},
      {"another key's signature", message, other.Sign(message)},
      {"a flipped signature byte", message, badSig},
      {"a truncated signature", message, sig.substr(0, 63)},
      {"a truncated Base64 signature", message, utils::EncodeBase64(sig).substr(0, 87)},
      {"no signature", message, ""},
  };
  // The truncated forms fail in ParseSignature, before any cryptography: 63 bytes are not the raw
  // form, and 87 of the 88 Base64 characters lack the last padding sign.
  for (const auto& c : refused) EXPECT_FALSE(key.Verify(c.data, c.sig)) << c.name;
}

TEST(ParseSignatureTest, RawOrBase64OfSixtyFourBytes) {
  std::string raw(64, '\0');
  // 37 is odd, so the 64 values all differ modulo 256 and a lost or swapped byte would show in the
  // comparison.
  for (int i = 0; i < 64; ++i) raw[i] = static_cast<char>(i * 37 + 1);
  const std::string b64 = utils::EncodeBase64(raw);
  for (const std::string& file : {raw, b64, b64 + "\n", Wrapped(raw), b64 + "\r\n"}) {
    auto parsed = ParseSignature(file);
    ASSERT_TRUE(parsed) << file;
    EXPECT_EQ(*parsed, raw);
  }
  // Covers wrong lengths, wrong padding, a leading space, a foreign character and a file one byte
  // over the limit. 65 bytes also encode to 88 characters, as 64 do, so only the decoded length
  // exposes that case.
  for (const std::string& file :
       {std::string(), raw.substr(1), raw + "x", b64.substr(0, 86) + "=", b64 + "==", " " + b64,
        b64.substr(0, 40) + "*" + b64.substr(41), utils::EncodeBase64(raw + "x"),
        utils::EncodeBase64(raw.substr(1)), std::string(kMaxSignatureFile + 1, 'A')}) {
    EXPECT_FALSE(ParseSignature(file)) << file;
  }
}

TEST(IsSha256HexTest, SixtyFourLowerCaseHexDigits) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(IsSha256Hex(ok));
  EXPECT_TRUE(IsSha256Hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  // No string + literal here: GCC 12 at -O2 misreads it as overrunning (-Warray-bounds).
  std::vector<std::string> bads;
  // The empty text and one digit too few or too many.
  for (const std::size_t n : {0, 63, 65}) bads.emplace_back(n, 'a');
  bads.emplace_back(64, 'A');
  // The wrong character stands last, which shows that the scan reaches the end; "g" is the first
  // letter after the valid range.
  for (const char last : {'g', ' '}) {
    bads.emplace_back(64, 'a');
    bads.back().back() = last;
  }
  for (const std::string& bad : bads) EXPECT_FALSE(IsSha256Hex(bad)) << bad;
}

// The port stays with the host, the escapes and the query are kept as they are, and a URL without
// a path gives "/".
TEST(RequestTargetTest, PathAndQueryAfterTheHost) {
  const struct {
    std::string url, target;
  } cases[] = {
      {"http://release.zan.example/zan7.php?k=6.1.0&c=N5105&v=zan7",
       "/zan7.php?k=6.1.0&c=N5105&v=zan7"},
      {"https://bootimage.zan.example/index-zan7.0.php?k=mobile-ZAN7&architecture=x86",
       "/index-zan7.0.php?k=mobile-ZAN7&architecture=x86"},
      {"http://host:8080/a/b", "/a/b"},
      {"http://host", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestTarget(c.url), c.target) << c.url;
}

// The clock is passed in, so the edge of validity can be tested to the second: 1800000001 is
// accepted and 1800000000 is not. Member names match in any letter case, but the request's value
// must match exactly.
TEST(CheckAnswersTest, TheReplyMustNameItsRequestAndStillBeValid) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const std::string target = "/zan7.php?k=6.1.0&c=Intel%28R%29%20N5105&v=zan7";
  const system_clock::time_point now{seconds(1'800'000'000)};
  const std::string good = "\"request\":\"" + target + "\"";
  const struct {
    std::string name, json, cause;  // cause empty: accepted
  } cases[] = {
      {"names it, valid for a second more", "{" + good + ",\"validuntil\":1800000001}", ""},
      {"keys in another case", "{\"Request\":\"" + target + "\",\"ValidUntil\":1900000000}", ""},
      {"valid until this very second", "{" + good + ",\"validuntil\":1800000000}",
       "reply expired at 2027-01-15T08:00:00Z"},
      {"long expired", "{" + good + ",\"validuntil\":1600000000}",
       "reply expired at 2020-09-13T12:26:40Z"},
      {"no request", "{\"validuntil\":1900000000}", "reply names no request"},
      {"empty request", "{\"request\":\"\",\"validuntil\":1900000000}", "reply names no request"},
      {"another machine",
       "{\"request\":\"/zan7.php?k=6.1.0&c=E-2224G&v=zan7\",\"validuntil\":1900000000}",
       "reply answers another request: /zan7.php?k=6.1.0&c=E-2224G&v=zan7"},
      {"the query alone",
       "{\"request\":\"k=6.1.0&c=Intel%28R%29%20N5105&v=zan7\","
       "\"validuntil\":1900000000}",
       "reply answers another request: k=6.1.0&c=Intel%28R%29%20N5105&v=zan7"},
      {"unescaped",
       "{\"request\":\"/zan7.php?k=6.1.0&c=Intel(R) N5105&v=zan7\","
       "\"validuntil\":1900000000}",
       "reply answers another request: /zan7.php?k=6.1.0&c=Intel(R) N5105&v=zan7"},
      {"no validuntil", "{" + good + "}", "reply names no validuntil"},
      {"validuntil 0", "{" + good + ",\"validuntil\":0}", "reply names no validuntil"},
      {"validuntil as text", "{" + good + ",\"validuntil\":\"1900000000\"}", "reply binding: "},
      {"not an object", "[1]", "reply binding: "},
  };
  for (const auto& c : cases) {
    auto checked = CheckAnswers(c.json, target, now);
    if (c.cause.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().message();
      continue;
    }
    ASSERT_FALSE(checked) << c.name;
    EXPECT_TRUE(checked.error().message().starts_with(c.cause))
        << c.name << ": " << checked.error().message();
    // A cause ending in ": " is only a prefix, and more text must follow it; any other cause must
    // be the entire message.
    EXPECT_EQ(checked.error().message() == c.cause, !c.cause.ends_with(": ")) << c.name;
  }
}

}  // namespace
}  // namespace zan::signature
