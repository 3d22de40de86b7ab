#include "service/disk/gpt.h"

#include <limits>
#include <variant>

#include "utils/syslog/logger.h"

namespace zan::service {

namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kHeaderOffset = 512;
constexpr std::size_t kHeaderBytes = 512;
constexpr std::size_t kArrayLbaAt = 72;
constexpr std::size_t kEntryCountAt = 80;
constexpr std::size_t kEntrySizeAt = 84;
constexpr std::uint32_t kMinEntrySize = 128;
constexpr std::size_t kFirstLbaAt = 32;
constexpr std::size_t kLastLbaAt = 40;
constexpr std::size_t kAttributesAt = 48;
constexpr std::size_t kNameAt = 56;
constexpr std::size_t kNameBytes = 72;
constexpr std::int64_t kBytesPerMB = 1000000;
constexpr std::int64_t kWindow = 499;

std::uint64_t Le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

Result<std::vector<model::GPTPartitionEntry>> getGPTPartitionEntries(Env& env,
                                                                     const std::string& path) {
  auto read = env.ReadAt(path, kHeaderOffset, kHeaderBytes);
  if (!read) {
    const auto* failed = std::get_if<PathDetail>(&read.error().detail());
    if (failed != nullptr && failed->op == "open") {
      log::Warn("[getGPTPartitionEntries] failed to open device",
                {{"disk", path}, {"error", read.error()}});
    } else {
      log::Warn("[getGPTPartitionEntries] failed to read GPT header at offset 512",
                {{"disk", path}, {"error", read.error()}});
    }
    return Fail(read.error());
  }
  const auto* header = reinterpret_cast<const unsigned char*>(read->data());
  const std::uint64_t arrayLba = Le(header + kArrayLbaAt, 8);
  const std::uint64_t count = Le(header + kEntryCountAt, 4);
  const std::uint64_t entrySize = Le(header + kEntrySizeAt, 4);

  if (count == 0) return std::vector<model::GPTPartitionEntry>{};
  // count and entry size are 32-bit, so their product cannot overflow 64 bits.
  const std::uint64_t arrayBytes = count * entrySize;
  if (entrySize < kMinEntrySize || arrayBytes > kMaxEntryArrayBytes) {
    return Fail("unusable GPT entry array: " + std::to_string(count) + " entries of " +
                std::to_string(entrySize) + " bytes");
  }
  constexpr auto kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
  if (arrayLba > (kMaxOffset - arrayBytes) / kSector) {
    return Fail("unusable GPT entry array: first LBA " + std::to_string(arrayLba) +
                " out of range");
  }

  auto readArray = env.ReadAt(path, arrayLba * kSector, static_cast<std::size_t>(arrayBytes));
  if (!readArray) return Fail(readArray.error());
  const auto* array = reinterpret_cast<const unsigned char*>(readArray->data());

  std::vector<model::GPTPartitionEntry> entries;
  entries.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* e = array + i * entrySize;
    entries.push_back(model::GPTPartitionEntry{
        Le(e + kFirstLbaAt, 8), Le(e + kLastLbaAt, 8), Le(e + kAttributesAt, 8),
        std::string(reinterpret_cast<const char*>(e + kNameAt), kNameBytes)});
  }
  return entries;
}

std::int64_t CoreSizeClass(std::int64_t part2MB) {
  if (part2MB >= kCoreSize32G - kWindow && part2MB <= kCoreSize32G + kWindow) return kCoreSize32G;
  if (part2MB >= kCoreSize8G - kWindow && part2MB <= kCoreSize8G + kWindow) return kCoreSize8G;
  return 0;
}

std::int64_t detectExistingCoreSize(Env& env, const std::string& path) {
  auto entries = getGPTPartitionEntries(env, path);
  if (!entries) {
    log::Warn("[detectExistingCoreSize] getGPTPartitionEntries failed",
              {{"disk", path}, {"error", entries.error()}});
    return 0;
  }
  if (entries->size() < 2) {
    log::Warn("[detectExistingCoreSize] too few GPT entries",
              {{"disk", path}, {"numEntries", static_cast<std::int64_t>(entries->size())}});
    return 0;
  }
  const auto& part2 = (*entries)[1];
  // Unsigned arithmetic wraps where signed would overflow; the bits then read as signed 64-bit,
  // so a hostile entry gives a nonsense size instead of undefined behaviour.
  const auto bytes = static_cast<std::int64_t>((part2.EndSector - part2.StartSector + 1) * kSector);
  const std::int64_t part2MB = bytes / kBytesPerMB;
  log::Info("[detectExistingCoreSize] detected partition2", {{"disk", path},
                                                             {"part2MB", part2MB},
                                                             {"startSector", part2.StartSector},
                                                             {"endSector", part2.EndSector}});
  const std::int64_t size = CoreSizeClass(part2MB);
  if (size == 0) {
    log::Warn("[detectExistingCoreSize] partition2 size doesn't match 8G or 32G",
              {{"disk", path}, {"part2MB", part2MB}});
  }
  return size;
}

}  // namespace zan::service
