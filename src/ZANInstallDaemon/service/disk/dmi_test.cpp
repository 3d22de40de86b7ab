#include "service/disk/dmi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "service/testing/fakeEnv.h"
#include "testing/support.h"

namespace zan::service {
namespace {

using test::TempDir;
using testing::FakeEnv;
using testing::Journal;

constexpr const char* kOneRecord =
    "Handle 0x0001, DMI type 1, 27 bytes\n"
    "System Information\n"
    "\tManufacturer: X\n"
    "\tProduct Name: ABC-123\n";

// The shape dmidecode prints: introduction, records separated by blank lines, end-of-table.
constexpr const char* kFullOutput =
    "# dmidecode 3.4\n"
    "Getting SMBIOS data from sysfs.\n"
    "SMBIOS 3.2.0 present.\n"
    "\n"
    "Handle 0x0000, DMI type 0, 26 bytes\n"
    "BIOS Information\n"
    "\tVendor: American Megatrends Inc.\n"
    "\tCharacteristics:\n"
    "\t\tPCI is supported\n"
    "\t\tBIOS is upgradeable\n"
    "\tBIOS Revision: 5.17\n"
    "\n"
    "Handle 0x0001, DMI type 1, 27 bytes\n"
    "System Information\n"
    "\tManufacturer: ZAN\n"
    "\tProduct Name: ZAN-X86-8B\n"
    "\tUUID: 03000200-0400-0500-0006-000700080009\n"
    "\n"
    "Handle 0x0020, DMI type 127, 4 bytes\n"
    "End Of Table\n"
    "\n";

TEST(ParseDmidecode, OneRecordHoldsItsFieldsAndOwnKeys) {
  DMI dmi = NewDMI();
  ASSERT_TRUE(dmi.ParseDmidecode(kOneRecord));
  ASSERT_EQ(dmi.Data.size(), 1u);
  ASSERT_EQ(dmi.Data.at("0x0001").size(), 1u);
  const Record expected = {{"DMIType", "1"},
                           {"DMISize", "27"},
                           {"DMIName", "System Information"},
                           {"Manufacturer", "X"},
                           {"Product Name", "ABC-123"}};
  EXPECT_EQ(dmi.Data.at("0x0001")[0], expected);
  auto found = dmi.SearchByName("System Information");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), expected);
}

TEST(ParseDmidecode, FullOutputSkipsIntroductionAndEndOfTable) {
  DMI dmi = NewDMI();
  ASSERT_TRUE(dmi.ParseDmidecode(kFullOutput));
  EXPECT_EQ(dmi.Data.size(), 2u);
  EXPECT_FALSE(dmi.Data.contains("0x0020"));
  const Record& bios = dmi.Data.at("0x0000")[0];
  EXPECT_EQ(bios.at("Characteristics"), "PCI is supported\t\tBIOS is upgradeable");
  EXPECT_EQ(bios.at("BIOS Revision"), "5.17");
  EXPECT_EQ(bios.at("Vendor"), "American Megatrends Inc.");
  EXPECT_EQ(dmi.Data.at("0x0001")[0].at("UUID"), "03000200-0400-0500-0006-000700080009");
}

TEST(ParseDmidecode, LineShapes) {
  struct Case {
    const char* name;
    const char* body;  // the lines after handle and title
    Record fields;     // expected besides DMIType, DMISize, DMIName
  };
  const Case cases[] = {
      {"block followed directly by a field leaves no key",
       "\tFlags:\n\tVersion: 1.0\n",
       {{"Version", "1.0"}}},
      {"block ends at the first line without two tabs",
       "\tList:\n\t\ta\n\tNext: b\n\t\tstray\n",
       {{"List", "a"}, {"Next", "b"}}},
      {"later field overwrites earlier", "\tName: a\n\tName: b\n", {{"Name", "b"}}},
      {"a colon without blanks stays in the value", "\tTime: 12:30\n", {{"Time", "12:30"}}},
      {"the key runs to the last colon followed by blanks", "\tA: b: c\n", {{"A: b", "c"}}},
      {"unrecognised line ignored", "no tab here\n\tKey: v\n", {{"Key", "v"}}},
      {"bytes that are not UTF-8 stay",
       "\tProduct Name: ZAN-\xff\xfe\n",
       {{"Product Name", "ZAN-\xff\xfe"}}},
      {"block at the end without continuation", "\tKey: v\n\tEmpty:\n", {{"Key", "v"}}},
  };
  for (const auto& c : cases) {
    DMI dmi = NewDMI();
    const std::string text =
        std::string("Handle 0x0002, DMI type 2, 15 bytes\nBase Board Information\n") + c.body;
    ASSERT_TRUE(dmi.ParseDmidecode(text)) << c.name;
    Record expected = c.fields;
    for (auto& [key, value] :
         Record{{"DMIType", "2"}, {"DMISize", "15"}, {"DMIName", "Base Board Information"}})
      expected.insert_or_assign(key, std::move(value));
    EXPECT_EQ(dmi.Data.at("0x0002").at(0), expected) << c.name;
  }
}

TEST(ParseDmidecode, HandlePrintedTwiceKeepsBothRecordsInOrder) {
  DMI dmi = NewDMI();
  ASSERT_TRUE(dmi.ParseDmidecode(
      "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tSocket: A\n\n"
      "Handle 0x0004, DMI type 4, 48 bytes\nProcessor Information\n\tSocket: B\n"));
  const auto& records = dmi.Data.at("0x0004");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("Socket"), "A");
  EXPECT_EQ(records[1].at("Socket"), "B");
}

TEST(ParseDmidecode, ChunksWithoutAValidHandleAreSkipped) {
  const char* outputs[] = {
      "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information",  // two lines only
      "# dmidecode 3.4\nno tables here\nat all\n",
      "Handle 0x0001, DMI type one, 27 bytes\nSystem Information\n\tA: b\n",
      "",
  };
  for (const char* output : outputs) {
    DMI dmi = NewDMI();
    auto parsed = dmi.ParseDmidecode(output);
    ASSERT_FALSE(parsed) << output;
    EXPECT_EQ(parsed.error().message(), "unable to parse 'dmidecode' output");
    auto search = dmi.SearchByName("System Information");
    ASSERT_FALSE(search);
    EXPECT_EQ(search.error().message(), "DMI data is empty; make sure to .Run() first");
  }
}

TEST(GenericSearchBy, ExactValueAndMissingFieldAsEmpty) {
  DMI dmi = NewDMI();
  ASSERT_TRUE(dmi.ParseDmidecode(kFullOutput));
  auto none = dmi.GenericSearchBy("Product Name", "ZAN-X86");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto exact = dmi.GenericSearchBy("Product Name", "ZAN-X86-8B");
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ(exact->front().at("DMIName"), "System Information");
  // The BIOS record has no "Product Name", so it matches the empty value.
  auto empty = dmi.GenericSearchBy("Product Name", "");
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ(empty->front().at("DMIName"), "BIOS Information");
}

TEST(FindBin, SearchesOnlyTheGivenDirectoriesInOrder) {
  TempDir root;
  const std::string usrBin = root.Mkdir("usr/bin");
  const std::string sbin = root.Mkdir("sbin");
  const std::string usrSbin = root.Mkdir("usr/sbin");
  const std::string localSbin = root.Mkdir("usr/local/sbin");
  const std::vector<std::string> dirs = {sbin, usrSbin, localSbin};

  root.Write("usr/bin/dmidecode", "");
  auto missing = FindBin(MachineEnv(), "dmidecode", dirs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Unable to find the 'dmidecode' binary");

  root.Mkdir("sbin/dmidecode");  // a directory does not qualify
  root.Write("usr/local/sbin/dmidecode", "");
  ASSERT_EQ(FindBin(MachineEnv(), "dmidecode", dirs).value_or(""), localSbin + "/dmidecode");

  root.Write("usr/sbin/dmidecode", "");  // not executable: still found
  ASSERT_EQ(FindBin(MachineEnv(), "dmidecode", dirs).value_or(""), usrSbin + "/dmidecode");
}

// The tool is looked up and run through the Env: the first of the sbin directories that holds a
// file of its name, run without arguments; its output fills the tables, its failure leaves them
// empty.
TEST(DMIRun, FindsRunsAndParsesThroughTheEnv) {
  // What the machine's stat answers for a file and for a directory of that name.
  auto file = [](FakeEnv& env, const std::string& path) {
    env.AddPath(path);
    env.SetStatErrno(path + "/", ENOTDIR);
  };
  auto directory = [](FakeEnv& env, const std::string& path) {
    env.AddPath(path);
    env.AddPath(path + "/");
  };
  {
    Journal journal;
    FakeEnv env(journal);
    directory(env, "/sbin/dmidecode");
    file(env, "/usr/sbin/dmidecode");
    file(env, "/usr/local/sbin/dmidecode");
    env.On("run: /usr/sbin/dmidecode", {kFullOutput, {}, {}});
    DMI dmi = NewDMI();
    ASSERT_TRUE(dmi.Run(env));
    EXPECT_EQ(journal.Lines(), std::vector<std::string>{"run: /usr/sbin/dmidecode"});
    auto found = dmi.SearchByName("System Information");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ(found->front().at("Product Name"), "ZAN-X86-8B");
  }
  {
    Journal journal;
    FakeEnv env(journal);
    file(env, "/sbin/dmidecode");
    env.FailOn("run: /sbin/dmidecode", "exit status 1", kFullOutput);
    DMI dmi = NewDMI();
    auto failed = dmi.Run(env);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "exit status 1");
    EXPECT_TRUE(dmi.Data.empty());
  }
  {
    Journal journal;
    FakeEnv env(journal);
    file(env, "/usr/bin/dmidecode");  // not one of the sbin directories
    directory(env, "/usr/local/sbin/dmidecode");
    DMI dmi = NewDMI();
    auto missing = dmi.Run(env);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Unable to find the 'dmidecode' binary");
    EXPECT_TRUE(journal.Lines().empty());
  }
}

TEST(NewDMI, StartsEmptyWithTheToolName) {
  const DMI dmi = NewDMI();
  EXPECT_TRUE(dmi.Data.empty());
  EXPECT_EQ(dmi.Binary, "dmidecode");
}

}  // namespace
}  // namespace zan::service
