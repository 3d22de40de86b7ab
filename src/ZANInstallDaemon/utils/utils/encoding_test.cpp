/*
 * Holds the Base64 and path-escape helpers to tables of inputs and exact outputs. Encoder and
 * decoder are first checked apart against fixed literals, so a mistake they share cannot hide in
 * the round trip that later feeds one into the other. Refused inputs are compared by their whole
 * message, which makes the reported position part of the contract. Inputs with an embedded NUL are
 * built with an explicit length, because a plain literal would end there.
 */
#include "utils/utils/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace zan::utils {
namespace {

std::string Repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Three bytes become four characters, so 60 bytes give 20 groups and 80 characters, past the 76
// where MIME wraps.
TEST(EncodeBase64Test, StandardAlphabetPaddedInOneLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"A", "QQ=="},
      {"AB", "QUI="},
      {"ABC", "QUJD"},
      {"hello", "aGVsbG8="},
      {"\xfb\xff\xbf", "+/+/"},
      {std::string("\0", 1), "AA=="},
      // Longer than a MIME line: still one line.
      {std::string(60, 'x'), Repeat("eHh4", 20)},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeBase64(c.in), c.out) << c.in;
}

TEST(DecodeBase64Test, StandardAlphabetWithPaddingAndLineBreaks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"aGVsbG8=", "hello"},
      {"aGVs\nbG8=", "hello"},
      {"aGVs\r\nbG8=\r\n", "hello"},
      {"aGVsbG8=\n", "hello"},
      {"QQ=\n=", "A"},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AA==", std::string("\0", 1)},
      {Repeat("eHh4", 20), std::string(60, 'x')},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.in);
    ASSERT_TRUE(decoded) << c.in << ": " << decoded.error().message();
    EXPECT_EQ(*decoded, c.out) << c.in;
  }
}

// A group cut short without padding is reported at its start: "aGVsbG8" breaks off in "bG8", which
// begins at 4. Were line breaks counted, the last case would give 6.
TEST(DecodeBase64Test, AnythingElseIsRefusedWithItsPosition) {
  const struct {
    std::string in, error;
  } cases[] = {
      {"aGVsbG8", "illegal base64 data at input byte 4"},
      {"aGVs bG8=", "illegal base64 data at input byte 4"},
      {"aGVs\tbG8=", "illegal base64 data at input byte 4"},
      {"aGV=bG8=", "illegal base64 data at input byte 3"},
      {"QQ=A", "illegal base64 data at input byte 2"},
      {"Q===", "illegal base64 data at input byte 1"},
      {"QQ=", "illegal base64 data at input byte 2"},
      {"=", "illegal base64 data at input byte 0"},
      {"{\"md5\":\"x\"}", "illegal base64 data at input byte 0"},
      {"aGVsbG8-", "illegal base64 data at input byte 7"},  // URL alphabet
      {"aGVsbG8_", "illegal base64 data at input byte 7"},
      {std::string("QQ\0=", 4), "illegal base64 data at input byte 2"},
      // Counted without the line breaks.
      {"aG\nVs\nbG8", "illegal base64 data at input byte 4"},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeBase64(c.in);
    ASSERT_FALSE(decoded) << c.in;
    EXPECT_EQ(decoded.error().message(), c.error) << c.in;
  }
}

TEST(Base64Test, EveryByteValueSurvivesTheRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Lengths 256 down to 252 leave 1, 0, 2, 1 and 0 bytes over a multiple of three, so each padding
  // form occurs.
  for (std::size_t length = 0; length <= 4; ++length) {
    const std::string in = bytes.substr(0, bytes.size() - length);
    auto decoded = DecodeBase64(EncodeBase64(in));
    ASSERT_TRUE(decoded) << length;
    EXPECT_EQ(*decoded, in) << length;
  }
}

// Escaping goes byte by byte, so one letter of two UTF-8 bytes becomes two escapes. The percent
// sign is escaped too: a second pass would turn %20 into %2520.
TEST(PathSegmentEscapeTest, KeepsOnlyTheSegmentCharacters) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Intel(R) Celeron(R) N5105", "Intel%28R%29%20Celeron%28R%29%20N5105"},
      {"6.1.0-18-amd64", "6.1.0-18-amd64"},
      {"-_.~$&+:=@", "-_.~$&+:=@"},
      {"a/b;c,d?e", "a%2Fb%3Bc%2Cd%3Fe"},
      {"!'*()#%[]", "%21%27%2A%28%29%23%25%5B%5D"},
      {"k=1&c=2", "k=1&c=2"},
      {"a b.iso", "a%20b.iso"},
      {"..", ".."},
      {std::string("a\0b", 3), "a%00b"},
      {"\n\t\x7f\xff", "%0A%09%7F%FF"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PathSegmentEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zan::utils
