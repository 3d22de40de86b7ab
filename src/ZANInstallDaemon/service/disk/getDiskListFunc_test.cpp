#include "service/disk/getDiskListFunc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/testing/blockDbTestUtil.h"
#include "service/testing/fakeEnv.h"
#include "testing/support.h"
#include "utils/utils/utils.h"

namespace zan::service {
namespace {

using test::TempDir;
using testing::FakeEnv;
using testing::Journal;
using testing::MakeBlockDb;

DMI BoardDMI(const std::string& productName) {
  DMI dmi = NewDMI();
  EXPECT_TRUE(dmi.ParseDmidecode(
      "Handle 0x0001, DMI type 1, 27 bytes\nSystem Information\n\tManufacturer: ZAN\n"
      "\tProduct Name: " +
      productName + "\n"));
  return dmi;
}

TEST(GetSystemInfo, ProductNameRewrites) {
  struct Case {
    std::string productName;
    bool parse;
    std::string expected;
  };
  const Case cases[] = {
      {"ThinkSystem 40WQXN5-X", true, "RKD-P5505"},  // not parsed further
      {"40WQXN3", false, "RKD-P3305"},
      {"PLAINBOARD", true, ""},
      {"ZAN-X86-8B", true, "X86"},
      {"ZAN-X86-8B", false, "ZAN-X86-8B"},
      {"ZAN-[K8]-B", true, "K8"},
  };
  for (const auto& c : cases) {
    const DMI dmi = BoardDMI(c.productName);
    const auto info = GetSystemInfo(c.parse, dmi);
    EXPECT_EQ(info.at("Product Name"), c.expected) << c.productName;
    EXPECT_EQ(info.at("Manufacturer"), "ZAN");
    EXPECT_EQ(info.at("DMIType"), "1");
    EXPECT_EQ(info.at("DMISize"), "27");
    EXPECT_EQ(info.at("DMIName"), "System Information");
  }
}

TEST(GetSystemInfo, NoRecordGivesAnEmptyMapAndModel) {
  const DMI empty = NewDMI();
  EXPECT_TRUE(GetSystemInfo(true, empty).empty());
  EXPECT_EQ(GetModel(empty), "");
  DMI other = NewDMI();
  ASSERT_TRUE(
      other.ParseDmidecode("Handle 0x0000, DMI type 0, 26 bytes\nBIOS Information\n\tVendor: V\n"));
  EXPECT_TRUE(GetSystemInfo(true, other).empty());
  EXPECT_EQ(GetModel(BoardDMI("40WQXN5")), "RKD-P5505");
}

std::pair<std::int64_t, std::int64_t> Slot(std::int64_t value, std::int64_t nvme) {
  return {value, nvme};
}

TEST(TableHelpers, InSliceIsNvmeGetSlot) {
  const std::string sata =
      "/sys/devices/pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
  const std::string nvme = "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/sdza";
  EXPECT_TRUE(InSlice({{"B1", "target2:0:0", 0, 5}}, sata));
  EXPECT_FALSE(InSlice({{"B1", "target2:0:0", 1, 5}}, sata));   // NVMe row on a path without nvme
  EXPECT_FALSE(InSlice({{"B1", "0000:3d:00.0", 0, 2}}, nvme));  // SATA row on an NVMe path
  EXPECT_TRUE(InSlice({{"B1", "0000:3d:00.0", 1, 2}}, nvme));
  EXPECT_TRUE(InSlice({{"B1", "", 0, 1}}, sata));  // an empty key occurs everywhere
  EXPECT_FALSE(InSlice({}, sata));

  EXPECT_FALSE(isNvme({{"B1", "", 1, 1}}, "/a/nvmefoo/sdza"));  // needs "/nvme/"
  EXPECT_TRUE(isNvme({{"B1", "0000:3d:00.0", 1, 2}}, nvme));
  // The first row whose key occurs decides.
  EXPECT_FALSE(isNvme({{"B1", "nvme0", 0, 1}, {"B1", "0000:3d:00.0", 1, 2}}, nvme));
  EXPECT_FALSE(isNvme({{"B1", "absent", 1, 1}}, nvme));

  const std::vector<Block> rows = {
      {"B2", "k", 1, 9}, {"B1", "k2", 0, 3}, {"B1", "k", 0, 5}, {"B1", "k", 1, 6}};
  EXPECT_EQ(getSlot(rows, "k", "B1"), Slot(5, 0));
  EXPECT_EQ(getSlot(rows, "k", "B2"), Slot(9, 1));
  EXPECT_EQ(getSlot(rows, "k", "B3"), Slot(0, 0));
  EXPECT_EQ(getSlot(rows, "", "B1"), Slot(0, 0));

  EXPECT_EQ(GetUsbSortDisk("/sys/devices/x/block/sdza"), "Disk_sdza");
  EXPECT_EQ(GetUsbSortDisk("sdb"), "Disk_sdb");
}

// Resolved device paths below a temporary root, with the sysfs files that bay naming reads.
class ReadSlotTest : public ::testing::Test {
 protected:
  std::string Dev(const std::string& rel) const { return root_ / ("sys/devices/" + rel); }
  void Phy(const std::string& endDeviceDir, const std::string& endDevice, const std::string& phy) {
    root_.Write(
        "sys/devices/" + endDeviceDir + "/sas_device/end_device-" + endDevice + "/phy_identifier",
        phy + "\n");
  }
  void ProductId(const std::string& expanderDir, const std::string& numbers,
                 const std::string& id) {
    root_.Write("sys/devices/" + expanderDir + "/sas_expander/expander-" + numbers + "/product_id",
                id + "\n");
  }
  BayFacts Facts(const std::string& productName, const std::vector<Block>& rows,
                 bool isArm = false) {
    dmis_.push_back(std::make_unique<DMI>(BoardDMI(productName)));
    const std::string db = root_ / ("block" + std::to_string(dmis_.size()) + ".db");
    MakeBlockDb(db, rows);
    return BayFacts{db, dmis_.back().get(), isArm};
  }
  std::string Name(const std::string& path, const BayFacts& facts) {
    auto name = ReadSlot(MachineEnv(), path, facts);
    return name ? *name : "error: " + name.error().message();
  }

  TempDir root_;
  std::vector<std::unique_ptr<DMI>> dmis_;
};

constexpr const char* kAta3 = "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0/block/sda";
constexpr const char* kAta1 = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char* kNvmeHex = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/sdza";
constexpr const char* kNvmeDecimal = "pci0000:00/0000:00:1d.0/0000:01:00.0/nvme/nvme1/sdzb";
constexpr const char* kHba = "pci0000:00/0000:00:01.0/0000:01:00.0";

TEST_F(ReadSlotTest, TableNaming) {
  // Board "ZAN-B1" has the model B1.
  EXPECT_EQ(Name(Dev(kAta3), Facts("ZAN-B1", {{"B2", "target2:0:0", 0, 5}})),
            "HDD3");  // no rows for B1
  EXPECT_EQ(Name(Dev(kAta3), Facts("ZAN-B1", {{"B1", "target2:0:0", 0, 5}})), "HDD5");
  EXPECT_EQ(Name(Dev(kAta3), Facts("ZAN-B1", {{"B1", "target2:0:0", 1, 5}})),
            "HDD3");  // NVMe row, SATA path
  // A key that occurs in the path but is not the target element: no row matches.
  EXPECT_EQ(Name(Dev(kAta3), Facts("ZAN-B1", {{"B1", "ata3", 0, 9}})), "HDD0");
  EXPECT_EQ(Name(Dev(kNvmeHex), Facts("ZAN-B1", {{"B1", "0000:3d:00.0", 1, 2}})), "NVMe Disk 2");
  // A row that selects the table for a path without ata/target elements: patterns decide.
  Phy(std::string(kHba) + "/host0/port-0:1/end_device-0:1", "0:1", "1");
  EXPECT_EQ(
      Name(Dev(std::string(kHba) + "/host0/port-0:1/end_device-0:1/target0:0:1/0:0:1:0/block/sdb"),
           Facts("ZAN-B1", {{"B1", "host0", 0, 7}})),
      "HDD11");
  // Without a model the table is never used, even with rows for the empty model.
  EXPECT_EQ(Name(Dev(kAta3), Facts("PLAINBOARD", {{"", "target2:0:0", 0, 5}})), "HDD3");
}

TEST_F(ReadSlotTest, Arm1296BoardsKeyByTheAtaElement) {
  const std::vector<Block> rows = {{"1296", "ata1", 0, 4}};
  EXPECT_EQ(Name(Dev(kAta1), Facts("RTD-1296", rows, /*isArm=*/true)), "HDD4");
  EXPECT_EQ(Name(Dev(kAta1), Facts("RTD-1296", rows, /*isArm=*/false)), "HDD0");
  // Another ARM board keys by the target element.
  EXPECT_EQ(Name(Dev(kAta1), Facts("RTD-1619", {{"1619", "ata1", 0, 4}}, true)), "HDD0");
  EXPECT_EQ(Name(Dev(kAta1), Facts("RTD-1619", {{"1619", "target0:0:0", 0, 4}}, true)), "HDD4");
}

TEST_F(ReadSlotTest, MissingTableFileFallsBackToPatternsAndIsNotCreated) {
  const DMI dmi = BoardDMI("ZAN-B1");
  const std::string db = root_ / "absent.db";
  EXPECT_EQ(Name(Dev(kAta3), BayFacts{db, &dmi, false}), "HDD3");
  EXPECT_FALSE(utils::Exists(db));
  // No DMI data at all: the board is unknown.
  const DMI none = NewDMI();
  EXPECT_EQ(Name(Dev(kAta3), BayFacts{db, &none, false}), "HDD3");
}

TEST_F(ReadSlotTest, PatternNaming) {
  const BayFacts facts = Facts("ZAN-B1", {});
  EXPECT_EQ(Name(Dev(kAta3), facts), "HDD3");
  EXPECT_EQ(Name(Dev("pci0000:00/0000:00:17.0/ata03/host2/target2:0:0/2:0:0:0/block/sda"), facts),
            "HDD3");
  EXPECT_EQ(
      Name(Dev("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0/block/sdg"),
           facts),
      "USB Disk_sdg");
  EXPECT_EQ(Name(Dev(kNvmeHex), facts), "NVMe Disk_sdza");      // letter pattern
  EXPECT_EQ(Name(Dev(kNvmeDecimal), facts), "NVMe Disk_sdzb");  // address pattern
  EXPECT_EQ(Name(Dev("pci0000:00/0000:00:1d.0/0000:01:00.0/nvme/nvme1/sdb"), facts),
            "NVMe Disk_sdb");
  // Hex address and a two-digit controller: neither NVMe pattern applies.
  EXPECT_EQ(Name(Dev("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme10/sdza"), facts),
            "error: not support current device");
  EXPECT_EQ(Name(Dev("virtual/block/sdx"), facts), "error: not support current device");
}

TEST_F(ReadSlotTest, SasHostPortArithmetic) {
  const BayFacts facts = Facts("ZAN-B1", {});
  struct Case {
    int host;
    std::string phy;  // "" leaves the file out
    std::string expected;
  };
  const Case cases[] = {{0, "0", "HDD12"}, {0, "1", "HDD11"}, {0, "3", "HDD9"},  {0, "4", "HDD16"},
                        {0, "5", "HDD15"}, {0, "7", "HDD13"}, {1, "0", "HDD20"}, {1, "7", "HDD21"},
                        {0, "", "HDD12"},  {0, "x", "HDD12"}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string port = std::to_string(c.host) + ":" + std::to_string(n);
    const std::string endDir = std::string(kHba) + "/host" + std::to_string(c.host) + "/port-" +
                               port + "/end_device-" + port;
    if (!c.phy.empty()) Phy(endDir, port, c.phy);
    const std::string path =
        Dev(endDir + "/target" + port + ":0/" + port + ":0:0/block/sd" + std::to_string(n));
    EXPECT_EQ(Name(path, facts), c.expected) << "host " << c.host << " phy '" << c.phy << "'";
    ++n;
  }
}

TEST_F(ReadSlotTest, SasExpander) {
  const std::string exp0 = std::string(kHba) + "/host0/port-0:0/expander-0:0";
  const std::string exp1 = std::string(kHba) + "/host0/port-0:1/expander-0:1";
  ProductId(exp0, "0:0", "KX6060R000");
  ProductId(exp1, "0:1", "KX6060R000");
  Phy(exp0 + "/port-0:0:5/end_device-0:0:5", "0:0:5", "5");
  Phy(exp1 + "/port-0:1:5/end_device-0:1:5", "0:1:5", "5");
  const std::string disk0 =
      Dev(exp0 + "/port-0:0:5/end_device-0:0:5/target0:0:5/0:0:5:0/block/sdf");
  const std::string disk1 =
      Dev(exp1 + "/port-0:1:5/end_device-0:1:5/target0:0:13/0:0:13:0/block/sdg");

  const BayFacts withRow = Facts("ZAN-B1", {{"Expander24", "5", 0, 7}, {"Expander", "5", 0, 3}});
  EXPECT_EQ(Name(disk0, withRow), "E1-HDD7");
  EXPECT_EQ(Name(disk1, withRow), "E2-HDD7");
  EXPECT_EQ(Name(disk0, Facts("ZAN-B1", {{"Expander", "5", 0, 3}})), "E1-HDD0");

  // An expander of unknown product uses the "Expander" rows.
  const std::string exp2 = std::string(kHba) + "/host1/port-1:0/expander-1:0";
  ProductId(exp2, "1:0", "OTHER");
  Phy(exp2 + "/port-1:0:2/end_device-1:0:2", "1:0:2", "2");
  const std::string disk2 =
      Dev(exp2 + "/port-1:0:2/end_device-1:0:2/target1:0:2/1:0:2:0/block/sdh");
  EXPECT_EQ(Name(disk2, Facts("ZAN-B1", {{"Expander24", "2", 0, 8}, {"Expander", "2", 0, 3}})),
            "E3-HDD3");

  // The expander table must be readable: its failure is the name's failure.
  const DMI dmi = BoardDMI("ZAN-B1");
  auto failed = ReadSlot(MachineEnv(), disk0, BayFacts{root_ / "absent.db", &dmi, false});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message(), "not support current device");
}

// The sysfs files below a disk's path that decide its bay, answered by the fake: the phy of a SAS
// end device, the product of the expander it hangs off, and which attachment pattern comes first.
TEST(BayNamingThroughTheEnv, SysfsFilesDecideTheName) {
  const std::string hba = "/sys/devices/" + std::string(kHba);
  const std::string host0 = hba + "/host0/port-0:1/end_device-0:1";
  const std::string host1 = hba + "/host1/port-1:2/end_device-1:2";
  const std::string hostDisk0 = host0 + "/target0:0:1/0:0:1:0/block/sdb";
  const std::string hostDisk1 = host1 + "/target1:0:2/1:0:2:0/block/sdc";
  const std::string hostPhy0 = host0 + "/sas_device/end_device-0:1/phy_identifier";
  const std::string hostPhy1 = host1 + "/sas_device/end_device-1:2/phy_identifier";
  const std::string exp = hba + "/host0/port-0:0/expander-0:1";
  const std::string expEnd = exp + "/port-0:1:5/end_device-0:1:5";
  const std::string expDisk = expEnd + "/target0:0:9/0:0:9:0/block/sdf";
  const std::string expPhy = expEnd + "/sas_device/end_device-0:1:5/phy_identifier";
  const std::string expProduct = exp + "/sas_expander/expander-0:1/product_id";
  // A USB bridge in front of a SAS expander, and an NVMe enclosure on USB.
  const std::string usbExp =
      "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/port-6:0/expander-6:0";
  const std::string usbExpEnd = usbExp + "/port-6:0:5/end_device-6:0:5";
  const std::string usbExpDisk = usbExpEnd + "/target6:0:0/6:0:0:0/block/sdg";
  const std::string usbNvme =
      "/sys/devices/pci0000:00/0000:00:14.0/usb2/2-1/0000:01:00.0/nvme/nvme0/sdzc";
  const std::string sataNvme =
      "/sys/devices/pci0000:00/0000:00:17.0/ata4/host3/target3:0:0/0000:01:00.0/nvme/nvme0/sdzd";

  struct Case {
    const char* name;
    std::string path;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  };
  const Case cases[] = {
      {"host 0, phy 1", hostDisk0, {{hostPhy0, "1\n"}}, "HDD11"},
      {"host 0, phy 3: the last of the low phys", hostDisk0, {{hostPhy0, "3\n"}}, "HDD9"},
      {"host 0, phy 4: the first of the high phys", hostDisk0, {{hostPhy0, "4\n"}}, "HDD16"},
      {"host 1, phy 0", hostDisk1, {{hostPhy1, "0\n"}}, "HDD20"},
      {"host 1, phy 7", hostDisk1, {{hostPhy1, "7\n"}}, "HDD21"},
      {"the phy's first line, trimmed", hostDisk0, {{hostPhy0, " 5 \n2\n"}}, "HDD15"},
      {"no phy file counts as phy 0", hostDisk0, {}, "HDD12"},
      {"another end device's phy is not this one's", hostDisk0, {{hostPhy1, "1\n"}}, "HDD12"},
      {"24-bay expander", expDisk, {{expPhy, "5\n"}, {expProduct, "KX6060R000\n"}}, "E2-HDD7"},
      {"12-bay expander", expDisk, {{expPhy, "5\n"}, {expProduct, "KX3030R000\n"}}, "E2-HDD3"},
      {"expander of another product",
       expDisk,
       {{expPhy, "5\n"}, {expProduct, "OTHER\n"}},
       "E2-HDD3"},
      {"expander without a product file", expDisk, {{expPhy, "5\n"}}, "E2-HDD3"},
      {"the expander phy's first line keys the row",
       expDisk,
       {{expPhy, "2\n5\n"}, {expProduct, "KX6060R000"}},
       "E2-HDD8"},
      {"no expander phy file keys no row", expDisk, {{expProduct, "KX6060R000\n"}}, "E2-HDD0"},
      {"USB comes before the expander",
       usbExpDisk,
       {{usbExpEnd + "/sas_device/end_device-6:0:5/phy_identifier", "5\n"},
        {usbExp + "/sas_expander/expander-6:0/product_id", "KX6060R000\n"}},
       "USB Disk_sdg"},
      {"USB comes before NVMe", usbNvme, {}, "USB Disk_sdzc"},
      {"the SATA port comes before NVMe", sataNvme, {}, "HDD4"},
      {"NVMe by its decimal PCI address",
       "/sys/devices/pci0000:00/0000:00:1d.0/0000:01:00.0/nvme/nvme12/sdb",
       {},
       "NVMe Disk_sdb"},
      {"NVMe by its letter",
       "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme1/sdzb",
       {},
       "NVMe Disk_sdzb"},
  };
  TempDir root;
  const std::string db = root / "block.db";
  MakeBlockDb(db, {{"Expander24", "5", 0, 7},
                   {"Expander24", "2", 0, 8},
                   {"Expander", "5", 0, 3},
                   {"Expander", "2", 0, 4}});
  const DMI dmi = BoardDMI("ZAN-B1");
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    for (const auto& [path, content] : c.files) env.SetReads(path, {content});
    auto name = ReadSlot(env, c.path, BayFacts{db, &dmi, false});
    ASSERT_TRUE(name) << c.name << ": " << name.error().message();
    EXPECT_EQ(*name, c.expected) << c.name;
    // Reading runs nothing and changes nothing.
    EXPECT_TRUE(journal.Lines().empty()) << c.name;
  }
}

// The walk of /sys/block through the fake: the entries in the order the directory gives them,
// a USB disk left out by its link, NVMe namespaces under their sd names, a SAS bay from its phy.
TEST(BayNamingThroughTheEnv, TheWalkNamesEachDiskFromItsOwnFiles) {
  Journal journal;
  FakeEnv env(journal);
  const std::string sas = std::string(kHba) + "/host0/port-0:6/end_device-0:6/target0:0:6/0:0:6:0";
  testing::SetSysBlock(
      env, {{"sda", testing::SataPort(2)},
            {"sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0"},
            {"sdc", sas},
            {"sdza", "pci0000:00/0000:00:1d.0/0000:01:00.0/nvme/nvme0"},
            {"sdzb", "pci0000:00/0000:00:1d.0/0000:02:00.0/nvme/nvme1"},
            {"nvme0n1", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0"}});
  env.SetReads("/sys/devices/" + std::string(kHba) +
                   "/host0/port-0:6/end_device-0:6/sas_device/end_device-0:6/phy_identifier",
               {std::string("6\n")});
  const DMI none = NewDMI();
  TempDir root;
  auto disks = GetDiskList(env, BayFacts{root / "absent.db", &none, false});
  ASSERT_TRUE(disks) << disks.error().message();
  std::vector<std::pair<std::string, std::string>> named;
  for (const auto& d : *disks) named.emplace_back(d.Path, d.Name);
  EXPECT_EQ(named,
            (std::vector<std::pair<std::string, std::string>>{{"/dev/sda", "HDD2"},
                                                              {"/dev/sdc", "HDD14"},
                                                              {"/dev/sdza", "NVMe Disk_sdza"},
                                                              {"/dev/sdzb", "NVMe Disk_sdzb"}}));
}

// The machine's facts: the fixed table, the process's DMI tables, and the ARM flag from the kernel
// command line as the Env reads it.
TEST(BayFacts, SystemReadsTheArmFlagThroughTheEnv) {
  const struct {
    std::optional<std::string> cmdline;  // absent: the file cannot be read
    bool isArm;
  } cases[] = {
      {"console=ttyS0,115200 RtkSFC:0x1 root=/dev/ram0\n", true},
      {"BOOT_IMAGE=/vmlinuz root=/dev/sda2 quiet\n", false},
      {"rtksfc:0x1\n", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    Journal journal;
    FakeEnv env(journal);
    if (c.cmdline) env.SetReads("/proc/cmdline", {*c.cmdline});
    const BayFacts facts = BayFacts::System(env);
    EXPECT_EQ(facts.isArm, c.isArm) << c.cmdline.value_or("(unreadable)");
    EXPECT_EQ(facts.dbPath, "/etc/base/block.db");
    EXPECT_EQ(facts.dmi, &ProcessDMI());
  }
}

// A /sys/block-like tree: entries are links into a devices tree, as the kernel makes them.
class DiskListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysBlock_ = root_.Mkdir("sys/block");
    facts_ = BayFacts{root_ / "absent.db", &dmi_, false};
  }
  // A disk at devices/<parent>/block/<name> with its size and model files.
  void AddDisk(const std::string& name, const std::string& parent, const std::string& size,
               const char* model) {
    const std::string dir = "sys/devices/" + parent + "/block/" + name;
    root_.Write(dir + "/size", size);
    if (model != nullptr) root_.Write(dir + "/device/model", model);
    root_.Symlink("../devices/" + parent + "/block/" + name, "sys/block/" + name);
  }
  std::vector<std::string> Paths(const std::vector<model::DiskStatus>& disks) {
    std::vector<std::string> paths;
    for (const auto& d : disks) paths.push_back(d.Path);
    return paths;
  }

  TempDir root_;
  std::string sysBlock_;
  DMI dmi_ = NewDMI();
  BayFacts facts_;
};

TEST_F(DiskListTest, KeepsInternalDisksInByteOrderWithTheirRecords) {
  AddDisk("sdb", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "8\n",
          "WDC WD40EFRX  \n");
  AddDisk("sdaa", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "7814037168",
          "ST4000VN008\n");
  AddDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", " 16\n",
          "\tSAMSUNG SSD");

  auto disks = GetDiskList(MachineEnv(), facts_, sysBlock_);
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(Paths(*disks), (std::vector<std::string>{"/dev/sda", "/dev/sdaa", "/dev/sdb"}));
  const auto& sdb = (*disks)[2];
  EXPECT_EQ(sdb.Name, "HDD3");
  EXPECT_EQ(sdb.Serial, "WDC WD40EFRX");
  EXPECT_EQ(sdb.Capacity, "4096");
  EXPECT_EQ(sdb.NeedPartition, 0);
  EXPECT_EQ(sdb.DetectedCoreSize, 0);
  EXPECT_EQ(sdb.Status, 0);
  EXPECT_EQ((*disks)[1].Capacity, "4000787030016");
  EXPECT_EQ((*disks)[1].Name, "HDD2");
  EXPECT_EQ((*disks)[0].Serial, "SAMSUNG SSD");
  EXPECT_EQ((*disks)[0].Capacity, "8192");
}

TEST_F(DiskListTest, SkipsWhatIsNotAnInternalDisk) {
  AddDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8", "GOOD");
  // None of these would get a bay name, so listing any of them would fail the call.
  AddDisk("sdb", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "8",
          "STICK");
  AddDisk("sdc", "platform/host7/session1/target7:0:0/7:0:0:0", "8", "ISCSI");
  AddDisk("sdd", "virtual/bridge/ata9/x", "8", "ASMT109x- ASM1092");
  AddDisk("sde", "virtual/nomodel", "8", nullptr);
  AddDisk("nvme0n1", "pci0000:00/0000:00:1d.0/0000:01:00.0/nvme/nvme0", "8", "NVME");
  AddDisk("md9", "virtual/block", "8", "MD");
  AddDisk("loop0", "virtual/block", "8", "LOOP");
  AddDisk("zram0", "virtual/block", "8", "ZRAM");
  root_.Write("sys/block/sdf/device/model", "NOT A LINK");  // its link cannot be read

  auto disks = GetDiskList(MachineEnv(), facts_, sysBlock_);
  ASSERT_TRUE(disks) << disks.error().message();
  EXPECT_EQ(Paths(*disks), (std::vector<std::string>{"/dev/sda"}));
}

TEST_F(DiskListTest, NoKeptDiskIsAnEmptyList) {
  AddDisk("loop0", "virtual/block", "8", "LOOP");
  auto disks = GetDiskList(MachineEnv(), facts_, sysBlock_);
  ASSERT_TRUE(disks);
  EXPECT_TRUE(disks->empty());
}

TEST_F(DiskListTest, Failures) {
  struct Case {
    const char* name;
    const char* parent;
    const char* size;  // nullptr leaves the size file out
    std::string expectedPrefix;
  };
  const Case cases[] = {
      {"unknown attachment", "virtual/block", "8",
       "read slot error,err:not support current device"},
      {"size missing", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", nullptr,
       "read disk size error,err:open "},
      {"size not a number", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8 sectors",
       "convert disk size error,err:parsing \"8 sectors\": invalid syntax"},
      {"size empty", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "\n",
       "convert disk size error,err:parsing \"\": invalid syntax"},
      {"bytes beyond 64 bits", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0",
       "36028797018963968",
       "convert disk size error,err:parsing \"36028797018963968\": value out of range"},
  };
  for (const auto& c : cases) {
    TempDir root;
    const std::string sysBlock = root.Mkdir("sys/block");
    const std::string dir = "sys/devices/" + std::string(c.parent) + "/block/sdq";
    root.Write(dir + "/device/model", "MODEL");
    if (c.size) root.Write(dir + "/size", c.size);
    root.Symlink("../devices/" + std::string(c.parent) + "/block/sdq", "sys/block/sdq");
    auto disks = GetDiskList(MachineEnv(), facts_, sysBlock);
    ASSERT_FALSE(disks) << c.name;
    EXPECT_TRUE(disks.error().message().starts_with(c.expectedPrefix))
        << c.name << ": " << disks.error().message();
  }
}

TEST_F(DiskListTest, MissingSysBlock) {
  auto disks = GetDiskList(MachineEnv(), facts_, root_ / "nowhere");
  ASSERT_FALSE(disks);
  EXPECT_EQ(disks.error().message(), "sysblock not exists");
}

TEST_F(DiskListTest, ListDisksKeepsTheDisksBeforeTheFailure) {
  AddDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "8", "GOOD");
  AddDisk("sdb", "virtual/block", "8", "VIRTUAL");
  AddDisk("sdc", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "8", "NEVER REACHED");
  auto listed = ListDisks(MachineEnv(), facts_, sysBlock_);
  ASSERT_TRUE(listed.err);
  EXPECT_EQ(listed.err->message(), "read slot error,err:not support current device");
  EXPECT_EQ(Paths(listed.value), (std::vector<std::string>{"/dev/sda"}));
  EXPECT_FALSE(GetDiskList(MachineEnv(), facts_, sysBlock_));
}

TEST_F(DiskListTest, FilterDiskUsesTheLastElementOnly) {
  root_.Write("sys/block/sda/device/model", "WDC\n");
  root_.Write("sys/block/sdb/device/model", "ASMT109x- ASM\n");
  for (const std::string path : {"/dev/sda", "sda", "/anything/sda"})
    EXPECT_FALSE(FilterDisk(MachineEnv(), path, sysBlock_)) << path;
  EXPECT_TRUE(FilterDisk(MachineEnv(), "/dev/sdb", sysBlock_));
  EXPECT_TRUE(FilterDisk(MachineEnv(), "/dev/sdc", sysBlock_));  // no model file
}

// The expander rule on a real sysfs-like tree, read through the machine's Env.
TEST(ExpanderSortTree, ReadsProductIdOfTheLastExpander) {
  TempDir dir;
  const auto Write = [&dir](const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
  };
  const std::string host = dir.Path("devices/pci0000:00/0000:00:01.0/host0/port-0:0");
  const std::string first = host + "/expander-0:0";
  const std::string second = first + "/port-0:0:1/expander-0:1";
  const std::string device = second + "/port-0:1:4/end_device-0:1:4/target0:0:5/0:0:5:0/block/sdf";
  const auto productId = [](const std::string& expander, const std::string& id) {
    return expander + "/sas_expander/expander-" + id + "/product_id";
  };
  Write(productId(first, "0:0"), "KX3030R000\n");

  struct Case {
    std::string secondId;  // product_id text of the last expander; absent when empty
    int sort;
  };
  const Case cases[] = {
      {"KX6060R000\n", 24}, {"KX3030R000", 12}, {"KX6060R0001", -1}, {"kx6060r000", -1}, {"", -1}};
  for (const auto& c : cases) {
    std::filesystem::remove(productId(second, "0:1"));
    if (!c.secondId.empty()) Write(productId(second, "0:1"), c.secondId);
    EXPECT_EQ(ExpanderSort(MachineEnv(), device), c.sort) << c.secondId;
  }
  EXPECT_EQ(ExpanderSort(MachineEnv(), first + "/port-0:0:2/end_device-0:0:2"), 12);
}

TEST(ExpanderSortPaths, WithoutExpanderIsMinusOne) {
  EXPECT_EQ(
      ExpanderSort(MachineEnv(),
                   "/sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda"),
      -1);
  EXPECT_EQ(ExpanderSort(MachineEnv(), "expander-1:2"), -1);
  EXPECT_EQ(ExpanderSort(MachineEnv(), ""), -1);
}

}  // namespace
}  // namespace zan::service
