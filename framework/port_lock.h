// A serial device held by one process at a time: an exclusive flock on the
// device, taken before the line's settings are touched.
#pragma once

#include <sys/types.h>

#include <string>

namespace kovrin::framework {

// The descriptor that holds the lock (close it to let go), or -1 with the
// reason: "port P is in use by pid N" when another holds it.
int lock_port(const std::string& path, std::string& why);

// The process holding an flock on `path`, or 0 when none is known.
pid_t port_holder(const std::string& path);

}  // namespace kovrin::framework
