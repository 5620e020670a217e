#include "orp/archive/tar.h"
#include <gtest/gtest.h>
