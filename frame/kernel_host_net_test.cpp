// The emulated network connection files under /net/tcp/.
#include <gtest/gtest.h>

#include "frame/kernel.h"

TEST(KernelNet, UnknownFilesDoNotOpen) {
  EXPECT_LT(kern::open("/net/tcp/no-such-file"), 0);
  EXPECT_LT(kern::open_write("/net/udp/clone"), 0);
}
