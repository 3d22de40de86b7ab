// The codes and percent points of the progress record (Progress::Status and Progress::Percent),
// each named once. The page reads the same codes (www/dist/js, www/lang): progressCodes_test
// checks its copy against these.
#pragma once

#include <array>
#include <cstdint>

namespace zan::model {

// Progress::Status, complete: no other value is ever set (there is no -4).
namespace status {
inline constexpr std::int8_t kIdle = 0;               // nothing started yet
inline constexpr std::int8_t kInitialisingDisks = 1;  // selection, partitions, arrays
inline constexpr std::int8_t kObtainingPackage = 2;   // download or upload
inline constexpr std::int8_t kInstalling = 3;         // extracting and checking the package
inline constexpr std::int8_t kBootLoaders = 4;        // boot partitions and boot loaders
inline constexpr std::int8_t kFinishing = 5;          // the system tree finished
inline constexpr std::int8_t kDone = 6;               // the machine may be rebooted
inline constexpr std::int8_t kInstallFailed = -1;
inline constexpr std::int8_t kNoBootDisk = -2;  // no disk received a boot loader
inline constexpr std::int8_t kDownloadFailed = -3;
inline constexpr std::int8_t kObtainFailed = -5;  // release information or upload failed

// Every phase in its order, and every failure.
inline constexpr std::array kPhases = {
    kIdle, kInitialisingDisks, kObtainingPackage, kInstalling, kBootLoaders, kFinishing, kDone};
inline constexpr std::array kFailures = {kInstallFailed, kNoBootDisk, kDownloadFailed,
                                         kObtainFailed};
}  // namespace status

// Progress::Percent: where each operation starts and ends. An installation that follows an
// upload starts again at its own start: the percent rises within an operation only.
namespace percent {
inline constexpr std::int64_t kDisksStart = 5;
inline constexpr std::int64_t kDisksEnd = 20;
inline constexpr std::int64_t kDownloadStart = 20;
inline constexpr std::int64_t kDownloadEnd = 45;
inline constexpr std::int64_t kUploadStart = 20;
inline constexpr std::int64_t kUploadEnd = 53;
inline constexpr std::int64_t kInstallStart = 50;
inline constexpr std::int64_t kBootLoadersStart = 85;
inline constexpr std::int64_t kFinishing = 99;
inline constexpr std::int64_t kDone = 100;
}  // namespace percent

}  // namespace zan::model
