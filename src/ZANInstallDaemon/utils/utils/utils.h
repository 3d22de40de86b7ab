// The daemon's toolbox: files, hashes, archives and small system facts. Free functions without
// state; none of them logs. Programs are started by process.h, small files read and written by
// file.h.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error.h"
#include "file.h"
#include "process.h"

namespace zan::utils {

// True when the path can be looked up (links followed); false on any failure.
bool Exists(const std::string& path);

// MD5 of the whole file, 32 lower-case hex digits, streamed.
Result<std::string> FileMD5(const std::string& path);
// Case-sensitive comparison with the expected digest; false when the file is missing or unreadable.
bool CheckHash(const std::string& path, const std::string& expected);

// Copies the bytes, then the mode bits (permissions, setuid, setgid, sticky). First failure wins.
Status CopyFile(const std::string& source, const std::string& destination);
// The names in the directory but "." and "..", in byte order; "open PATH: ..." or
// "readdirent PATH: ..." with the errno as detail.
Result<std::vector<std::string>> ReadDir(const std::string& path);
// Removes the path and all below it, then creates it again as a directory (0777 before umask).
Status ClearPaths(const std::string& path);
// The shell line that empties a directory and keeps it: "rm -rf DIR/*". The directory itself
// stays (a mount point stays mounted), and so do its hidden entries, which the glob does not
// match; its failure is the line's. ClearPaths is for a tree that may go whole.
std::string EmptyDirectoryLine(std::string_view dir);
// Who owns what an archive unpacks: the installer, so that a package's owner numbers mean
// nothing on this machine, or the owners the archive stores, for the boot image that restores a
// system's own files.
enum class ArchiveOwners { kInstaller, kStored };
// The program and arguments that unpack an archive: "tar" "-xf" archive "-C" directory, with
// "--no-same-owner" for the installer's owners; "decompressionAddress is empty" for "".
Result<std::vector<std::string>> UnzipArgv(const std::string& archive, const std::string& directory,
                                           ArchiveOwners owners = ArchiveOwners::kInstaller);
// Runs UnzipArgv's command.
Status Unzip(const std::string& archive, const std::string& directory,
             ArchiveOwners owners = ArchiveOwners::kInstaller);

// Where the processor's model name is read.
inline constexpr const char* kCpuInfoPath = "/proc/cpuinfo";
// The kernel release; "" when it cannot be read.
std::string GetRelease();
// Short form of a model name ("---" without a hyphen, bracket content, or piece `index`).
std::string ParseModel(const std::string& text, int index);
// The key=value pairs of a language file's content; later keys replace earlier ones. `path` is
// the file the content came from, for the error of a line too long.
Result<std::unordered_map<std::string, std::string>> ParseINI(std::string_view content,
                                                              const std::string& path);

// Text with surrounding white space (blank, tab, CR, LF, VT, FF) removed.
std::string TrimSpace(std::string_view text);

// Testable cores of the system facts: they read the given text or path instead of the fixed one.
std::string CpuModelFromText(std::string_view cpuinfo);
bool IsArmCmdline(std::string_view cmdline);

}  // namespace zan::utils
