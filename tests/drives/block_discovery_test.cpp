// The search for unmounted bootloader volumes against a block device list of
// the test's own: a directory laid out as /sys/class/block is (links to
// device directories, a partition inside its disk's directory), a mountinfo
// file, and image files standing for the device nodes.
#include "drives/block_discovery.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "drives/block_volume.h"
#include "tests/support/fat_images.h"
#include "tests/support/files.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A device as the kernel describes it.
struct Device {
  std::string name;
  std::string parent;  // the disk directory a partition sits in ("" for a disk)
  std::string bus;     // "usb" puts its directory below a USB port
  std::string removable;
  std::string size;
  std::string dev;
  // "bootloader", "plain" (FAT without INFO_UF2.TXT), "zeros" (no FAT volume),
  // "socket", "" (none)
  std::string node;
  std::string backing_file = {};
};

class BlockDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::fat_tools_available())
      GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools is missing (Debian: dosfstools, mtools)";
    ASSERT_TRUE(test::make_fat_image(bootloader, 12, 1024));
    ASSERT_TRUE(test::put_file(bootloader, "INFO_UF2.TXT", bytes_of(test::info_text("B"))));
    ASSERT_TRUE(test::make_fat_image(plain, 12, 1024));
    fs::create_directories(places.class_block);
    fs::create_directories(places.devices);
  }

  void add(const Device& device) {
    const fs::path bus_path =
        root / "devices" /
        (device.bus == "usb" ? "pci0000:00/usb1/1-1/host6/block" : "platform/block");
    const fs::path directory =
        device.parent.empty() ? bus_path / device.name : bus_path / device.parent / device.name;
    fs::create_directories(directory);
    const auto attribute = [&](const std::string& name, const std::string& value) {
      if (!value.empty()) test::write_text(directory / name, value + "\n");
    };
    attribute("removable", device.removable);
    attribute("size", device.size);
    attribute("dev", device.dev);
    if (!device.parent.empty()) {
      attribute("partition", "1");
      attribute("start", "2048");
    }
    if (!device.backing_file.empty()) {
      fs::create_directories(directory / "loop");
      test::write_text(directory / "loop" / "backing_file", device.backing_file + "\n");
      test::write_text(directory / "loop" / "offset", "0\n");
    }
    fs::create_directory_symlink(fs::relative(directory, places.class_block),
                                 fs::path(places.class_block) / device.name);

    const fs::path node = fs::path(places.devices) / device.name;
    if (device.node == "bootloader") fs::copy_file(bootloader, node);
    if (device.node == "plain") fs::copy_file(plain, node);
    if (device.node == "zeros") test::write_bytes(node, Bytes(1024 * 1024, 0));
    if (device.node == "socket") {
      // A socket cannot be opened, even by root.
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = node.string();
      ASSERT_LT(path.size(), sizeof address.sun_path);
      std::copy(path.begin(), path.end(), address.sun_path);
      sockets.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
      ASSERT_EQ(bind(sockets.back(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
  }

  void TearDown() override {
    for (const int s : sockets) close(s);
  }

  std::string node(const std::string& name) const { return places.devices + "/" + name; }

  TempDir scratch;
  fs::path root = scratch.path();
  fs::path bootloader = scratch / "bootloader.img";
  fs::path plain = scratch / "plain.img";
  BlockPlaces places{(root / "class" / "block").string(), (root / "mountinfo").string(),
                     (root / "dev").string()};
  std::vector<int> sockets;
};

TEST_F(BlockDiscovery, FindsTheUnmountedBootloaderVolumesOfRemovableOrUsbDisks) {
  test::write_text(places.mountinfo,
                   "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                   "90 22 8:64 / /mnt/board rw,relatime shared:50 - vfat /dev/sde rw\n");
  const Device devices[] = {
      {"sda", "", "", "0", "4096", "8:0", "bootloader"},       // fixed, not on USB
      {"sdb", "", "", "1", "2048", "8:16", "bootloader"},      // removable
      {"sdc", "", "usb", "0", "2048", "8:32", "bootloader"},   // on USB
      {"sdd", "", "", "1", "0", "8:48", "bootloader"},         // no medium
      {"sde", "", "", "1", "2048", "8:64", "bootloader"},      // mounted
      {"sdf", "", "", "1", "2048", "8:80", "plain"},           // no INFO_UF2.TXT
      {"sdg", "", "", "1", "4096", "8:96", "plain"},           // a disk ...
      {"sdg1", "sdg", "", "0", "2048", "8:97", "bootloader"},  // ... whose partition counts
      {"sdh", "", "", "1", "2048", "8:112", "socket"},         // cannot be opened
      {"sdi", "", "", "1", "2048", "8:128", ""},               // no node here
      {"sdj", "", "", "", "2048", "8:144", "bootloader"},      // nothing says removable
      {"sdk", "", "", "1", "2048", "8:160", "zeros"},          // no FAT volume
      // Two loop devices over one file: one volume.
      {"loop7", "", "", "1", "2048", "7:7", "bootloader", "/images/board.img"},
      {"loop8", "", "", "1", "2048", "7:8", "bootloader", "/images/board.img"},
  };
  for (const Device& device : devices) add(device);

  const BlockSearch search = unmounted_volumes(places);
  EXPECT_EQ(search.drives,
            (std::vector<std::string>{node("loop7"), node("sdb"), node("sdc"), node("sdg1")}));
  ASSERT_EQ(search.unreadable.size(), 1u);
  EXPECT_EQ(search.unreadable[0],
            "Cannot look into " + node("sdh") +
                " (No such device or address): if it is a board in bootloader mode, mount it "
                "(udisksctl mount -b " +
                node("sdh") + ") or run uf2kit as root.");
  // Those looked into and not taken, with why; not those left out before
  // (fixed, no medium, mounted, no node), nor loop8, which is loop7's volume.
  EXPECT_EQ(search.passed_over,
            (std::vector<std::string>{
                "Not a bootloader drive: " + node("sdf") + " (no INFO_UF2.TXT there)",
                "Not a bootloader drive: " + node("sdg") + " (no INFO_UF2.TXT there)",
                search.unreadable[0],
                "Not a bootloader drive: " + node("sdk") + " (no FAT volume)",
            }));
}

TEST_F(BlockDiscovery, AWholeDiskAndAPartitionThatReachTheSameSectorsCountOnce) {
  test::write_text(places.mountinfo, "");
  add({"sdb", "", "", "1", "2048", "8:16", "bootloader"});
  add({"sdb1", "sdb", "", "0", "2048", "8:17", "bootloader"});
  // The partition starts at sector 2048 of its disk: another volume.
  EXPECT_EQ(unmounted_volumes(places).drives,
            (std::vector<std::string>{node("sdb"), node("sdb1")}));
  // Two loop devices over one file at one offset reach the same sectors.
  add({"loop0", "", "", "1", "2048", "7:0", "bootloader", "/images/board.img"});
  add({"loop1", "", "", "1", "2048", "7:1", "bootloader", "/images/other.img"});
  add({"loop2", "", "", "1", "2048", "7:2", "bootloader", "/images/board.img"});
  EXPECT_EQ(unmounted_volumes(places).drives,
            (std::vector<std::string>{node("loop0"), node("loop1"), node("sdb"), node("sdb1")}));
}

TEST_F(BlockDiscovery, NoListAndNoMountInformationFindNothingAndNeverFail) {
  BlockPlaces missing{(root / "none").string(), (root / "none-either").string(), places.devices};
  EXPECT_TRUE(unmounted_volumes(missing).drives.empty());
  // Without mount information every listed device is looked into.
  add({"sdb", "", "", "1", "2048", "8:16", "bootloader"});
  missing.class_block = places.class_block;
  EXPECT_EQ(unmounted_volumes(missing).drives, std::vector<std::string>{node("sdb")});
}

TEST(BlockNames, NumbersWithinNamesCompareAsNumbers) {
  const std::vector<std::string> sorted{"loop2",     "loop10",     "mmcblk0", "mmcblk0p1",
                                        "mmcblk0p2", "mmcblk0p10", "sda",     "sda1",
                                        "sda2",      "sda10",      "sdaa",    "sdb"};
  for (std::size_t i = 0; i < sorted.size(); ++i)
    for (std::size_t j = 0; j < sorted.size(); ++j)
      EXPECT_EQ(name_before(sorted[i], sorted[j]), i < j) << sorted[i] << " " << sorted[j];
  EXPECT_TRUE(name_before("sda01", "sda2"));
  EXPECT_NE(name_before("sda01", "sda1"), name_before("sda1", "sda01"));
}

}  // namespace
}  // namespace uf2kit
