/*
 * Checks the way from a device path to a disk's health verdict, first step by step and then whole.
 * The sysfs link gives the type, the type gives the smartctl command line, the run's outcome is
 * either output or an error, and the parsed output is judged as 1 healthy, 2 warning, 3
 * uncheckable or 4 damaged. The lower steps are called directly with literal input or a temporary
 * sysfs tree. The DiskHealth tests run the chain on a fake environment whose journal records
 * commands and prints in order, so they also show what was not run. Log lines are captured apart
 * from that journal, and their wording is part of what is checked.
 */
#include "service/disk/smart.h"

#include <gtest/gtest.h>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"
#include "utils/utils/text.h"

namespace zan::service {
namespace {

using test::LogCapture;
using test::TempDir;
using testing::FakeEnv;
using testing::Journal;
using testing::Reply;

// Arguments follow the order of a trace entry: ID, value, threshold, raw count. Attr(5, 100, 10,
// 8) is an attribute well above its threshold with a raw count of 8.
SmartAttribute Attr(std::int64_t id, std::int64_t value, std::int64_t thresh, std::int64_t raw) {
  return SmartAttribute{id, value, thresh, SmartRaw{raw}};
}

// The verdict comes from one pass in table order. A value at or below its threshold answers 4 at
// once, while a raw count above 0 is remembered and answers 2 after the pass, so a later damaged
// entry still overrides it. The trace is compared byte for byte, which makes its wording and line
// breaks part of the contract.
TEST(JudgeSataHealth, StatusAndTrace) {
  struct Case {
    const char* name;
    std::vector<SmartAttribute> table;
    std::int8_t status;
    std::string trace;
  };
  // In the damaged case, ID 5 has raw 3 and would warn, but ID 197 has value 10 at threshold 10,
  // so the answer is 4. Its trace stops after the line for 197: there is no line for 198 and no
  // RETURN line. ID 9 appears in the printed table but gets no ATTR line, and its value 1 below
  // threshold 99 does not count as damage.
  const Case cases[] = {
      {"healthy",
       {Attr(5, 100, 10, 0), Attr(9, 90, 0, 40000), Attr(187, 100, 0, 0), Attr(197, 100, 0, 0),
        Attr(198, 100, 0, 0)},
       1,
       "=== SATA Health Check ===\n"
       "ATA Smart Attributes Table: [{ID:5 Value:100 Thresh:10 Raw:{Value:0}} {ID:9 Value:90 "
       "Thresh:0 "
       "Raw:{Value:40000}} {ID:187 Value:100 Thresh:0 Raw:{Value:0}} {ID:197 Value:100 Thresh:0 "
       "Raw:{Value:0}} "
       "{ID:198 Value:100 Thresh:0 Raw:{Value:0}}]\n"
       "ATTR ID=5, Value=100, Raw.Value=0\nATTR ID=187, Value=100, Raw.Value=0\n"
       "ATTR ID=197, Value=100, Raw.Value=0\nATTR ID=198, Value=100, Raw.Value=0\n"
       "=> RETURN 1 (healthy)\n"},
      {"reallocated sectors warn",
       {Attr(5, 100, 10, 8)},
       2,
       "=== SATA Health Check ===\nATA Smart Attributes Table: [{ID:5 Value:100 Thresh:10 "
       "Raw:{Value:8}}]\n"
       "ATTR ID=5, Value=100, Raw.Value=8\n=> RETURN 2 (warning) by ID=5, because Raw.Value(8) > "
       "0\n"},
      {"the first raw value above 0 in table order names the warning",
       {Attr(198, 100, 0, 2), Attr(5, 100, 10, 1)},
       2,
       "=== SATA Health Check ===\nATA Smart Attributes Table: [{ID:198 Value:100 Thresh:0 "
       "Raw:{Value:2}} "
       "{ID:5 Value:100 Thresh:10 Raw:{Value:1}}]\n"
       "ATTR ID=198, Value=100, Raw.Value=2\nATTR ID=5, Value=100, Raw.Value=1\n"
       "=> RETURN 2 (warning) by ID=198, because Raw.Value(2) > 0\n"},
      {"value at threshold is damaged before any warning, and stops the pass",
       {Attr(5, 100, 10, 3), Attr(197, 10, 10, 0), Attr(198, 1, 50, 0)},
       4,
       "=== SATA Health Check ===\nATA Smart Attributes Table: [{ID:5 Value:100 Thresh:10 "
       "Raw:{Value:3}} "
       "{ID:197 Value:10 Thresh:10 Raw:{Value:0}} {ID:198 Value:1 Thresh:50 Raw:{Value:0}}]\n"
       "ATTR ID=5, Value=100, Raw.Value=3\nATTR ID=197, Value=10, Raw.Value=0\n"},
      {"power-on hours are ignored",
       {Attr(9, 1, 99, 999999)},
       1,
       "=== SATA Health Check ===\nATA Smart Attributes Table: [{ID:9 Value:1 Thresh:99 "
       "Raw:{Value:999999}}]\n"
       "=> RETURN 1 (healthy)\n"},
      {"empty table",
       {},
       1,
       "=== SATA Health Check ===\nATA Smart Attributes Table: []\n=> RETURN 1 (healthy)\n"},
  };
  for (const auto& c : cases) {
    const SataJudgement j = JudgeSataHealth(c.table);
    EXPECT_EQ(j.status, c.status) << c.name;
    EXPECT_EQ(j.trace, c.trace) << c.name;
  }
}

TEST(CheckSataHealth, WritesTheTraceToStandardOutput) {
  const std::vector<SmartAttribute> table = {Attr(187, 100, 0, 1)};
  ::testing::internal::CaptureStdout();
  const std::int8_t status = CheckSataHealth(MachineEnv(), table);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 2);
  // The real output must equal the trace exactly, with one newline at the end. The journal entry
  // expected in the DiskHealth test lacks that newline, so a change to how the trace is printed
  // has to keep both forms.
  EXPECT_EQ(out, JudgeSataHealth(table).trace);
}

// Damaged needs two things together: a critical warning of exactly 8 or 16, and more than 100
// percent used. Otherwise a nonzero warning, or 95 percent used and above, answers 2.
TEST(CheckNvmeHealth, WholeValuesNotBitMasks) {
  struct Case {
    std::int64_t warning, used;
    std::int8_t status;
  };
  // The pairs sit on the limits: 94 is healthy and 95 warns; warning 8 is damaged at 101 but only
  // warns at 100. Warning 24 is 8 and 16 combined, so a bit test would call 24 with 120 percent
  // damaged, while the comparison of whole values answers 2. Wear alone, as in 0 with 200, never
  // gets past 2.
  const Case cases[] = {{0, 94, 1},   {0, 0, 1},    {0, 95, 2},  {4, 0, 2},
                        {8, 101, 4},  {16, 101, 4}, {8, 100, 2}, {16, 50, 2},
                        {24, 120, 2}, {1, 200, 2},  {0, 200, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(CheckNvmeHealth(c.warning, c.used), c.status) << c.warning << " " << c.used;
  }
}

// Input whose verdict is 2 on account of ID 5 alone: 199 is above its threshold of 140, but the
// raw count is 12. ID 9 has a large raw count that is ignored, and ID 197 has no raw object, which
// reads as 0. The keys the parser has no field for must not disturb it.
constexpr const char* kSataOutput = R"({
  "json_format_version": [1, 0],
  "smartctl": {"version": [7, 3], "exit_status": 4},
  "device": {"name": "/dev/sda", "type": "sat"},
  "ata_smart_attributes": {
    "revision": 16,
    "table": [
      {"id": 1, "name": "Raw_Read_Error_Rate", "value": 200, "worst": 200, "thresh": 51,
       "flags": {"value": 47, "string": "POSR-K "}, "raw": {"value": 0, "string": "0"}},
      {"id": 5, "name": "Reallocated_Sector_Ct", "value": 199, "worst": 199, "thresh": 140,
       "raw": {"value": 12, "string": "12"}},
      {"id": 9, "name": "Power_On_Hours", "value": 43, "thresh": 0, "raw": {"value": 41988}},
      {"id": 197, "name": "Current_Pending_Sector", "value": 200, "thresh": 0}
    ]
  }
})";

TEST(ParseSmartData, ReadsTheAttributeTable) {
  auto data = ParseSmartData(kSataOutput);
  // An ASSERT ends the test here, so the lines below never read a table out of a failed result.
  ASSERT_TRUE(data) << data.error().message();
  ASSERT_EQ(data->Table.size(), 4u);
  EXPECT_EQ(data->Table[1].ID, 5);
  EXPECT_EQ(data->Table[1].Value, 199);
  EXPECT_EQ(data->Table[1].Thresh, 140);
  EXPECT_EQ(data->Table[1].Raw.Value, 12);
  EXPECT_EQ(data->Table[2].Raw.Value, 41988);
  EXPECT_EQ(data->Table[3].Raw.Value, 0);  // no "raw" at all
  EXPECT_EQ(JudgeSataHealth(data->Table).status, 2);
}

// A missing or null part is no error at any level of the path to the table. The resulting empty
// table is one that JudgeSataHealth answers with 1, so a disk without ATA attributes does not
// become uncheckable by that route.
TEST(ParseSmartData, AbsentPartsAreEmpty) {
  const char* outputs[] = {
      R"({"device": {"name": "/dev/sdb", "type": "scsi"}, "scsi_grown_defect_list": 0})",  // a SAS
                                                                                           // disk
      R"({"ata_smart_attributes": {"revision": 16}})",
      R"({"ata_smart_attributes": {"table": null}})",
      R"({"ata_smart_attributes": null})",
      R"({"ata_smart_attributes": {"table": []}})",
  };
  for (const char* output : outputs) {
    auto data = ParseSmartData(output);
    ASSERT_TRUE(data) << output << ": " << data.error().message();
    EXPECT_TRUE(data->Table.empty()) << output;
  }
  // An entry with none of the known keys still counts as an entry, with its numbers left at 0; it
  // is not dropped.
  auto zeros = ParseSmartData(R"({"ata_smart_attributes": {"table": [{"name": "x"}]}})");
  ASSERT_TRUE(zeros);
  ASSERT_EQ(zeros->Table.size(), 1u);
  EXPECT_EQ(zeros->Table[0].ID, 0);
  EXPECT_EQ(zeros->Table[0].Value, 0);
}

// One wrong value fails the whole document, so no verdict rests on half a table. Numbers are not
// bent to fit: 1.5 is not rounded, and 18446744073709551615, which is above the signed 64-bit
// range, is refused. Wrapped around it would be -1, which is not above 0 and would hide the
// warning.
TEST(ParseSmartData, WrongShapesAreErrors) {
  const char* outputs[] = {
      "",
      "smartctl 7.3: Unknown device type",
      R"({"ata_smart_attributes": {"table": [{"id": 5}]}} trailing)",
      R"([])",
      R"({"ata_smart_attributes": []})",
      R"({"ata_smart_attributes": {"table": {}}})",
      R"({"ata_smart_attributes": {"table": [5]}})",
      R"({"ata_smart_attributes": {"table": [{"id": "5"}]}})",
      R"({"ata_smart_attributes": {"table": [{"id": 5, "value": 1.5}]}})",
      R"({"ata_smart_attributes": {"table": [{"id": 5, "raw": 3}]}})",
      R"({"ata_smart_attributes": {"table": [{"id": 5, "raw": {"value": true}}]}})",
      R"({"ata_smart_attributes": {"table": [{"id": 5, "raw": {"value": 18446744073709551615}}]}})",
  };
  for (const char* output : outputs) {
    auto data = ParseSmartData(output);
    EXPECT_FALSE(data) << output;
    // EXPECT_FALSE lets the loop go on after a mismatch, so the error is read only when there is
    // one.
    if (!data) {
      EXPECT_FALSE(data.error().message().empty());
    }
  }
}

TEST(ParseNvmeSmart, ReadsTheHealthLog) {
  auto smart = ParseNvmeSmart(R"({"device": {"type": "nvme"}, "nvme_smart_health_information_log":
      {"critical_warning": 8, "temperature": 310, "percentage_used": 101, "data_units_read": 123456789}})");
  ASSERT_TRUE(smart) << smart.error().message();
  EXPECT_EQ(smart->CriticalWarning, 8);
  EXPECT_EQ(smart->PercentageUsed, 101);

  // Without the health log both numbers are 0, the pair that CheckNvmeHealth answers with 1.
  auto absent = ParseNvmeSmart(R"({"device": {"type": "nvme"}})");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->CriticalWarning, 0);
  EXPECT_EQ(absent->PercentageUsed, 0);

  EXPECT_FALSE(
      ParseNvmeSmart(R"({"nvme_smart_health_information_log": {"percentage_used": "94%"}})"));
  EXPECT_FALSE(ParseNvmeSmart(R"({"nvme_smart_health_information_log": 3})"));
  EXPECT_FALSE(ParseNvmeSmart("{"));
}

TEST(JudgeOutput, ParseFailuresLogOneErrorLine) {
  {
    // Each capture lives in its own block, so the count of one record belongs to a single
    // JudgeOutput call.
    LogCapture logs;
    EXPECT_EQ(JudgeOutput(MachineEnv(), "/dev/sda", "sata", "not json"), 3);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_TRUE(records[0].message.starts_with("parse SATA smart data failed for /dev/sda: "))
        << records[0].message;
    // The text after the prefix comes from the parser and is not fixed here, but there has to be
    // some, or the line would not say why the output was refused.
    EXPECT_GT(records[0].message.size(),
              std::string("parse SATA smart data failed for /dev/sda: ").size());
    EXPECT_TRUE(records[0].attrs.empty());
  }
  {
    LogCapture logs;
    EXPECT_EQ(JudgeOutput(MachineEnv(), "/dev/nvme0n1", "nvme",
                          R"({"nvme_smart_health_information_log": []})"),
              3);
    ASSERT_EQ(logs.Records().size(), 1u);
    EXPECT_TRUE(
        logs.Records()[0].message.starts_with("parse NVMe smart data failed for /dev/nvme0n1: "));
  }
  // Output that can be judged logs nothing, even when the verdict is a warning. The SATA call
  // prints its trace, so standard output is captured around it.
  LogCapture logs;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(JudgeOutput(MachineEnv(), "/dev/sda", "sata", kSataOutput), 2);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(
      JudgeOutput(
          MachineEnv(), "/dev/nvme0n1", "nvme",
          R"({"nvme_smart_health_information_log": {"critical_warning": 0, "percentage_used": 3}})"),
      1);
  EXPECT_TRUE(logs.Records().empty());
}

TEST(CheckDevicePath, OnlyOneElementBelowDev) {
  for (const char* good : {"/dev/sda", "/dev/nvme0n1", "/dev/sdza"})
    EXPECT_TRUE(CheckDevicePath(good)) << good;
  using namespace std::string_literals;
  // The s suffix keeps each literal's full length. As a plain C string, "/dev/sda\0x" would end at
  // the NUL and the loop would be testing the valid path /dev/sda.
  for (const std::string& bad :
       {""s, "sda"s, "/dev/"s, "/dev/.."s, "/dev/."s, "/dev/-h"s, "/dev/--scan"s, "/dev/sda/x"s,
        "/dev/../etc/passwd"s, "/devsda"s, "/tmp/sda"s, "dev/sda"s, "/dev//sda"s,
        // the system would see /dev/sda in each of these
        "/dev/sda\0x"s, "/dev/sda\0"s, "/dev/sda\0/../sdb"s}) {
    EXPECT_FALSE(CheckDevicePath(bad)) << utils::ShowNul(bad);
  }
}

// The link targets are not created, so the type has to come from the link's own text. Here "sata"
// means no more than a link that does not run through nvme.
TEST(GetDiskType, FromTheSysfsDeviceLink) {
  TempDir root;
  const std::string sysBlock = root.Mkdir("block");
  root.Symlink("../../../2:0:0:0", "block/sda/device");
  root.Symlink("../../nvme0", "block/nvme0n1/device");
  root.Symlink("../../../6:0:0:0", "block/sdg/device");
  EXPECT_EQ(GetDiskType(MachineEnv(), "/dev/sda", sysBlock).value_or("?"), "sata");
  EXPECT_EQ(GetDiskType(MachineEnv(), "/dev/nvme0n1", sysBlock).value_or("?"), "nvme");
  EXPECT_EQ(GetDiskType(MachineEnv(), "/dev/sdg", sysBlock).value_or("?"), "sata");
  auto missing = GetDiskType(MachineEnv(), "/dev/sdz", sysBlock);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "readlink " + sysBlock + "/sdz/device: no such file or directory");
}

TEST(GetDiskType, TextCutAtANulByteIsNoDisk) {
  // As in the kernel's tree, block/sdb is itself a link: cut at the NUL, the path would read it.
  TempDir root;
  const std::string sysBlock = root.Mkdir("block");
  root.Symlink("../../../3:0:0:0", "devices/ata2/sdb/device");
  root.Symlink("../devices/ata2/sdb", "block/sdb");
  // The control: the uncut name resolves through both links, so the failure below is due to the
  // NUL and not to the tree.
  ASSERT_EQ(GetDiskType(MachineEnv(), "/dev/sdb", sysBlock).value_or("?"), "sata");
  // The explicit length 10 covers the 8 characters of /dev/sdb, the NUL and the x.
  auto cut = GetDiskType(MachineEnv(), std::string("/dev/sdb\0x", 10), sysBlock);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "readlink " + sysBlock + "/sdb\\x00x/device: invalid argument");
}

// The parsers need the JSON that -j asks for. The order of the arguments matters to the DiskHealth
// test too, which finds its prepared replies by the joined command line.
TEST(SmartctlArgv, ByType) {
  EXPECT_EQ(SmartctlArgv("/dev/nvme0n1", "nvme"),
            (std::vector<std::string>{"smartctl", "-d", "nvme", "-a", "-j", "/dev/nvme0n1"}));
  EXPECT_EQ(SmartctlArgv("/dev/sda", "sata"),
            (std::vector<std::string>{"smartctl", "-j", "-a", "/dev/sda"}));
}

Result<utils::ProcessRun> Ran(int exitCode, std::string out, int signal = 0,
                              bool timedOut = false) {
  utils::ProcessRun r;
  r.exitCode = exitCode;
  r.signal = signal;
  r.timedOut = timedOut;
  r.out = std::move(out);
  return r;
}

// Output decides more than the exit status does. A nonzero exit with output is still judged,
// because smartctl also uses its exit status to report findings about the disk; a nonzero exit
// without output is an error. Exit 0 with empty output passes here and is refused later by the
// parser.
TEST(SmartctlOutcome, TheRunsThatAllowAJudgement) {
  const std::string dev = "/dev/sda";
  EXPECT_EQ(SmartctlOutcome(Ran(0, "{}"), dev).value_or("?"), "{}");
  EXPECT_EQ(SmartctlOutcome(Ran(4, "{\"a\":1}"), dev).value_or("?"),
            "{\"a\":1}");  // findings, with output
  EXPECT_EQ(SmartctlOutcome(Ran(0, ""), dev).value_or("?"), "");

  // This run has partial output and signal 9 as well, so the time limit must be looked at first.
  // Otherwise the cut JSON would go on to the parser, or the error would read "signal: killed" as
  // it does for the run further down that was not timed out.
  auto timedOut = SmartctlOutcome(Ran(-1, "{\"partial\":", 9, true), dev);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "smartctl timeout for device /dev/sda");

  const Result<utils::ProcessRun> notStarted =
      Fail("fork/exec smartctl: no such file or directory");
  auto missing = SmartctlOutcome(notStarted, dev);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "fork/exec smartctl: no such file or directory");

  auto silent = SmartctlOutcome(Ran(2, ""), dev);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message(), "exit status 2");
  auto killed = SmartctlOutcome(Ran(-1, "", 9), dev);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: killed");
}

TEST(SmartctlFailureLine, ChoosesTheLine) {
  const std::string dev = "/dev/sda";
  struct Case {
    Error err;
    std::string line;
  };
  // Exit code 2 gives the "cannot access" line whatever stderr holds, and a missing stderr prints
  // like an empty one. Code 1 gives it only when stderr names a cause such as "Permission denied"
  // or "No such device"; with an empty stderr it falls to the general line. The timeout is known
  // by its message, so that text and this choice have to change together.
  const Case cases[] = {
      {Error::FromExit(2, 0, std::string()), "smartctl cannot access /dev/sda, code=2, stderr="},
      {Error::FromExit(2, 0, std::nullopt), "smartctl cannot access /dev/sda, code=2, stderr="},
      {Error::FromExit(1, 0,
                       std::string("Smartctl open device: /dev/sda failed: Permission denied")),
       "smartctl cannot access /dev/sda, code=1, stderr=Smartctl open device: /dev/sda failed: "
       "Permission denied"},
      {Error::FromExit(1, 0, std::string("/dev/sda: No such device")),
       "smartctl cannot access /dev/sda, code=1, stderr=/dev/sda: No such device"},
      {Error::FromExit(1, 0, std::string()), "smartctl error for /dev/sda: exit status 1"},
      {Error::FromExit(-1, 9, std::string()), "smartctl error for /dev/sda: signal: killed"},
      {Error("smartctl timeout for device /dev/sda"), "smartctl timeout for /dev/sda"},
      {Error("fork/exec smartctl: no such file or directory"),
       "smartctl error for /dev/sda: fork/exec smartctl: no such file or directory"},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartctlFailureLine(dev, c.err), c.line);
  // A run past the limit ends in the timeout line whatever it printed.
  EXPECT_EQ(SmartctlFailureLine(dev, SmartctlOutcome(Ran(-1, "{", 9, true), dev).error()),
            "smartctl timeout for /dev/sda");
}

TEST(DiskHealth, BadDevicesAreNotCheckedAndLogged) {
  using namespace std::string_literals;
  for (const std::string& device :
       {"/dev/../etc/passwd"s, "-a"s, "/dev/-h"s, "/dev/zan-no-such-disk"s}) {
    Journal journal;
    FakeEnv env(journal);
    LogCapture logs;
    const model::DiskCheckResult result = DiskHealth(env, device);
    EXPECT_EQ(result.Device, device);
    // The type stays empty because its lookup failed. A disk whose smartctl run fails also answers
    // 3 but keeps its type, as /dev/sdc does in the last test.
    EXPECT_EQ(result.Type, "");
    EXPECT_EQ(result.Status, 3);
    const auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u) << device;
    EXPECT_EQ(records[0].level, log::Level::Error);
    EXPECT_TRUE(records[0].message.starts_with("GetDiskType failed for " + device + ": "))
        << records[0].message;
    EXPECT_TRUE(records[0].attrs.empty());
    // An empty journal shows that no command was started for a device whose type is unknown.
    EXPECT_TRUE(journal.Lines().empty()) << device;
  }
}

TEST(DiskHealth, DeviceWithANulByteIsAFailedTypeLookup) {
  Journal journal;
  FakeEnv env(journal);
  LogCapture logs;
  const std::string device("/dev/sda\0x", 10);
  const model::DiskCheckResult result = DiskHealth(env, device);
  // The result returns the device exactly as given, NUL included; only the log line shows it in
  // escaped form.
  EXPECT_EQ(result.Device, device);
  EXPECT_EQ(result.Type, "");
  EXPECT_EQ(result.Status, 3);
  // The log line shows the byte instead of carrying it.
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{
                                 "GetDiskType failed for /dev/sda\\x00x: not a disk device path: "
                                 "\"/dev/sda\\x00x\" holds a NUL byte"});
}

// The sysfs link decides the type, the type the command line, and smartctl's output the verdict.
TEST(DiskHealth, TypeCommandAndVerdict) {
  const std::string healthySata =
      R"({"ata_smart_attributes":{"table":[{"id":5,"value":100,"thresh":10,"raw":{"value":0}}]}})";
  // The value 5 is below the threshold 10, so this is damaged although the raw count of 900 alone
  // would only warn.
  const std::string damagedSata =
      R"({"ata_smart_attributes":{"table":[{"id":5,"value":5,"thresh":10,"raw":{"value":900}}]}})";
  const std::string wornNvme =
      R"({"nvme_smart_health_information_log":{"critical_warning":0,"percentage_used":100}})";
  // The reply for /dev/sdb carries an error beside its output and is still judged, giving 4. The
  // one for /dev/sdc has the error and no output, giving 3.
  const struct {
    std::string device;
    std::string link;
    std::string line;
    Reply reply;
    std::string type;
    std::int8_t status;
  } cases[] = {
      {"/dev/sda",
       "../../../2:0:0:0",
       "run: smartctl -j -a /dev/sda",
       {healthySata, {}, {}},
       "sata",
       1},
      {"/dev/sdb",
       "../../../3:0:0:0",
       "run: smartctl -j -a /dev/sdb",
       {damagedSata, "exit status 8", {}},
       "sata",
       4},
      {"/dev/nvme0n1",
       "../../nvme0",
       "run: smartctl -d nvme -a -j /dev/nvme0n1",
       {wornNvme, {}, {}},
       "nvme",
       2},
      {"/dev/sdc",
       "../../../4:0:0:0",
       "run: smartctl -j -a /dev/sdc",
       {"", "exit status 2", {}},
       "sata",
       3},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    // Dropping the 5 characters of "/dev/" leaves the kernel's name: /dev/sdb is looked up at
    // /sys/block/sdb/device.
    env.SetLink("/sys/block/" + c.device.substr(5) + "/device", c.link);
    env.On(c.line, c.reply);
    LogCapture logs;
    const model::DiskCheckResult result = DiskHealth(env, c.device);
    EXPECT_EQ(result.Device, c.device);
    EXPECT_EQ(result.Type, c.type) << c.device;
    EXPECT_EQ(result.Status, c.status) << c.device;
    // A judged SATA disk's trace follows the run, as one line of output.
    std::vector<std::string> expected{c.line};
    if (c.type == "sata" && c.status != 3) {
      // The expected trace is computed with the same functions, so this checks that it is printed
      // once and after the run; its wording is pinned by the JudgeSataHealth test.
      std::string trace = JudgeSataHealth(ParseSmartData(c.reply.out).value().Table).trace;
      trace.pop_back();
      expected.push_back("print: " + trace);
    }
    // Comparing the whole journal also shows that an NVMe disk or an unjudged SATA disk prints
    // nothing after its run.
    EXPECT_EQ(journal.Lines(), expected) << c.device;
    EXPECT_EQ(env.LimitOf(c.line), std::chrono::milliseconds(2000)) << c.device;
  }
}

}  // namespace
}  // namespace zan::service
