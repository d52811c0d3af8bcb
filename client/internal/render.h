#pragma once
// The two ways a chat message is shown. A message whose UserID is exactly
// "SYSTEM" is a notice from the service and shows no sender:
//   history  "[HH:MM:SS] text\n"         "[HH:MM:SS] sender: text\n"
//   live     "\n[HH:MM:SS] text\n> "     "\n[HH:MM:SS] sender: text\n> "
// A live line ends the console line that holds the prompt already on screen
// and leaves a fresh prompt. The time of day is the Timestamp's own, at the
// offset it carries; sender and text are sanitized (see Sanitize: a line
// feed in either goes on after kContinuationMark), nothing else about them is
// changed.

#include <string>

#include "chat/protocol.h"

namespace chatrpc::client::internal {

using chat::kSystemUserID;

// "[HH:MM:SS] sender: text" or "[HH:MM:SS] text": the line of both forms
// without its line feeds and prompt, as the interactive console prints it.
std::string MessageText(const chat::Message& m);
std::string HistoryLine(const chat::Message& m);
std::string LiveLine(const chat::Message& m);

}  // namespace chatrpc::client::internal
