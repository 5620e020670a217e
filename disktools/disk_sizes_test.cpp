// The installer's disk on the sizes people install to: the real programs
// velkor_partition, fmt_fat and fmt_ext4 on sparse disk images from 64 MiB
// to 2 TiB, with every ESP size of interest, judged by sgdisk -v, fsck.fat
// -n (which also names the FAT type) and e2fsck -fn on the partitions
// copied out.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/types.h"
#include "tests/support/capture.h"

using testsupport::TempDir;

namespace {

constexpr u64 MIB = 1024 * 1024;
constexpr u64 SECTOR = 512;
constexpr u64 ESP_FIRST = 2048;
// The partitioner leaves the last 34 sectors to the backup table.
constexpr u64 BACKUP_SECTORS = 34;

struct ShellRun {
  int status;
  std::string out;
};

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

std::string program(const char* name) {
  const char* build = std::getenv("VELKOR_BUILD_DIR");
  return std::string(build != nullptr ? build : ".") + "/bin/" + name;
}

// Copies bytes [off, off + len) of `img` into a sparse file of its own,
// only the parts that hold data: a partition of a 2 TiB image is read in
// a moment.
bool copy_out(const std::string& img, u64 off, u64 len, const std::string& out) {
  int in = open(img.c_str(), O_RDONLY);
  int to = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && to >= 0 && ftruncate(to, static_cast<off_t>(len)) == 0;
  static char buf[1 << 20];
  u64 pos = off;
  while (ok && pos < off + len) {
    off_t data = lseek(in, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0 || static_cast<u64>(data) >= off + len) break;
    off_t hole = lseek(in, data, SEEK_HOLE);
    u64 end = hole < 0 || static_cast<u64>(hole) > off + len ? off + len : static_cast<u64>(hole);
    for (u64 at = static_cast<u64>(data); ok && at < end;) {
      u64 want = end - at < sizeof buf ? end - at : sizeof buf;
      ssize_t n = pread(in, buf, want, static_cast<off_t>(at));
      ok = n > 0 && pwrite(to, buf, static_cast<size_t>(n), static_cast<off_t>(at - off)) == n;
      at += n > 0 ? static_cast<u64>(n) : 0;
    }
    pos = end;
  }
  if (in >= 0) close(in);
  if (to >= 0) close(to);
  return ok;
}

// A sparse image whose holes the host reports, or why there is none.
std::string make_sparse(const std::string& path, u64 bytes) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return "cannot create " + path;
  std::string why;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
    why = "the file system holds no file of " + std::to_string(bytes) + " bytes";
  } else if (lseek(fd, 0, SEEK_HOLE) != 0) {
    why = "the file system reports no holes";
  }
  close(fd);
  return why;
}

struct DiskSize {
  const char* name;
  u64 bytes;
};

// Around the sizes where mkfs.fat's own choice of FAT type flips (512
// MiB), the installer's usual sizes, and the largest a FAT boot sector
// still counts an ESP of whole.
const DiskSize kDisks[] = {
    {"64MiB", 64 * MIB}, {"511MiB", 511 * MIB},        {"512MiB", 512 * MIB},
    {"1GiB", 1024 * MIB}, {"4GiB", 4096 * MIB}, {"2TiB", 2 * 1024 * 1024 * MIB},
};

class DiskSizes : public ::testing::TestWithParam<DiskSize> {};

std::string disk_name(const ::testing::TestParamInfo<DiskSize>& info) { return info.param.name; }

}  // namespace

TEST_P(DiskSizes, EveryEspTheLayoutAllowsIsFormatted) {
  const DiskSize disk = GetParam();
  const u64 total = disk.bytes / SECTOR;
  const u64 root_last = total - BACKUP_SECTORS;
  // The largest ESP the partitioner accepts: one that leaves the root
  // partition at least a sector.
  const u64 largest = (root_last - ESP_FIRST) / (MIB / SECTOR);
  struct Esp {
    const char* name;
    u64 mb;  // 0: no argument, the default of 32 MiB
    int fat_bits;
  };
  const Esp esps[] = {
      {"default", 0, 16}, {"1 MiB", 1, 12},         {"100 MiB", 100, 32},
      {"512 MiB", 512, 32}, {"largest", largest, 32},
  };
  TempDir dir;
  const std::string img = dir.file("disk.img");
  for (const Esp& esp : esps) {
    SCOPED_TRACE(esp.name);
    std::string why = make_sparse(img, disk.bytes);
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string arg = esp.mb == 0 ? "" : " " + std::to_string(esp.mb);
    ShellRun part = sh(program("velkor_partition") + " " + img + arg);
    if (esp.mb > largest) {
      EXPECT_EQ(part.status, 1) << part.out;
      EXPECT_NE(part.out.find("velkor_partition: disk too small for a " +
                              std::to_string(esp.mb) + " MiB ESP and a root partition\n"),
                std::string::npos)
          << part.out;
      EXPECT_EQ(sh("[ \"$(du -k " + img + " | cut -f1)\" = 0 ]").status, 0) << "written to";
      continue;
    }
    ASSERT_EQ(part.status, 0) << part.out;
    ShellRun fat = sh(program("fmt_fat") + " " + img + "p1");
    EXPECT_EQ(fat.out, "fmt_fat: " + img + "p1 OK\n");
    ShellRun ext = sh(program("fmt_ext4") + " " + img + "p2");
    EXPECT_EQ(ext.out, "fmt_ext4: " + img + "p2 OK\n");

    ShellRun table = sh("sgdisk -v " + img);
    EXPECT_NE(table.out.find("No problems found"), std::string::npos) << table.out;

    const u64 esp_sectors = (esp.mb == 0 ? 32 : esp.mb) * (MIB / SECTOR);
    const u64 root_first = ESP_FIRST + esp_sectors;
    const std::string part_img = dir.file("part.img");
    ASSERT_TRUE(copy_out(img, ESP_FIRST * SECTOR, esp_sectors * SECTOR, part_img));
    ShellRun fsck = sh("fsck.fat -nv " + part_img);
    EXPECT_EQ(fsck.status, 0) << fsck.out;
    EXPECT_NE(fsck.out.find("2 FATs, " + std::to_string(esp.fat_bits) + " bit entries"),
              std::string::npos)
        << fsck.out;
    ASSERT_TRUE(copy_out(img, root_first * SECTOR, (root_last - root_first + 1) * SECTOR,
                         part_img));
    ShellRun e2fsck = sh("e2fsck -fn " + part_img);
    EXPECT_EQ(e2fsck.status, 0) << e2fsck.out;
    unlink(part_img.c_str());
  }
  unlink(img.c_str());
}

INSTANTIATE_TEST_SUITE_P(Disks, DiskSizes, ::testing::ValuesIn(kDisks), disk_name);
