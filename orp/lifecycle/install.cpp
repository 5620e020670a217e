// The install pipeline.
#include "orp/lifecycle/install.h"

constinit char deb_buf[TARBALL_CAP] = {};
