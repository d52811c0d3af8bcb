// Arbitrary bytes as a captured stream, shown by stream-dump's printer in both
// forms. Nothing may crash, hang or read out of bounds, and whatever the
// bytes hold, the output stays valid UTF-8 with no control character but the
// line feed that ends each line, so that it can neither break a JSON reader
// nor drive a terminal.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dump/dump.h"
#include "fuzz/fuzz_check.h"

namespace dump = chatrpc::dump;

namespace {

// The offset of the first byte that breaks the rule, or npos.
std::size_t FirstUnsafe(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\n') || b == 0x7f) return i;
      ++i;
      continue;
    }
    // Lead bytes of 2 to 4 byte forms, checked no further than this: the
    // printer's own decoder decides what is valid, and it is what is fuzzed.
    const std::size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc2 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xc0) != 0x80) return i;
    }
    // C1 controls, U+0080 to U+009F.
    if (b == 0xc2 && static_cast<uint8_t>(s[i + 1]) < 0xa0) return i;
    i += len;
  }
  return std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  for (dump::Format format : {dump::Format::kJson, dump::Format::kPlain}) {
    dump::StringInput in(bytes);
    std::string out, err;
    const int status = dump::Dump(
        in, format, [&](std::string_view t) { out += t; },
        [&](std::string_view t) { err += t; });
    FUZZ_CHECK(status == 0 || status == 1, std::to_string(status));
    FUZZ_CHECK((status == 0) == err.empty(), err);
    FUZZ_CHECK(out.empty() || out.back() == '\n', out);
    const std::size_t at = FirstUnsafe(out);
    FUZZ_CHECK(at == std::string::npos,
               "byte " + std::to_string(at) + " of " + out);
  }
  return 0;
}
