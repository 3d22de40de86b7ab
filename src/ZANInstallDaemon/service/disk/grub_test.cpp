/*
 * Checks how a disk gets its boot loader: when a machine counts as UEFI, which tool NewGrub
 * returns for it, and the exact commands that tool then runs. The cases script paths, variables
 * and failures into a FakeEnv and compare the lines it leaves in a Journal, so the order and
 * spelling of the commands are part of the check. UefiLines and BiosLines hold the two full
 * sequences; the success tests compare against them whole, while CheckRows cuts them at the
 * failing step. A changed step in a tool therefore has to be changed in its list and, where it can
 * fail, in the expected error text.
 */
#include "service/disk/grub.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "service/disk/writeLayout.h"
#include "service/testing/fakeEnv.h"

namespace zan::service {
namespace {

using testing::FakeEnv;
using testing::Journal;
using testing::Reply;
using Lines = std::vector<std::string>;

constexpr const char* kEfi = "/sys/firmware/efi";
// Compared as text, so even the slash after /usr/lib64 has to match the value that NewGrub sets.
constexpr const char* kLibraries = "/lib:/lib64:/usr/lib:/usr/lib64/:/usr/local/lib:/mnt/core/lib";

TEST(IsUEFI, FirmwareDirectoryAndForcedLegacyProcessors) {
  const struct {
    std::string cpu;
    // 0 lets the stat of the firmware directory succeed; another value is the errno it fails with.
    int statErrno;
    bool want;
  } cases[] = {
      {"Intel(R) Atom(TM) CPU C3558R", 0, false},  // forced legacy even with EFI firmware
      {"Intel(R) Atom(TM) CPU C3758", 0, true},
      {"Intel(R) Atom(TM) CPU C3758", ENOENT, false},
      {"Intel(R) Atom(TM) CPU C3758", EACCES, true},  // any other failure counts as UEFI
      {"", ENOENT, false},
      {"", 0, true},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    SetCpuModel(env, c.cpu);
    env.SetStatErrno(kEfi, c.statErrno);
    EXPECT_EQ(isUEFI(env), c.want) << c.cpu << " " << c.statErrno;
    // The processor alone decides this one: just the C3558R row expects true, whatever the stat
    // gives.
    EXPECT_EQ(ForcedLegacy(env), c.cpu.find("C3558R") != std::string::npos);
  }
}

// kEfi is not added here, so the machine counts as legacy; the empty journal shows that neither
// variable was set and no tool was copied.
TEST(NewGrub, LegacyMachinesChangeNothing) {
  Journal journal;
  FakeEnv env(journal);
  env.SetEnvValue("PATH", "/usr/bin:/bin");
  auto tool = NewGrub(env);
  ASSERT_TRUE(tool);
  EXPECT_NE(dynamic_cast<BIOSInstall*>(tool->get()), nullptr);
  EXPECT_TRUE(journal.Lines().empty());
  EXPECT_EQ(env.EnvValue("PATH"), "/usr/bin:/bin");
}

TEST(NewGrub, UefiMachinesFindTheInstalledSystemsEfiTools) {
  for (const bool systemd : {false, true}) {
    Journal journal;
    FakeEnv env(journal);
    env.AddPath(kEfi);
    env.SetEnvValue("PATH", "/usr/bin:/bin");
    // An earlier value that must vanish: PATH is extended at its end, but LD_LIBRARY_PATH is
    // replaced, so /old appears nowhere in the expected lines.
    env.SetEnvValue("LD_LIBRARY_PATH", "/old");
    // The presence of this file in the installed system is what brings in the four library copies
    // expected below.
    if (systemd) env.AddPath("/mnt/core/lib/systemd/systemd");
    auto tool = NewGrub(env);
    ASSERT_TRUE(tool);
    EXPECT_NE(dynamic_cast<UEFIInstall*>(tool->get()), nullptr);
    Lines want = {
        "setenv: PATH=/usr/bin:/bin:/mnt/core/sbin",
        "print: PATH /usr/bin:/bin:/mnt/core/sbin",
        std::string("setenv: LD_LIBRARY_PATH=") + kLibraries,
        std::string("print: LD_LIBRARY_PATH ") + kLibraries,
        "copy: /mnt/core/usr/bin/efibootmgr -> /sbin/efibootmgr",
    };
    if (systemd) {
      for (const char* lib :
           {"libefivar.so.1", "libefivar.so.1.37", "libefiboot.so.1", "libefiboot.so.1.37"}) {
        // The name stays the same and the directory changes: libefivar.so.1 goes from the
        // installed system's x86_64-linux-gnu directory straight into /usr/lib.
        want.push_back(std::string("copy: /mnt/core/usr/lib/x86_64-linux-gnu/") + lib +
                       " -> /usr/lib/" + lib);
      }
    }
    EXPECT_EQ(journal.Lines(), want) << systemd;
  }
}

// Pins down that NewGrub is not idempotent: a second call finds /bin:/mnt/core/sbin and appends
// the directory again, while the replaced LD_LIBRARY_PATH stays the same. A caller with several
// disks should create the tool once.
TEST(NewGrub, EachUefiInstallationAppendsTheInstalledSbinOnceMore) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath(kEfi);
  env.SetEnvValue("PATH", "/bin");
  ASSERT_TRUE(NewGrub(env));
  ASSERT_TRUE(NewGrub(env));
  EXPECT_EQ(env.EnvValue("PATH"), "/bin:/mnt/core/sbin:/mnt/core/sbin");
  EXPECT_EQ(env.EnvValue("LD_LIBRARY_PATH"), kLibraries);
}

TEST(NewGrub, AFailedEnvironmentChangeIsReturned) {
  for (const std::string& var : {std::string("PATH"), std::string("LD_LIBRARY_PATH")}) {
    Journal journal;
    FakeEnv env(journal);
    env.AddPath(kEfi);
    env.SetEnvValue("PATH", "/bin");
    // The failure is matched on the whole journal line, so the value has to be the complete one
    // NewGrub builds, here /bin plus the appended directory.
    const std::string value = var == "PATH" ? "/bin:/mnt/core/sbin" : kLibraries;
    env.FailOn("setenv: " + var + "=" + value, "setenv: invalid argument");
    auto tool = NewGrub(env);
    ASSERT_FALSE(tool) << var;
    EXPECT_EQ(tool.error().message(), "setenv: invalid argument");
    EXPECT_TRUE(journal.Starting("copy:").empty());
    // The print line follows the setenv even when that failed, and it shows the intended value;
    // nothing comes after it.
    EXPECT_EQ(journal.Lines().back(), "print: " + var + " " + value);
  }
}

// The helper adds the partition number itself: /dev/sda is mounted as /dev/sda1. It gives up after
// the fifth failure and stops at the first success.
TEST(MountSdx1Success, FiveAttemptsAtMost) {
  const std::string mount = "shell: mount /dev/sda1 /mnt/bootparts";
  {
    Journal journal;
    FakeEnv env(journal);
    env.FailOn(mount);
    EXPECT_FALSE(mountSdx1Success(env, "/dev/sda"));
    // Parentheses matter here: Lines(5, mount) is a vector of five equal lines, one for each
    // attempt.
    EXPECT_EQ(journal.Lines(), Lines(5, mount));
  }
  {
    Journal journal;
    FakeEnv env(journal);
    // The replies are used up one per call, so two mounts fail and the third succeeds, which
    // leaves three lines in the journal.
    env.OnEach(mount, {Reply{"", "exit status 32", {}}, Reply{"", "exit status 32", {}}, Reply{}});
    EXPECT_TRUE(mountSdx1Success(env, "/dev/sda"));
    EXPECT_EQ(journal.Lines(), Lines(3, mount));
  }
}

// The source under /mnt/core decides. bzImage is absent there, so its call succeeds without a
// journal line; vmlinuz is present, so the old target is removed before the copy.
TEST(CopyKernelFile, ReplacesPresentFilesAndSkipsMissingOnes) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath("/mnt/core/boot/vmlinuz");
  ASSERT_TRUE(copyKernelFile(env, "bzImage"));
  ASSERT_TRUE(copyKernelFile(env, "vmlinuz"));
  EXPECT_EQ(journal.Lines(),
            (Lines{"remove: /mnt/bootparts/boot/vmlinuz",
                   "copy: /mnt/core/boot/vmlinuz -> /mnt/bootparts/boot/vmlinuz"}));

  env.FailOn("copy: /mnt/core/boot/vmlinuz -> /mnt/bootparts/boot/vmlinuz",
             "open /mnt/bootparts/boot/vmlinuz: no space");
  auto r = copyKernelFile(env, "vmlinuz");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "copy kernel file failed,err is open /mnt/bootparts/boot/vmlinuz: no space");
}

// The adjacent literals join into one line with four spaces before the disk, and the comparison
// needs all of them. grub-install gets the whole disk /dev/sdb, while the mounted file system is
// on /dev/sdb1.
const std::string kUefiGrub =
    "shell: /sbin/grub-install --target=x86_64-efi --directory=\"/mnt/core/lib/grub/x86_64-efi\" "
    "--efi-directory=/mnt/bootparts --boot-directory=\"/mnt/bootparts/boot\" --bootloader-id=boot  "
    "  "
    "\"/dev/sdb\" --force";
// The BIOS call names no target; it differs by the i386-pc module directory and by one root
// directory in place of separate EFI and boot directories.
const std::string kBiosGrub =
    "shell: /sbin/grub-install --directory=\"/mnt/core/lib/grub/i386-pc\" "
    "--root-directory=\"/mnt/bootparts\" "
    "\"/dev/sdb\" --force";
const std::string kUnzip = "run: tar -xf /mnt/core/boot/grub.bz2 -C /mnt/bootparts --no-same-owner";
const std::string kCopyBz = "copy: /mnt/core/boot/bzImage -> /mnt/bootparts/boot/bzImage";
const std::string kUmount = "shell: umount /mnt/bootparts";

// The partition becomes FAT32 because UEFI firmware reads its loader from a FAT file system. It is
// unmounted first, since mkfs must not run on a mounted partition, and the sync comes before the
// final umount. bzImage is the one kernel file listed, as the tests using this list add no other.
Lines UefiLines() {
  return {"shell: umount /dev/sdb1",
          "shell: mkfs.fat -F32 /dev/sdb1",
          "shell: fatlabel /dev/sdb1 UZANDISK",
          "clear: /mnt/bootparts",
          "shell: mount /dev/sdb1 /mnt/bootparts",
          kUefiGrub,
          kUnzip,
          "remove: /mnt/bootparts/boot/bzImage",
          kCopyBz,
          "run: sync",
          kUmount};
}

// Formats as ext4 and has no umount in front; from the clearing of the mount point on, the steps
// equal the UEFI ones except for the grub-install line.
Lines BiosLines() {
  return {"shell: mke2fs -t ext4 /dev/sdb1",
          "shell: e2label /dev/sdb1 UZANDISK",
          "clear: /mnt/bootparts",
          "shell: mount /dev/sdb1 /mnt/bootparts",
          kBiosGrub,
          kUnzip,
          "remove: /mnt/bootparts/boot/bzImage",
          kCopyBz,
          "run: sync",
          kUmount};
}

// grub-install runs under the disk tools' time limit (a hung one is killed and fails its step as
// any failure of it does); the other steps run as long as they take.
void ExpectOnlyGrubInstallLimited(FakeEnv& env, const Lines& lines) {
  for (const auto& line : lines) {
    // Naming ToolLimit in the first branch gives the conditional a type that std::nullopt converts
    // to; an empty limit means the step may run as long as it takes.
    const ToolLimit want = line.starts_with("shell: /sbin/grub-install")
                               ? ToolLimit(kDiskToolTimeLimit)
                               : std::nullopt;
    EXPECT_EQ(env.LimitOf(line), want) << line;
  }
}

// One step made to fail, with what InstallGrub must return and leave behind. The failing text has
// to occur in the list passed to CheckRows, or the row itself fails.
struct FailureRow {
  std::string failing;  // journal line that fails
  std::string message;
  bool unmountsAfter;  // the mount was made: /mnt/bootparts is unmounted on the way out
};

// Runs the chosen tool once per row in a fresh environment and derives the expected journal from
// the success list: everything up to and including the failing step, then any retries and the
// umount.
void CheckRows(bool uefi, const Lines& lines, const std::vector<FailureRow>& rows) {
  for (const auto& row : rows) {
    Journal journal;
    FakeEnv env(journal);
    env.AddPath("/mnt/core/boot/bzImage");
    // The failing step also prints "OUT ", so a message shows whether a tool puts the command's
    // output in front of its error.
    env.FailOn(row.failing, "exit status 1", "OUT ");
    if (row.failing.starts_with("shell: mount ")) env.FailOn(row.failing, "exit status 32");
    UEFIInstall uefiTool(env);
    BIOSInstall biosTool(env);
    // The cast gives both branches the common base type; without it the two unrelated tool classes
    // could not share one conditional.
    GrubTool& tool = uefi ? static_cast<GrubTool&>(uefiTool) : biosTool;
    auto r = tool.InstallGrub("/dev/sdb");
    ASSERT_FALSE(r) << row.failing;
    EXPECT_EQ(r.error().message(), row.message) << row.failing;
    const auto at = std::find(lines.begin(), lines.end(), row.failing);
    ASSERT_NE(at, lines.end());
    Lines want(lines.begin(), at + 1);
    // A mount is tried five times: the first attempt is already the last line of the copied range,
    // so four more are added.
    if (row.failing.starts_with("shell: mount ")) want.insert(want.end(), 4, row.failing);
    // Only the umount follows such a failure, without the sync of the success path. The row for
    // the umount itself has false, since it is not tried a second time.
    if (row.unmountsAfter) want.push_back(kUmount);
    EXPECT_EQ(journal.Lines(), want) << row.failing;
  }
}

TEST(UEFIInstall, StepsInOrder) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath("/mnt/core/boot/bzImage");
  env.FailOn("shell: umount /dev/sdb1", "exit status 32");  // not mounted: ignored
  ASSERT_TRUE(UEFIInstall(env).InstallGrub("/dev/sdb"));
  EXPECT_EQ(journal.Lines(), UefiLines());
  ExpectOnlyGrubInstallLimited(env, UefiLines());
}

// Each step wraps its error in a text of its own, except the mount, which gives no cause. The two
// formatting steps also carry the output, hence "OUT " in their rows. The first umount has no row
// because its failure is ignored.
TEST(UEFIInstall, FailureRows) {
  CheckRows(
      true, UefiLines(),
      {
          {"shell: mkfs.fat -F32 /dev/sdb1", "mkfs.fat -F32 failed,err is OUT exit status 1",
           false},
          {"shell: fatlabel /dev/sdb1 UZANDISK", "fatlabel failed,err is OUT exit status 1", false},
          {"clear: /mnt/bootparts", "clear sdx1 mount failed,err is exit status 1", false},
          {"shell: mount /dev/sdb1 /mnt/bootparts", "mount sdx1 failed", false},
          {kUefiGrub, "grub-install failed,err is exit status 1", true},
          {kUnzip, "unzip grub.bz2 failed,err is exit status 1", true},
          {kCopyBz, "copy kernel file failed,err is exit status 1", true},
          {kUmount, "umount sdx1 failed,err is exit status 1", false},
      });
}

TEST(BIOSInstall, StepsInOrder) {
  Journal journal;
  FakeEnv env(journal);
  env.AddPath("/mnt/core/boot/bzImage");
  ASSERT_TRUE(BIOSInstall(env).InstallGrub("/dev/sdb"));
  EXPECT_EQ(journal.Lines(), BiosLines());
  ExpectOnlyGrubInstallLimited(env, BiosLines());
}

// Unlike the UEFI tool, this one passes the errors on unwrapped; only the mount and the kernel
// copy have texts of their own.
TEST(BIOSInstall, FailureRowsReturnTheToolsErrors) {
  CheckRows(false, BiosLines(),
            {
                {"shell: mke2fs -t ext4 /dev/sdb1", "exit status 1", false},
                {"shell: e2label /dev/sdb1 UZANDISK", "exit status 1", false},
                {"clear: /mnt/bootparts", "exit status 1", false},
                {"shell: mount /dev/sdb1 /mnt/bootparts", "mount sdx1 failed", false},
                {kBiosGrub, "exit status 1", true},
                {kUnzip, "exit status 1", true},
                {kCopyBz, "copy kernel file failed,err is exit status 1", true},
                {kUmount, "exit status 1", false},
            });
}

// With bzImage absent, both tools must skip its removal as well as its copy, and keep the order
// vmlinuz, then initrd.img.
TEST(InstallGrub, OnlyTheKernelFilesTheSystemHasAreCopied) {
  for (const bool uefi : {false, true}) {
    Journal journal;
    FakeEnv env(journal);
    env.AddPath("/mnt/core/boot/vmlinuz");
    env.AddPath("/mnt/core/boot/initrd.img");
    UEFIInstall uefiTool(env);
    BIOSInstall biosTool(env);
    GrubTool& tool = uefi ? static_cast<GrubTool&>(uefiTool) : biosTool;
    ASSERT_TRUE(tool.InstallGrub("/dev/sdb"));
    EXPECT_EQ(journal.Starting("copy:"),
              (Lines{"copy: /mnt/core/boot/vmlinuz -> /mnt/bootparts/boot/vmlinuz",
                     "copy: /mnt/core/boot/initrd.img -> /mnt/bootparts/boot/initrd.img"}));
    EXPECT_EQ(journal.Starting("remove:"), (Lines{"remove: /mnt/bootparts/boot/vmlinuz",
                                                  "remove: /mnt/bootparts/boot/initrd.img"}));
  }
}

// The disk path becomes part of shell lines, where a backquote is active even inside double quotes
// and a space can split one argument into two. Both tools must refuse such a path before their
// first command.
TEST(InstallGrub, APathThatIsNoPlainDiskRunsNothing) {
  Journal journal;
  FakeEnv env(journal);
  EXPECT_FALSE(UEFIInstall(env).InstallGrub("/dev/sdb`x`"));
  EXPECT_FALSE(BIOSInstall(env).InstallGrub("/dev/sdb /dev/sda"));
  EXPECT_TRUE(journal.Lines().empty());
}

}  // namespace
}  // namespace zan::service
