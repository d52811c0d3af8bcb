#pragma once
// What the front end writes, and how: every print is built whole and then
// handed to the descriptor in one write, so the main thread's and the
// poller's prints never cut into each other.

#include <ctime>
#include <string>
#include <string_view>

namespace chatrpc::client::internal {

inline constexpr std::string_view kUsage =
    "Usage: client <userID> [serverAddr]\n";
inline constexpr std::string_view kDefaultServerAddr = "localhost:8080";
inline constexpr std::string_view kHistoryHeader = "--- Chat History ---\n";
inline constexpr std::string_view kHistoryFooter = "--- End History ---\n";
inline constexpr std::string_view kInstructions =
    "Type messages and press Enter. Type 'quit' to exit.\n";
inline constexpr std::string_view kPrompt = "> ";
inline constexpr std::string_view kGoodbye = "Goodbye!\n";
inline constexpr std::string_view kQuit = "quit";

// Labels of the fatal log lines; the error text follows the colon directly.
inline constexpr std::string_view kConnectionError = "Connection error:";
inline constexpr std::string_view kJoinError = "Join error:";
inline constexpr std::string_view kInputError = "Input error:";
// Before the text of a failed send, one space after its colon.
inline constexpr std::string_view kSendError = "Send error: ";

// "Connected as [<userID>]\n"; the user ID is the one typed on the command
// line and is printed as given.
std::string ConnectedLine(std::string_view userID);

// Writes text to fd as one write (continued only if the OS takes part of it).
// A failed write is ignored: there is nowhere left to report it.
void Print(int fd, std::string_view text);

// The fatal log line: local date and time of `now` as "YYYY/MM/DD HH:MM:SS ",
// the label, the text right after the label's colon, a line feed. The text
// may come from the service and is printed sanitized.
std::string FatalLine(std::string_view label, std::string_view text,
                      std::time_t now);
// Writes the fatal log line of this moment to fd.
void PrintFatal(int fd, std::string_view label, std::string_view text);

}  // namespace chatrpc::client::internal
