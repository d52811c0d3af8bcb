#pragma once
// ErrnoText: the operating system's words for an errno value, as every layer
// words a failed system call ("Connection refused").

#include <cstring>
#include <string>

#include "base/version.h"

namespace chatrpc::base {

// Safe to call from several threads at once.
inline std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not be in buf.
  return strerror_r(err, buf, sizeof buf);
}

}  // namespace chatrpc::base
