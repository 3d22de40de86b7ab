/*
 * Reads the web page's scripts and language files from the source tree as plain text and compares
 * the codes found there with the constants of the daemon. Read loads a file, JsConstant takes the
 * numbers of a script constant and LangCodes collects the codes of a language file's keys. Nothing
 * is executed as JavaScript, so the scripts must keep the exact spelling that JsConstant searches
 * for.
 */
#include "model/progressCodes.h"

#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace zan::model {
namespace {

// The page's own files, in the source tree.
const std::string kWww = ZAN_WWW_DIR;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // A failed expectation does not stop the test: an unreadable file gives an empty text, and the
  // comparisons made with it fail as well.
  EXPECT_TRUE(in.good() || in.eof()) << "cannot read " << path;
  return text.str();
}

// The numbers of "const NAME = 6;" or "const NAME = [-1, -2];" in a script; empty when the
// script has no such line.
std::vector<int> JsConstant(const std::string& script, std::string_view name) {
  const std::string head = "const " + std::string(name) + " = ";
  const auto at = script.find(head);
  if (at == std::string::npos) return {};
  const auto end = script.find(';', at);
  std::string_view value(script.data() + at + head.size(), end - at - head.size());
  const bool list = value.starts_with('[');
  std::vector<int> numbers;
  while (!value.empty()) {
    // Skips brackets, commas and blanks: "[-1, -2]" gives -1, then the rest ", -2]" gives -2, then
    // "]" holds no digit and ends the loop.
    const auto start = value.find_first_of("-0123456789");
    if (start == std::string_view::npos) break;
    value.remove_prefix(start);
    int n = 0;
    const auto [next, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc()) break;
    numbers.push_back(n);
    value.remove_prefix(static_cast<std::size_t>(next - value.data()));
    if (!list) break;
  }
  return numbers;
}

// The codes N of the lines "PREFIX.N = ..." of a language file.
std::set<int> LangCodes(const std::string& lang, std::string_view prefix) {
  std::set<int> codes;
  std::istringstream lines(lang);
  const std::string head = std::string(prefix) + ".";
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(head)) continue;
    int n = 0;
    const char* first = line.data() + head.size();
    const auto [next, ec] = std::from_chars(first, line.data() + line.size(), n);
    // "status.-1 = x" gives -1, while "status.6x = y" is left out because a blank or "=" must
    // follow the number. When the number ends the line, next points at the string's terminating
    // null, which may be read.
    if (ec == std::errc() && next != first && (*next == ' ' || *next == '=')) codes.insert(n);
  }
  return codes;
}

// Widens the 8-bit codes to int, so that they compare with what JsConstant returns, order
// included.
std::vector<int> Ints(auto codes) { return {codes.begin(), codes.end()}; }

TEST(ProgressCodesTest, ThePageScriptsSpellTheSameCodes) {
  EXPECT_EQ(JsConstant(Read(kWww + "/dist/js/upload.js"), "UPLOAD_FAILED"),
            std::vector<int>{status::kObtainFailed});
  const std::string app = Read(kWww + "/dist/js/app.js");
  EXPECT_EQ(JsConstant(app, "PREPARING"), std::vector<int>{status::kInitialisingDisks});
  EXPECT_EQ(JsConstant(app, "RECEIVING"), std::vector<int>{status::kObtainingPackage});
  EXPECT_EQ(JsConstant(app, "FINISHED"), std::vector<int>{status::kDone});
  EXPECT_EQ(JsConstant(app, "FAILURES"), Ints(status::kFailures));
  EXPECT_EQ(JsConstant(app, "PREPARED_PERCENT"), std::vector<int>{percent::kDisksEnd});
}

TEST(ProgressCodesTest, EveryLanguageNamesEveryCodeAndAdvisesOnEveryFailure) {
  std::set<int> all(status::kPhases.begin(), status::kPhases.end());
  all.insert(status::kFailures.begin(), status::kFailures.end());
  const std::set<int> failures(status::kFailures.begin(), status::kFailures.end());
  for (const char* lang : {"en-us", "de-de"}) {
    const std::string text = Read(kWww + "/lang/" + lang + "/lang.lang");
    // Comparing whole sets catches a code without a text as well as a text for a code that does
    // not exist.
    EXPECT_EQ(LangCodes(text, "status"), all) << lang;
    EXPECT_EQ(LangCodes(text, "advice"), failures) << lang;
  }
}

}  // namespace
}  // namespace zan::model
