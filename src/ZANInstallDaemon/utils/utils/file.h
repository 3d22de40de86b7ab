// The one small file helper: opening, reading a whole small file, writing all of a buffer to a
// descriptor and writing a whole file with a mode. Every error names the operation and the path
// ("open /www/stateFile: no such file or directory") and keeps the errno as its detail.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "error.h"
#include "fd.h"

namespace zan::utils {

Result<UniqueFd> OpenForRead(const std::string& path);
// Write only, created with `mode` (before the umask) when missing, truncated otherwise.
Result<UniqueFd> CreateForWrite(const std::string& path, mode_t mode);

// One read(2) of at most `size` bytes, repeated when a signal interrupts it: the count read, 0 at
// the end, -1 with errno on an error.
ssize_t ReadSome(int fd, char* buf, std::size_t size);
// Writes every byte, going on after short writes and interrupted calls; `name` is the path the
// error names.
Status WriteAll(int fd, std::string_view data, std::string_view name);
// Everything up to the end of the file; on a read error, what came before it together with the
// error. Grows with what arrives, so a small file costs a small buffer.
Outcome<std::string> ReadAll(int fd, std::string_view name);

// The whole file, or an empty text and the first error.
Result<std::string> ReadContent(const std::string& path);
// Replaces the file's content with `data` (CreateForWrite, WriteAll, close); the first failure,
// the close included, is the error.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace zan::utils
