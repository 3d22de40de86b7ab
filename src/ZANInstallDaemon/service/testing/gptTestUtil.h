// Disk images for the GPT tests: real tables written by sgdisk, and hand-made headers that no
// tool would write.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support.h"
#include "utils/utils/process.h"

namespace zan::service::testing {

struct GptEntry {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t attributes = 0;
  std::string name;  // raw bytes, at most 72
};

inline void PutLe(std::string& buf, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    buf[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
}

inline std::string GptHeader(std::uint64_t arrayLba, std::uint32_t count, std::uint32_t entrySize) {
  std::string header(512, '\0');
  header.replace(0, 8, "EFI PART");
  PutLe(header, 72, arrayLba, 8);
  PutLe(header, 80, count, 4);
  PutLe(header, 84, entrySize, 4);
  return header;
}

inline std::string GptEntryBytes(const GptEntry& e) {
  std::string entry(128, '\0');
  entry[0] = 1;  // a non-zero type GUID
  PutLe(entry, 32, e.first, 8);
  PutLe(entry, 40, e.last, 8);
  PutLe(entry, 48, e.attributes, 8);
  entry.replace(56, e.name.size(), e.name);
  return entry;
}

// A sparse file of `fileSize` bytes with a GPT header at byte 512 and the entries, `entrySize`
// bytes apart, at byte arrayLba x 512 (entries beyond the list stay zero).
inline void WriteGpt(const std::string& path, std::uint64_t arrayLba, std::uint32_t count,
                     std::uint32_t entrySize, const std::vector<GptEntry>& entries,
                     std::uint64_t fileSize) {
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, fileSize);
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const std::string header = GptHeader(arrayLba, count, entrySize);
  file.seekp(512);
  file.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string entry = GptEntryBytes(entries[i]);
    file.seekp(static_cast<std::streamoff>(arrayLba * 512 + i * entrySize));
    file.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  }
  ASSERT_TRUE(file.good()) << path;
}

// The first sectors of a disk with the standard entry array (128 entries of 128 bytes at LBA 2)
// and a partition 2 of exactly `coreMB` megabytes (10^6 bytes), as a disk read would find them.
inline std::string InstallerGptBytes(std::uint64_t coreMB) {
  const std::uint64_t coreStart = 585728;
  std::string disk(512, '\0');
  disk += GptHeader(2, 128, 128);
  disk += GptEntryBytes({2048, coreStart - 1, 0, "boot"});
  disk += GptEntryBytes({coreStart, coreStart + coreMB * 1000000 / 512 - 1, 0, "core"});
  disk.resize(1024 + 128 * 128, '\0');
  return disk;
}

// A partition 2 of exactly `coreMB` megabytes (10^6 bytes), laid out like the installer's
// four partitions, written by sgdisk into a sparse image.
inline void WriteInstallerLayout(const std::string& path, std::uint64_t coreMB) {
  const std::uint64_t coreStart = 585728;
  const std::uint64_t coreEnd = coreStart + coreMB * 1000000 / 512 - 1;
  const std::uint64_t swapEnd = coreEnd + 4000000;
  { std::ofstream create(path, std::ios::binary); }
  std::filesystem::resize_file(path, (swapEnd + 1000000) * 512);
  auto run = utils::RunCommand(
      "sgdisk",
      {"-o", "-n", "1:2048:585727", "-c", "1:boot", "-n",
       "2:" + std::to_string(coreStart) + ":" + std::to_string(coreEnd), "-c", "2:core", "-A",
       "2:set:2", "-n", "3:" + std::to_string(coreEnd + 1) + ":" + std::to_string(swapEnd), "-n",
       "4:0:0", path});
  ASSERT_TRUE(run) << "sgdisk: " << run.error().message();
}

// The installer layouts with 32768 and 8192 MB cores, written once per test process (sgdisk
// waits a second for the kernel after every table it writes).
struct InstallerImages {
  test::TempDir dir;
  std::string core32 = dir / "core32.img";
  std::string core8 = dir / "core8.img";
  InstallerImages() {
    WriteInstallerLayout(core32, 32768);
    WriteInstallerLayout(core8, 8192);
  }
};
inline const InstallerImages& SgdiskImages() {
  static const InstallerImages images;
  return images;
}

}  // namespace zan::service::testing
