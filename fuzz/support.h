// What the fuzz targets share: a quiet logger, an in-memory file for readers that take a path,
// a hard failure that libFuzzer keeps as a crash, and a raw HTTP exchange with a minGin Engine
// serving on loopback inside the fuzzing process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zan::minGin {
class Engine;
}

namespace zan::fuzz {

// Log records are formatted (that code runs) and dropped, standard output is discarded; call once,
// from LLVMFuzzerInitialize or the first input.
void QuietLog();

// A property of the code under test does not hold: print it and abort, so that the input is kept.
[[noreturn]] void Violated(std::string_view what, std::string_view detail = {});
#define ZAN_FUZZ_CHECK(cond, detail)                     \
  do {                                                   \
    if (!(cond)) ::zan::fuzz::Violated(#cond, (detail)); \
  } while (0)

// Replaces the content of one memory-backed file with `bytes`; returns its path
// (/proc/self/fd/N), valid for the life of the process.
const std::string& MemFile(std::string_view bytes);

// A fresh directory under $TMPDIR (or /tmp), left to the caller; scripts/fuzz points TMPDIR at a
// directory of its own and removes it after the run.
std::string MakeTempDir(std::string_view tag);

// The input as text.
inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Far beyond any answer on loopback: a server that takes longer hangs, which is a finding.
inline constexpr int kHangMillis = 10000;

// Connects to 127.0.0.1:port, writes `bytes` (as far as the server reads them), closes the
// writing half and returns everything the server sent until it closed the connection. A server
// that neither answers nor closes within the limit is a hang: Violated. Now and then it also
// counts the process's descriptors and threads, which must stay few.
std::string Exchange(int port, std::string_view bytes);

}  // namespace zan::fuzz
