// The routines the disk tools share.
#include "disktools/blkdev.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/capture.h"

using testsupport::TempDir;
using testsupport::write_file;

// The lenient reader: these rows pin that it stops quietly at the first non-digit, where
// parse_u64_exact refuses the same text.
TEST(DiskParse, DigitsUpToTheFirstOther) {
  struct Case {
    const char* name;
    const char* text;
    u64 want;
  };
  const Case cases[] = {
      {"plain", "4096", 4096},
      {"line feed ends it", "67108864\n", 67108864},
      {"unit suffix ignored", "32MB", 32},
      {"sign is no digit", "-5", 0},
      {"blank is no digit", " 7", 0},
      {"empty", "", 0},
      {"largest value", "18446744073709551615", UINT64_MAX},
      {"wraps modulo 2^64", "18446744073709551616", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(disk::parse_u64(c.text), c.want);
  }
}

TEST(DiskPaths, ControlPathFitsOrIsRefused) {
  // 59 characters and "/ctl" fill 64 bytes with the terminator; one more
  // does not fit.
  std::string dev59(59, 'd');
  std::string dev60(60, 'd');
  char out[64];
  EXPECT_EQ(disk::build_ctl_path(dev59.c_str(), out, sizeof out), 63);
  EXPECT_EQ(std::string(out), dev59 + "/ctl");
  // The fill holds no zero byte, so the memchr below finds a terminator written anywhere after
  // out[0].
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(disk::build_ctl_path(dev60.c_str(), out, sizeof out), -1);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(std::memchr(out + 1, 0, sizeof out - 1), nullptr) << "nothing written past the NUL";

  // 74 characters and the 5 of "/size" make 79, which leaves the last of 80 bytes for the
  // terminator; 75 use it up.
  EXPECT_EQ(disk::dev_path_fits(std::string(74, 'd').c_str(), disk::SIZE_SUFFIX, 80), 1);
  EXPECT_EQ(disk::dev_path_fits(std::string(75, 'd').c_str(), disk::SIZE_SUFFIX, 80), 0);
}

// Refused rows want 7, the value preset in the loop, because a refusal must leave the caller's
// number alone.
TEST(DiskParse, ExactDecimalOrNothing) {
  struct Case {
    const char* name;
    const char* text;
    i32 rc;
    u64 want;
  };
  const Case cases[] = {
      {"zero", "0", 0, 0},
      {"plain", "1048576", 0, 1048576},
      {"leading zeros", "0001024", 0, 1024},
      {"largest value", "18446744073709551615", 0, UINT64_MAX},
      {"2^64", "18446744073709551616", -1, 7},
      {"far past 64 bits", "99999999999999999999999", -1, 7},
      {"minus sign", "-1048576", -1, 7},
      {"plus sign", "+512", -1, 7},
      {"hexadecimal", "0x100000", -1, 7},
      {"unit suffix", "32MB", -1, 7},
      {"exponent", "1e6", -1, 7},
      {"leading blank", " 512", -1, 7},
      {"trailing line feed", "512\n", -1, 7},
      {"empty", "", -1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No accepted row expects 7, so a success that stores nothing fails as surely as a refusal
    // that stores something, such as 0 for "-1048576".
    u64 value = 7;
    EXPECT_EQ(disk::parse_u64_exact(c.text, &value), c.rc);
    EXPECT_EQ(value, c.want);
  }
}

// Only disk images and block devices have a size file; whatever else a
// path names, even a directory holding a file called "size", has none.
TEST(DiskReadDevSize, SizeOfImagesAndOfWhatIsNoDevice) {
  TempDir dir;
  struct Row {
    const char* name;
    // Becomes the file's length through truncate, so the size read back must come from the image
    // itself and not from any text in it.
    i64 image_bytes;  // -1: a directory holding a size file instead
    u64 want;
  };
  const Row rows[] = {
      {"100 MiB image", 104857600, 104857600},
      {"one sector", 512, 512},
      {"empty image", 0, 0},
      {"directory with a size file", -1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The row's name doubles as the file name. With the directory and "/size" it has to stay below
    // SIZE_PATH_CAP, or the result would be 0 for its length alone.
    std::string dev = dir.file(r.name);
    if (r.image_bytes < 0) {
      ASSERT_EQ(mkdir(dev.c_str(), 0755), 0);
      // A well-formed number, so the expected 0 cannot be put down to text that fails to parse.
      write_file(dev + "/size", "104857600\n");
    } else {
      // truncate does not create files, so an empty one has to exist first.
      write_file(dev, "");
      ASSERT_EQ(truncate(dev.c_str(), r.image_bytes), 0);
    }
    EXPECT_EQ(disk::read_dev_size(dev.c_str()), r.want);
  }
  EXPECT_EQ(disk::read_dev_size(dir.file("missing").c_str()), 0u);
  EXPECT_EQ(disk::read_dev_size("/dev/null"), 0u);
}

// Both images exist and have a size above 0; what separates them is the length of their paths.
TEST(DiskReadDevSize, DiskImageAndTooLongPath) {
  TempDir dir;
  std::string img = dir.file("disk.img");
  write_file(img, "");
  ASSERT_EQ(truncate(img.c_str(), 3 * 1024 * 1024), 0);
  EXPECT_EQ(disk::read_dev_size(img.c_str()), 3u * 1024 * 1024);
  // An image whose size file path would not fit the buffer is never read.
  std::string longer = dir.path() + "/" + std::string(80, 'l');
  // The last name alone has 80 characters, so the path is too long wherever the temporary
  // directory lies. The file is there and holds 4096 bytes, which rules out a missing or empty
  // image as the reason for the 0.
  write_file(longer, "");
  ASSERT_EQ(truncate(longer.c_str(), 4096), 0);
  EXPECT_EQ(disk::read_dev_size(longer.c_str()), 0u);
}
