#pragma once
// Watches the heap from inside the test program: this program replaces the
// global operator new, so a test can see the largest single block and the
// number of blocks claimed while it runs a piece of code.

#include <cstddef>

namespace chatrpc::codec::testutil {

struct AllocStats {
  std::size_t count = 0;    // blocks claimed
  std::size_t largest = 0;  // bytes of the largest one
};

// Counts every allocation of this thread from now on (and forgets earlier
// ones) until the returned stats are read with StopAllocProbe.
void StartAllocProbe();
AllocStats StopAllocProbe();

}  // namespace chatrpc::codec::testutil
