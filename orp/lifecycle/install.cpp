// The install pipeline.
#include "orp/lifecycle/install.h"

constinit char deb_buf[TARBALL_CAP] = {};
constinit char tar_buf[TAR_CAP] = {};
