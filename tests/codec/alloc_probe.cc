#include "tests/codec/alloc_probe.h"

#include <cstdlib>
#include <new>

// The replacement operator delete frees what the replacement operator new
// took from malloc; GCC, seeing both inlined, cannot tell they belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace chatrpc::codec::testutil {
namespace {

thread_local bool probing = false;
thread_local AllocStats stats;

void* Claim(std::size_t size) {
  if (probing) {
    ++stats.count;
    if (size > stats.largest) stats.largest = size;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void StartAllocProbe() {
  stats = {};
  probing = true;
}

AllocStats StopAllocProbe() {
  probing = false;
  return stats;
}

}  // namespace chatrpc::codec::testutil

// The replacements every allocation of this program goes through. Arrays and
// the sized and nothrow forms reach these through the library's defaults.
void* operator new(std::size_t size) {
  return chatrpc::codec::testutil::Claim(size);
}
void* operator new[](std::size_t size) {
  return chatrpc::codec::testutil::Claim(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
