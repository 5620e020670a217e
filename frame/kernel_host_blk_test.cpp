// The emulated block device files.
#include <gtest/gtest.h>

#include "frame/kernel.h"

TEST(KernelBlk, MissingDevicesDoNotOpen) {
  EXPECT_LT(kern::open("/nonexistent/disk.img/size"), 0);
  EXPECT_LT(kern::open_write("/nonexistent/disk.img/ctl"), 0);
}
