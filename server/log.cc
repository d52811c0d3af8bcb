#include "server/log.h"

#include <unistd.h>

#include <ctime>

namespace chatrpc::server {

LogSink StderrLog() {
  return [](std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    char stamp[32] = "";
    if (localtime_r(&now, &local) != nullptr) {
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string text = stamp;
    text.append(line);
    text += '\n';
    // One write, so lines of concurrent writers never mix; a failed log
    // write has nowhere to be reported.
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
}

std::string Printable(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == '"' || c == '\\') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace chatrpc::server
