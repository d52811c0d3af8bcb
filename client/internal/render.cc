#include "client/internal/render.h"

#include "client/internal/console.h"
#include "client/internal/text.h"

namespace client::internal {
namespace {

// "[HH:MM:SS] " followed by "sender: text", or by "text" for a notice.
std::string Body(const chat::Message& m) {
  std::string body = "[";
  body += codec::TimeOfDay(m.Timestamp);
  body += "] ";
  if (m.UserID != kSystemUserID) {
    body += Sanitize(m.UserID);
    body += ": ";
  }
  body += Sanitize(m.Content);
  return body;
}

}  // namespace

std::string HistoryLine(const chat::Message& m) {
  std::string line = Body(m);
  line += '\n';
  return line;
}

std::string LiveLine(const chat::Message& m) {
  std::string line = "\n";
  line += Body(m);
  line += '\n';
  line += kPrompt;
  return line;
}

}  // namespace client::internal
