/*
 * Builds both forms of a shown message around the text from MessageText, so they differ only in
 * line feeds and prompt.
 */
#include "client/internal/render.h"

#include "client/internal/console.h"
#include "client/internal/text.h"

namespace chatrpc::client::internal {

std::string MessageText(const chat::Message& m) {
  std::string body = "[";
  body += codec::TimeOfDay(m.Timestamp);
  body += "] ";
  if (m.UserID != kSystemUserID) {
    // Sender and content are sanitized apart, before the brackets and separator are joined to
    // them.
    body += Sanitize(m.UserID);
    body += ": ";
  }
  body += Sanitize(m.Content);
  return body;
}

std::string HistoryLine(const chat::Message& m) {
  std::string line = MessageText(m);
  line += '\n';
  return line;
}

std::string LiveLine(const chat::Message& m) {
  std::string line = "\n";
  line += MessageText(m);
  line += '\n';
  line += kPrompt;
  return line;
}

}  // namespace chatrpc::client::internal
