// The emulated block device files: size and control files on disk images,
// the GPT they write (judged by sgdisk and sfdisk), partition windows, and
// file systems made in them (judged by fsck.fat and e2fsck).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "frame/kernel.h"
#include "tests/support/capture.h"

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

constexpr u64 MIB = 1024 * 1024;
constexpr u64 SECTOR = 512;

// The installer's layout on a 64 MiB disk: 131072 sectors, usable LBAs
// 34..131038, a 32 MiB ESP at 2048 and the root partition after it.
constexpr u64 DISK_BYTES = 64 * MIB;
constexpr u64 ESP_FIRST = 2048;
constexpr u64 ESP_LAST = 67583;
constexpr u64 ROOT_FIRST = 67584;
constexpr u64 ROOT_LAST = 131038;

struct ShellRun {
  int status;
  std::string out;
};

// Runs a shell command with the system directories on PATH (the checking
// tools live there) and collects its standard output and error.
ShellRun sh(const std::string& cmd) {
  std::string full = "PATH=/usr/sbin:/sbin:$PATH; export PATH; " + cmd + " 2>&1";
  ShellRun r{-1, ""};
  FILE* p = popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

void make_image(const std::string& path, u64 bytes) {
  write_file(path, "");
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
}

// One command on the device's control file: the write's result.
i64 ctl(const std::string& dev, const std::string& cmd) {
  i32 fd = kern::open_write((dev + "/ctl").c_str());
  if (fd < 0) return -2;
  i64 rc = kern::write(fd, cmd.data(), cmd.size());
  kern::close(fd);
  return rc;
}

std::string read_all(const std::string& path) {
  i32 fd = kern::open(path.c_str());
  if (fd < 0) return "<cannot open>";
  std::string text;
  char c;
  while (kern::read(fd, &c, 1) == 1) text.push_back(c);
  kern::close(fd);
  return text;
}

std::string bytes_at(const std::string& path, u64 off, u64 len) {
  std::string out(len, '\0');
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  fseek(f, static_cast<long>(off), SEEK_SET);
  out.resize(fread(out.data(), 1, len, f));
  fclose(f);
  return out;
}

void put_bytes(const std::string& path, u64 off, const std::string& bytes) {
  FILE* f = fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  fseek(f, static_cast<long>(off), SEEK_SET);
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
}

// Copies sectors first..last of an image into a file of their own.
std::string extract(const TempDir& dir, const std::string& img, u64 first, u64 last,
                    const std::string& name) {
  std::string out = dir.file(name);
  ShellRun r = sh("dd if=" + img + " of=" + out + " bs=512 skip=" + std::to_string(first) +
             " count=" + std::to_string(last - first + 1) + " status=none");
  EXPECT_EQ(r.status, 0) << r.out;
  return out;
}

// A 64 MiB sparse image with the installer's two partitions.
class Disk : public ::testing::Test {
 protected:
  void SetUp() override {
    img = dir.file("disk.img");
    make_image(img, DISK_BYTES);
    ASSERT_GE(ctl(img, "gpt_init\n"), 0);
    ASSERT_GE(ctl(img, "gpt_mkpart 0 2048 67583 esp\n"), 0);
    ASSERT_GE(ctl(img, "gpt_mkpart 1 67584 131038 linux\n"), 0);
  }
  TempDir dir;
  std::string img;
};

}  // namespace

TEST(KernelBlk, SizeFileOfImagesAndWhatIsNoDevice) {
  TempDir dir;
  std::string img = dir.file("odd.img");
  make_image(img, 3 * MIB + 100);
  EXPECT_EQ(read_all(img + "/size"), "3145828\n");  // read one byte at a time
  char buf[64];
  i32 fd = kern::open((img + "/size").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 8);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 0);
  kern::close(fd);
  EXPECT_LT(kern::open_write((img + "/size").c_str()), 0) << "the size file is read only";
  EXPECT_LT(kern::open((img + "/ctl").c_str()), 0) << "the control file is write only";
  EXPECT_EQ(read_all(img + "p1/size"), "<cannot open>") << "no table, no partitions";
}

// Only disk images and block devices have a size and a control file. What
// is none gets neither, even where it holds plain files of those names,
// and nothing is created in it.
TEST(KernelBlk, NoSizeOrControlFileForWhatIsNoDevice) {
  TempDir dir;
  std::string empty_dir = dir.file("empty");
  std::string fake = dir.file("fake");
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkdir(empty_dir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
  write_file(fake + "/size", "104857600\n");
  write_file(fake + "/ctl", "");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  const std::string names[] = {empty_dir, fake, fifo, "/dev/null", dir.file("missing")};
  for (const std::string& dev : names) {
    SCOPED_TRACE(dev);
    EXPECT_LT(kern::open((dev + "/size").c_str()), 0);
    EXPECT_LT(kern::open_write((dev + "/ctl").c_str()), 0);
    EXPECT_LT(kern::open_update((dev + "/ctl").c_str()), 0);
    EXPECT_LT(kern::open((dev + "p1").c_str()), 0);
  }
  struct stat st;
  EXPECT_NE(stat((empty_dir + "/ctl").c_str(), &st), 0) << "a control file was created";
  EXPECT_EQ(read_file(fake + "/ctl"), "") << "a command went into a plain file";
  EXPECT_EQ(read_file(fake + "/size"), "104857600\n");
  // Below what is no device, "p1" is a plain name like any other.
  i32 fd = kern::open_write((fake + "p1").c_str());
  EXPECT_GE(fd, 0);
  kern::close(fd);
}

TEST_F(Disk, TableIsAcceptedBySgdiskAndSfdisk) {
  ASSERT_GE(ctl(img, "rescan\n"), 0);
  ShellRun v = sh("sgdisk -v " + img);
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
  ShellRun f = sh("sfdisk --verify " + img);
  EXPECT_EQ(f.status, 0) << f.out;
  EXPECT_NE(f.out.find("No errors detected"), std::string::npos) << f.out;

  ShellRun d = sh("sfdisk -d " + img);
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("label: gpt"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("first-lba: 34\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("last-lba: 131038\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("1 : start=        2048, size=       65536, "
                       "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
            std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("2 : start=       67584, size=       63455, "
                       "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4"),
            std::string::npos)
      << d.out;

  // GUIDs are random: the two partitions differ, and so does another
  // disk's GUID.
  ShellRun uuids = sh("sfdisk --part-uuid " + img + " 1; sfdisk --part-uuid " + img + " 2");
  ASSERT_EQ(uuids.status, 0) << uuids.out;
  EXPECT_NE(uuids.out.substr(0, 36), uuids.out.substr(37, 36)) << uuids.out;
  std::string other = dir.file("other.img");
  make_image(other, DISK_BYTES);
  ASSERT_GE(ctl(other, "gpt_init"), 0) << "the line feed is optional";
  ShellRun ids = sh("sfdisk --disk-id " + img + "; sfdisk --disk-id " + other);
  ASSERT_EQ(ids.status, 0) << ids.out;
  EXPECT_NE(ids.out.substr(0, 36), ids.out.substr(37, 36)) << ids.out;
}

TEST(KernelBlk, TableNeedsRoomAndGptInit) {
  TempDir dir;
  std::string img = dir.file("small.img");
  // MBR, two headers, two 32-sector arrays and one usable sector: 68.
  make_image(img, 67 * SECTOR);
  EXPECT_LT(ctl(img, "gpt_init\n"), 0);
  make_image(img, 68 * SECTOR);
  EXPECT_LT(ctl(img, "gpt_mkpart 0 34 34 linux\n"), 0) << "no table yet";
  EXPECT_LT(ctl(img, "rescan\n"), 0) << "no table yet";
  ASSERT_GE(ctl(img, "gpt_init\n"), 0);
  EXPECT_GE(ctl(img, "gpt_mkpart 0 34 34 linux\n"), 0);
  EXPECT_GE(ctl(img, "rescan\n"), 0);
  EXPECT_EQ(read_all(img + "p1/size"), "512\n");
}

TEST_F(Disk, RefusedCommandsChangeNothing) {
  const std::string before = sh("md5sum < " + img).out;
  struct Case {
    const char* name;
    const char* cmd;
  };
  const Case cases[] = {
      {"reversed range", "gpt_mkpart 3 5000 4000 linux\n"},
      {"before the first usable LBA", "gpt_mkpart 3 33 40 linux\n"},
      {"past the last usable LBA", "gpt_mkpart 3 131038 131039 linux\n"},
      {"overlapping the start of one", "gpt_mkpart 3 1000 2048 linux\n"},
      {"overlapping the end of one", "gpt_mkpart 3 67583 67583 linux\n"},
      {"inside one", "gpt_mkpart 3 3000 4000 esp\n"},
      {"covering all", "gpt_mkpart 3 34 131038 linux\n"},
      {"slot in use", "gpt_mkpart 1 40 100 linux\n"},
      {"slot beyond the table", "gpt_mkpart 128 40 100 linux\n"},
      {"unknown type word", "gpt_mkpart 3 40 100 ntfs\n"},
      {"missing field", "gpt_mkpart 3 40 100\n"},
      {"extra field", "gpt_mkpart 3 40 100 linux x\n"},
      {"two blanks", "gpt_mkpart 3  40 100 linux\n"},
      {"trailing blank", "gpt_mkpart 3 40 100 linux \n"},
      {"not a number", "gpt_mkpart 3 4x 100 linux\n"},
      {"signed number", "gpt_mkpart 3 +40 100 linux\n"},
      {"number past 64 bits", "gpt_mkpart 3 18446744073709551616 100 linux\n"},
      {"unknown command", "frobnicate\n"},
      {"empty", ""},
      {"line feed alone", "\n"},
      {"two commands in one write", "rescan\nrescan\n"},
      {"argument to gpt_init", "gpt_init now\n"},
      {"argument to fmt_ext4", "fmt_ext4 1\n"},
      {"fmt_fat of zero MiB", "fmt_fat 0\n"},
      {"fmt_fat larger than the disk", "fmt_fat 65\n"},
      {"upper case", "GPT_INIT\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ctl(img, c.cmd), -1);
  }
  EXPECT_EQ(sh("md5sum < " + img).out, before) << "a refused command wrote to the disk";
  // The ends of the usable range themselves are fine.
  EXPECT_GE(ctl(img, "gpt_mkpart 3 34 2047 linux\n"), 0);
  EXPECT_GE(ctl(img, "rescan\n"), 0);
}

TEST_F(Disk, RescanFindsDamage) {
  ASSERT_GE(ctl(img, "rescan\n"), 0);
  struct Case {
    const char* name;
    u64 offset;
  };
  const Case cases[] = {
      {"MBR boot signature", 510},
      {"protective partition type", 446 + 4},
      {"primary header", 1 * SECTOR + 60},
      {"primary array", 2 * SECTOR + 40},
      {"backup array", (131072 - 33) * SECTOR + 40},
      {"backup header", (131072 - 1) * SECTOR + 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string good = bytes_at(img, c.offset, 1);
    put_bytes(img, c.offset, std::string(1, static_cast<char>(good[0] ^ 0x5A)));
    EXPECT_EQ(ctl(img, "rescan\n"), -1);
    put_bytes(img, c.offset, good);
    EXPECT_GE(ctl(img, "rescan\n"), 0);
  }

  // A damaged primary table leaves the partitions reachable through the
  // backup.
  put_bytes(img, 1 * SECTOR + 60, "x");
  EXPECT_EQ(read_all(img + "p2/size"), "32488960\n");
}

TEST_F(Disk, WindowsStayInsideTheirPartition) {
  EXPECT_EQ(read_all(img + "p1/size"), "33554432\n");
  EXPECT_EQ(read_all(img + "p2/size"), std::to_string((ROOT_LAST - ROOT_FIRST + 1) * SECTOR) +
                                           "\n");
  const u64 p1 = ESP_FIRST * SECTOR;
  const u64 p1_len = (ESP_LAST - ESP_FIRST + 1) * SECTOR;

  // open_write never truncates: the table and the image size stay.
  i32 fd = kern::open_write((img + "p1").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "hello", 5), 5);
  EXPECT_EQ(kern::lseek(fd, p1_len - 3, kern::SEEK_FROM_START), static_cast<i64>(p1_len - 3));
  EXPECT_EQ(kern::write(fd, "ABCDEF", 6), 3) << "cut at the end of the partition";
  EXPECT_EQ(kern::write(fd, "G", 1), -1) << "nothing past it";
  EXPECT_EQ(kern::lseek(fd, p1_len + 512, kern::SEEK_FROM_START), static_cast<i64>(p1_len + 512))
      << "like a file, the position may pass the end";
  EXPECT_EQ(kern::write(fd, "G", 1), -1);
  EXPECT_EQ(kern::lseek(fd, static_cast<u64>(-2), kern::SEEK_FROM_END),
            static_cast<i64>(p1_len - 2));
  EXPECT_LT(kern::lseek(fd, static_cast<u64>(-1) - p1_len, kern::SEEK_FROM_CURRENT), 0);
  kern::close(fd);
  EXPECT_EQ(bytes_at(img, p1, 5), "hello");
  EXPECT_EQ(bytes_at(img, p1 + p1_len - 3, 4), std::string("ABC\0", 4));
  struct stat st;
  ASSERT_EQ(stat(img.c_str(), &st), 0);
  EXPECT_EQ(static_cast<u64>(st.st_size), DISK_BYTES);
  EXPECT_GE(ctl(img, "rescan\n"), 0);

  // Reads see the same bytes and end at the partition's end.
  fd = kern::open((img + "p1").c_str());
  ASSERT_GE(fd, 0);
  char buf[8];
  EXPECT_EQ(kern::read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(kern::lseek(fd, p1_len - 3, kern::SEEK_FROM_START), static_cast<i64>(p1_len - 3));
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 3);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 0);
  EXPECT_GE(kern::lseek(fd, p1_len * 2, kern::SEEK_FROM_START), 0);
  EXPECT_EQ(kern::read(fd, buf, sizeof buf), 0);
  kern::close(fd);

  // A host file of a partition's name changes nothing: the name is the
  // partition's.
  write_file(img + "p1", "plain");
  EXPECT_EQ(read_all(img + "p1/size"), "33554432\n");
  fd = kern::open((img + "p1").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::read(fd, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  kern::close(fd);
}

// Where <dev> is a disk image, "<dev>p<digits>" names a partition and
// nothing else: one that the table does not hold opens in no mode, and no
// file of that name appears beside the image.
TEST_F(Disk, PartitionNamesTheTableDoesNotHold) {
  std::string blank = dir.file("blank.img");
  make_image(blank, DISK_BYTES);
  std::string damaged = dir.file("damaged.img");
  ASSERT_EQ(sh("cp --sparse=always " + img + " " + damaged).status, 0);
  // Both header signatures, "EFI PART", overwritten.
  put_bytes(damaged, 1 * SECTOR, "XXXXXXXX");
  put_bytes(damaged, (131072 - 1) * SECTOR, "XXXXXXXX");
  const std::string names[] = {
      blank + "p1",       // no table
      img + "p3",         // unused entry
      img + "p128",       // the last entry, unused
      img + "p0",         // no entry has that number
      img + "p01",
      img + "p129",
      img + "p99999",
      img + "p3p1",       // inside a partition that is not there
      img + "p1p1",       // inside one without a table
      damaged + "p1",     // both headers damaged
      img + "p1p1p1p1p1", // deeper than windows go
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_LT(kern::open(name.c_str()), 0);
    EXPECT_LT(kern::open_write(name.c_str()), 0);
    EXPECT_LT(kern::open_update(name.c_str()), 0);
    EXPECT_LT(kern::open((name + "/size").c_str()), 0);
    EXPECT_LT(kern::open_write((name + "/ctl").c_str()), 0);
    struct stat st;
    EXPECT_NE(stat(name.c_str(), &st), 0) << "a file appeared beside the image";
  }
  // A stray file of such a name, left by someone else, is not used either.
  write_file(blank + "p1", "stray");
  EXPECT_LT(kern::open((blank + "p1").c_str()), 0);
  EXPECT_LT(kern::open_write((blank + "p1/ctl").c_str()), 0);
  EXPECT_EQ(read_file(blank + "p1"), "stray");
  // Once the table holds the entry, the name is its window.
  ASSERT_GE(ctl(blank, "gpt_init\n"), 0);
  ASSERT_GE(ctl(blank, "gpt_mkpart 0 2048 4095 esp\n"), 0);
  EXPECT_EQ(read_all(blank + "p1/size"), "1048576\n");
  // The name "<dev>p" has no number; it is a plain name.
  EXPECT_LT(kern::open((img + "p").c_str()), 0);
}

TEST_F(Disk, WindowsNest) {
  // A table inside the root partition: its partitions are windows of a
  // window.
  std::string root = img + "p2";
  ASSERT_GE(ctl(root, "gpt_init\n"), 0);
  ASSERT_GE(ctl(root, "gpt_mkpart 0 34 99 linux\n"), 0);
  ASSERT_GE(ctl(root, "rescan\n"), 0);
  EXPECT_EQ(read_all(root + "p1/size"), std::to_string(66 * SECTOR) + "\n");
  i32 fd = kern::open_write((root + "p1").c_str());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(kern::write(fd, "deep", 4), 4);
  kern::close(fd);
  EXPECT_EQ(bytes_at(img, (ROOT_FIRST + 34) * SECTOR, 4), "deep");
  EXPECT_GE(ctl(img, "rescan\n"), 0) << "the outer table is untouched";
}

TEST_F(Disk, FatAndExt4StayInTheirWindows) {
  // Markers in the sectors on either side of each partition; the backup
  // table after the root partition is checked by rescan and sgdisk.
  const std::string mark(SECTOR, 'M');
  put_bytes(img, (ESP_FIRST - 1) * SECTOR, mark);
  put_bytes(img, ROOT_FIRST * SECTOR, mark);
  ASSERT_GE(ctl(img + "p1", "fmt_fat\n"), 0);
  EXPECT_EQ(bytes_at(img, (ESP_FIRST - 1) * SECTOR, SECTOR), mark);
  EXPECT_EQ(bytes_at(img, ROOT_FIRST * SECTOR, SECTOR), mark);

  put_bytes(img, ESP_LAST * SECTOR, mark);  // free space of the new FAT
  ASSERT_GE(ctl(img + "p2", "fmt_ext4\n"), 0);
  EXPECT_EQ(bytes_at(img, ESP_LAST * SECTOR, SECTOR), mark);
  EXPECT_GE(ctl(img, "rescan\n"), 0);
  ShellRun v = sh("sgdisk -v " + img);
  EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;

  std::string esp = extract(dir, img, ESP_FIRST, ESP_LAST, "esp.img");
  ShellRun fat = sh("fsck.fat -n " + esp);
  EXPECT_EQ(fat.status, 0) << fat.out;
  std::string root = extract(dir, img, ROOT_FIRST, ROOT_LAST, "root.img");
  ShellRun ext = sh("e2fsck -fn " + root);
  EXPECT_EQ(ext.status, 0) << ext.out;
}

TEST_F(Disk, FatOfAGivenSize) {
  const u64 p1 = ESP_FIRST * SECTOR;
  const std::string mark(SECTOR, 'M');
  put_bytes(img, p1 + 8 * MIB, mark);
  ASSERT_GE(ctl(img + "p1", "fmt_fat 8\n"), 0);
  EXPECT_EQ(bytes_at(img, p1 + 8 * MIB, SECTOR), mark);
  // The boot sector's 16-bit total sector count (offset 19): 8 MiB.
  std::string boot = bytes_at(img, p1, SECTOR);
  EXPECT_EQ(static_cast<u8>(boot[19]) | static_cast<u8>(boot[20]) << 8, 16384);
  std::string esp = extract(dir, img, ESP_FIRST, ESP_FIRST + 16383, "esp.img");
  ShellRun fat = sh("fsck.fat -n " + esp);
  EXPECT_EQ(fat.status, 0) << fat.out;
}

// The FAT type and cluster size follow the size formatted, not the size of
// the image around it; fsck.fat reports both. The rows sit on either side
// of each step of the formatter's table.
TEST(KernelBlk, FatTypeAndClusterSizeBySizeFormatted) {
  TempDir dir;
  struct Row {
    const char* name;
    u64 image_sectors;
    const char* cmd;
    int fat_bits;
    u64 cluster_bytes;
  };
  const Row rows[] = {
      {"smallest", 128, "fmt_fat\n", 12, 512},
      {"2 MiB", 4096, "fmt_fat\n", 12, 512},
      {"just over 2 MiB", 4098, "fmt_fat\n", 12, 1024},
      {"4 MiB", 8192, "fmt_fat\n", 12, 1024},
      {"just over 4 MiB", 8194, "fmt_fat\n", 12, 2048},
      {"largest FAT12", 8400, "fmt_fat\n", 12, 2048},
      {"smallest FAT16", 8402, "fmt_fat\n", 16, 1024},
      {"16 MB", 32680, "fmt_fat\n", 16, 1024},
      {"just over 16 MB", 32682, "fmt_fat\n", 16, 2048},
      {"largest FAT16", 66600, "fmt_fat\n", 16, 2048},
      {"smallest FAT32", 66602, "fmt_fat\n", 32, 512},
      {"260 MB", 532480, "fmt_fat\n", 32, 512},
      {"just over 260 MB", 532482, "fmt_fat\n", 32, 4096},
      {"8 GiB", 16777216, "fmt_fat\n", 32, 4096},
      {"just over 8 GiB", 16777218, "fmt_fat\n", 32, 8192},
      {"16 GiB", 33554432, "fmt_fat\n", 32, 8192},
      {"just over 16 GiB", 33554434, "fmt_fat\n", 32, 16384},
      {"32 GiB", 67108864, "fmt_fat\n", 32, 16384},
      {"just over 32 GiB", 67108866, "fmt_fat\n", 32, 32768},
      {"32 MiB of a 1 GiB image", 2097152, "fmt_fat 32\n", 16, 2048},
      {"1 MiB of a 4 GiB image", 8388608, "fmt_fat 1\n", 12, 512},
      {"512 MiB of a 4 GiB image", 8388608, "fmt_fat 512\n", 32, 4096},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string img = dir.file("fat.img");
    make_image(img, r.image_sectors * SECTOR);
    ASSERT_GE(ctl(img, r.cmd), 0);
    ShellRun f = sh("fsck.fat -nv " + img);
    EXPECT_EQ(f.status, 0) << f.out;
    const std::string fat = std::to_string(r.fat_bits) + " bit entries";
    const std::string cluster = std::to_string(r.cluster_bytes) + " bytes per cluster";
    EXPECT_NE(f.out.find("2 FATs, " + fat), std::string::npos) << f.out;
    EXPECT_NE(f.out.find(" " + cluster), std::string::npos) << f.out;
    ASSERT_EQ(unlink(img.c_str()), 0);
  }
}

// A FAT boot sector counts at most 2^32 - 1 sectors, and the smallest FAT
// needs room for its tables and root directory: beyond either, the
// command fails and the image stays as it was.
TEST(KernelBlk, FatBeyondWhatFatCanHold) {
  TempDir dir;
  const u64 sizes[] = {64 * SECTOR, (u64{1} << 32) * SECTOR};
  for (u64 bytes : sizes) {
    SCOPED_TRACE(bytes);
    std::string img = dir.file("fat.img");
    make_image(img, bytes);
    EXPECT_EQ(ctl(img, "fmt_fat\n"), -1);
    EXPECT_EQ(sh("[ \"$(du -k " + img + " | cut -f1)\" = 0 ]").status, 0) << "written to";
    ASSERT_EQ(unlink(img.c_str()), 0);
  }
}

TEST(KernelBlk, FormattersOnWholeImagesAndTheirFailures) {
  TempDir dir;
  std::string fat = dir.file("fat.img");
  make_image(fat, 4 * MIB);
  ASSERT_GE(ctl(fat, "fmt_fat\n"), 0);
  ShellRun f = sh("fsck.fat -n " + fat);
  EXPECT_EQ(f.status, 0) << f.out;
  std::string ext = dir.file("ext.img");
  make_image(ext, 8 * MIB);
  ASSERT_GE(ctl(ext, "fmt_ext4\n"), 0);
  ShellRun e = sh("e2fsck -fn " + ext);
  EXPECT_EQ(e.status, 0) << e.out;

  // Too small for either formatter: the command fails.
  std::string tiny = dir.file("tiny.img");
  make_image(tiny, 8 * 1024);
  EXPECT_EQ(ctl(tiny, "fmt_fat\n"), -1);
  EXPECT_EQ(ctl(tiny, "fmt_ext4\n"), -1);
}

// Through a loop device where the host allows one: the same commands on a
// host block device, whose partitions are reached as windows when the host
// makes no nodes for them.
TEST(KernelBlk, HostBlockDevice) {
  if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  TempDir dir;
  std::string img = dir.file("loop.img");
  make_image(img, DISK_BYTES);
  ShellRun attach = sh("losetup -f --show " + img);
  if (attach.status != 0 || attach.out.empty()) GTEST_SKIP() << "no loop device: " << attach.out;
  std::string dev = attach.out.substr(0, attach.out.find('\n'));
  // Detached however the test ends.
  struct Detach {
    std::string dev;
    ~Detach() {
      if (!dev.empty()) sh("losetup -d " + dev);
    }
  } detach{dev};
  EXPECT_EQ(read_all(dev + "/size"), std::to_string(DISK_BYTES) + "\n");
  EXPECT_GE(ctl(dev, "gpt_init\n"), 0);
  EXPECT_GE(ctl(dev, "gpt_mkpart 0 2048 67583 esp\n"), 0);
  EXPECT_GE(ctl(dev, "gpt_mkpart 1 67584 131038 linux\n"), 0);
  EXPECT_GE(ctl(dev, "rescan\n"), 0);
  EXPECT_EQ(read_all(dev + "p1/size"), "33554432\n");
  EXPECT_GE(ctl(dev + "p1", "fmt_fat\n"), 0);
  i32 fd = kern::open_write(dev.c_str());
  EXPECT_GE(fd, 0) << "a block device opens for writing";
  kern::close(fd);
  sh("losetup -d " + dev);
  detach.dev.clear();
  ShellRun v = sh("sgdisk -v " + img);
  EXPECT_NE(v.out.find("No problems found"), std::string::npos) << v.out;
  std::string esp = extract(dir, img, ESP_FIRST, ESP_LAST, "esp.img");
  ShellRun fat = sh("fsck.fat -n " + esp);
  EXPECT_EQ(fat.status, 0) << fat.out;
}
