#include "utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "utils/utils/digest.h"
#include "utils/utils/fd.h"
#include "utils/utils/text.h"

namespace zan::utils {

namespace {

constexpr std::string_view kCpuModelKey = "model name";
constexpr std::string_view kArmMarker = "RtkSFC:";
constexpr std::string_view kEmptyUnzipDir = "decompressionAddress is empty";
constexpr std::string_view kEmptyDirectoryLine = "rm -rf %s/*";
constexpr const char* kTar = "tar";
constexpr const char* kNoSameOwner = "--no-same-owner";
constexpr const char* kBracketPattern = R"(\[(.*?)\])";
constexpr std::string_view kNoModel = "---";
constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// A language file line, its line feed included, must fit in this many bytes.
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kReadChunk = 256 * 1024;
// The release field of the kernel's identification holds at most this many bytes.
constexpr std::size_t kReleaseLength = 65;

// The first entry that could not be removed; nftw's callback has no user argument.
struct RemoveFailure {
  int err = 0;
  std::string path;
};
// RemoveEntry writes through this without a null check, so it must point to a live record before
// the walk starts. Being thread-local, it lets two threads clear different trees at once.
thread_local RemoveFailure* tRemoveFailure = nullptr;

// An entry that is already gone counts as removed. Any other failure is recorded, and the nonzero
// return makes nftw stop there, so the record holds the first failure.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  if (::remove(path) == 0 || errno == ENOENT) return 0;
  *tRemoveFailure = {errno, path};
  return 1;
}

// The result is a view into the text and lives only as long as the text does. A text made only of
// characters from the set gives an empty view.
std::string_view TrimView(std::string_view text, std::string_view set) {
  const auto first = text.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(set);
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string TrimSpace(std::string_view text) { return std::string(TrimView(text, kWhiteSpace)); }

// stat follows links, so a dangling link counts as missing, and so does a path that can't be
// examined.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> FileMD5(const std::string& path) {
  auto fd = OpenForRead(path);
  if (!fd) return Fail(fd.error());
  StreamingDigest md5("MD5");
  if (auto started = md5.Init(); !started) return Fail(started.error());
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const ssize_t n = ReadSome(fd->get(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno("read", path, errno));
    if (n == 0) break;
    if (auto added = md5.Update({buf.data(), static_cast<std::size_t>(n)}); !added) {
      return Fail(added.error());
    }
  }
  return md5.Hex();
}

// The comparison is exact, letter case included. A file that can't be read gives false, just like
// a wrong digest.
bool CheckHash(const std::string& path, const std::string& expected) {
  if (!Exists(path)) return false;
  auto digest = FileMD5(path);
  return digest && *digest == expected;
}

// The mode is set last because writing to a file can clear its set-user-ID and set-group-ID bits.
// It comes from the open source descriptor, so it belongs to the file whose bytes were copied. A
// failure midway leaves a partial destination behind.
Status CopyFile(const std::string& source, const std::string& destination) {
  auto in = OpenForRead(source);
  if (!in) return Fail(in.error());
  auto out = CreateForWrite(destination, 0666);
  if (!out) return Fail(out.error());
  std::vector<char> buf(kReadChunk);
  for (;;) {
    const ssize_t n = ReadSome(in->get(), buf.data(), buf.size());
    if (n < 0) return Fail(Error::FromErrno("read", source, errno));
    if (n == 0) break;
    const std::string_view block(buf.data(), static_cast<std::size_t>(n));
    if (auto w = WriteAll(out->get(), block, destination); !w) return w;
  }
  struct stat st;
  if (::fstat(in->get(), &st) != 0) return Fail(Error::FromErrno("stat", source, errno));
  // Permissions plus set-user-ID, set-group-ID and sticky; fchmod applies them without the umask.
  if (::fchmod(out->get(), st.st_mode & 07777) != 0)
    return Fail(Error::FromErrno("chmod", destination, errno));
  return {};
}

Result<std::vector<std::string>> ReadDir(const std::string& path) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
  if (!dir) return Fail(Error::FromErrno("open", path, errno));
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return Fail(Error::FromErrno("readdirent", path, errno));
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // Byte order: std::string compares its characters as unsigned bytes.
  std::sort(names.begin(), names.end());
  return names;
}

std::string EmptyDirectoryLine(std::string_view dir) { return Fill(kEmptyDirectoryLine, {dir}); }

// Leaves an empty directory at the path, whatever was there before. A missing path is no error:
// the walk fails with ENOENT and the directory is simply created.
Status ClearPaths(const std::string& path) {
  RemoveFailure failure;
  tRemoveFailure = &failure;
  // Depth first so directories are empty when their turn comes; links are removed, never followed.
  const int rc = ::nftw(path.c_str(), RemoveEntry, 64, FTW_DEPTH | FTW_PHYS);
  tRemoveFailure = nullptr;
  // The recorded failure is checked first because it names the exact entry, and errno may have
  // changed since the callback ran. The next check covers failures of nftw itself.
  if (failure.err != 0) return Fail(Error::FromErrno("remove", failure.path, failure.err));
  if (rc != 0 && errno != ENOENT) return Fail(Error::FromErrno("remove", path, errno));

  std::error_code ec;
  // create_directories makes every missing level with 0777, which the umask then narrows.
  std::filesystem::create_directories(path, ec);
  if (ec) return Fail(Error::FromErrno("mkdir", path, ec.value()));
  return {};
}

Result<std::vector<std::string>> UnzipArgv(const std::string& archive, const std::string& directory,
                                           ArchiveOwners owners) {
  if (directory.empty()) return Fail(Error(std::string(kEmptyUnzipDir)));
  std::vector<std::string> argv = {kTar, "-xf", archive, "-C", directory};
  if (owners == ArchiveOwners::kInstaller) argv.emplace_back(kNoSameOwner);
  return argv;
}

Status Unzip(const std::string& archive, const std::string& directory, ArchiveOwners owners) {
  auto argv = UnzipArgv(archive, directory, owners);
  if (!argv) return Fail(argv.error());
  auto out = RunCommand(argv->front(), {argv->begin() + 1, argv->end()});
  if (!out) return Fail(out.error());
  return {};
}

// The first matching line wins, and the clock speed after '@' is dropped: "model name : Foo CPU @
// 2.20GHz" gives "Foo CPU". A line with a second colon is skipped, since it splits into three
// pieces.
std::string CpuModelFromText(std::string_view cpuinfo) {
  for (auto line : Split(cpuinfo, "\n")) {
    const auto pieces = Split(line, ":");
    if (pieces.size() != 2 || TrimView(pieces[0], kWhiteSpace) != kCpuModelKey) continue;
    const auto value = TrimView(pieces[1], kWhiteSpace);
    return TrimSpace(value.substr(0, value.find('@')));
  }
  return "";
}

std::string GetRelease() {
  struct utsname name;
  if (::uname(&name) != 0) return "";
  return TrimSpace(std::string_view(name.release, ::strnlen(name.release, kReleaseLength)));
}

bool IsArmCmdline(std::string_view cmdline) { return Contains(cmdline, kArmMarker); }

// Bracketed text takes precedence over the index: "ab-[x-y]" gives "x-y" for any index, while
// "ab-cd" with index 1 gives "cd". An index out of range returns the whole text, and text without
// a dash gives the placeholder even if it has brackets.
std::string ParseModel(const std::string& text, int index) {
  if (!Contains(text, "-")) return std::string(kNoModel);
  static const RE2 brackets(kBracketPattern);
  std::string inner;
  if (RE2::PartialMatch(text, brackets, &inner)) return inner;
  const auto pieces = Split(text, "-");
  // A negative index is as out of range as one past the end.
  if (index < 0 || static_cast<std::size_t>(index) >= pieces.size()) return text;
  return std::string(pieces[static_cast<std::size_t>(index)]);
}

Result<std::unordered_map<std::string, std::string>> ParseINI(std::string_view content,
                                                              const std::string& path) {
  std::unordered_map<std::string, std::string> values;
  std::string_view rest = content;
  while (!rest.empty()) {
    const auto lf = rest.find('\n');
    // Without its line feed the last line still needs room for one.
    const std::size_t used = lf == std::string_view::npos ? rest.size() + 1 : lf + 1;
    if (used > kMaxLine) return Fail(Error("read " + path + ": line too long"));
    std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);

    line = TrimView(line, kWhiteSpace);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = TrimView(line.substr(0, eq), kWhiteSpace);
    const auto value = TrimView(TrimView(line.substr(eq + 1), kWhiteSpace), "\"");
    values.insert_or_assign(std::string(key), std::string(value));
  }
  return values;
}

}  // namespace zan::utils
