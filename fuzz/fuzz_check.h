#pragma once
// FUZZ_CHECK(cond, detail): a property every input must keep. A broken one
// prints what broke and aborts, which libFuzzer reports as a finding.

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(cond, detail)                                         \
  do {                                                                   \
    if (!(cond)) {                                                       \
      std::fprintf(stderr, "%s:%d: %s: %s\n", __FILE__, __LINE__, #cond, \
                   std::string(detail).c_str());                         \
      std::abort();                                                      \
    }                                                                    \
  } while (0)
