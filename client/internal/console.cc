/*
 * Builds each line as a complete string before Print writes it; FatalLine takes the time as an
 * argument, so only PrintFatal reads the clock.
 */
#include "client/internal/console.h"

#include "base/fd_io.h"
#include "client/internal/text.h"

namespace chatrpc::client::internal {

std::string ConnectedLine(std::string_view userID) {
  std::string line = "Connected as [";
  line += userID;
  line += "]\n";
  return line;
}

void Print(int fd, std::string_view text) {
  (void)base::WriteAll(fd, text);  // there is nowhere left to report it
}

std::string FatalLine(std::string_view label, std::string_view text,
                      std::time_t now) {
  std::tm local{};
  // Kept when localtime_r fails, as for a year too large for tm, so the label still follows a
  // 20-character stamp.
  char stamp[64] = "0000/00/00 00:00:00 ";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  std::string line = stamp;
  line += label;
  line += Sanitize(text);
  line += '\n';
  return line;
}

void PrintFatal(int fd, std::string_view label, std::string_view text) {
  Print(fd, FatalLine(label, text, std::time(nullptr)));
}

}  // namespace chatrpc::client::internal
