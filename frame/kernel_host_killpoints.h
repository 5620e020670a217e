// The test-only kill-point variant of the host kernel layer, built with
// VELKOR_KILL_POINTS into programs that never ship (build/test-bin/).
//
// Every kernel service is counted; after the k-th call has returned, the
// process kills itself with SIGKILL, which stops it at that moment as a
// crash would. Tests use it to stop a program at every point where its
// files can change, one run per point.
//
// Two environment variables, read at the first call:
//
//   VELKOR_KILL_AFTER   k, a decimal number: SIGKILL right after call k
//                       returns (call 1 is the first). Unset or 0: never.
//   VELKOR_KILL_TRACE   a file that receives one line per call: its
//                       number, the service's name and its path argument
//                       if it has one ("17 rename /var/lib/orp/...").
//
// In this variant kernel_host.cpp defines the services proper in
// kern::direct, declared here from the list of services
// (frame/kernel_services.def); kernel_host_killpoints.cpp defines the kern
// services around them from the same list. The shipped programs link the plain layer,
// which knows nothing of any of this.
#pragma once

#include "frame/kernel.h"

namespace kern::direct {

#define KERN_SERVICE(attributes, result, name, parameters, arguments, traced) attributes result name parameters;
#define KERN_SERVICE_NORETURN(name, parameters, arguments) [[noreturn]] void name parameters;
#include "frame/kernel_services.def"

}  // namespace kern::direct
