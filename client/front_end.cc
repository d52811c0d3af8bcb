#include "client/front_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/errno_text.h"
#include "base/secret_line.h"
#include "base/unique_fd.h"
#include "client/internal/console.h"
#include "client/internal/line_reader.h"
#include "client/internal/render.h"
#include "client/internal/session.h"
#include "client/internal/text.h"

namespace chatrpc::client {

using internal::Print;

FrontEnd::FrontEnd(Console console) : console_(console) {}
FrontEnd::~FrontEnd() { base::WipeSecret(password_); }

int FrontEnd::Run(std::span<const std::string_view> args) {
  if (args.empty()) {
    Print(console_.out, internal::kUsage);
    return 1;
  }
  const std::string_view userID = args[0];
  const std::string_view serverAddr =
      args.size() > 1 ? args[1] : internal::kDefaultServerAddr;
  auto fatal = [this](std::string_view label, const Status& s) {
    internal::PrintFatal(console_.err, label, s.text());
    return 1;
  };

  Result<std::unique_ptr<ChatClient>> chat = NewChatClient(serverAddr, userID);
  if (!chat.ok()) return fatal(internal::kConnectionError, chat.status());
  chat_ = std::move(chat).value();

  // From here on every way out but a fatal line ends with exactly one Close.
  // A failed join leaves the connection for the end of the process to drop.
  Result<std::vector<chat::Message>> history = chat_->Join();
  if (!history.ok() &&
      history.status().text() == chat::kAuthenticationRequired) {
    Result<std::string> password = Password(userID);
    if (!password.ok()) return fatal(internal::kJoinError, password.status());
    password_ = std::move(password).value();
    history = chat_->JoinWithPassword(password_);
  }
  if (!history.ok()) return fatal(internal::kJoinError, history.status());

  std::string banner = internal::ConnectedLine(userID);
  banner += internal::kHistoryHeader;
  Print(console_.out, banner);
  for (const chat::Message& m : *history) {
    Print(console_.out, internal::HistoryLine(m));
  }
  Print(console_.out, std::string(internal::kHistoryFooter) +
                          std::string(internal::kInstructions));

  if (Interactive()) {
    std::optional<chat::Message> lastShown;
    if (!history->empty()) lastShown = history->back();
    return RunInteractive(serverAddr, userID, std::move(lastShown));
  }
  return RunPlain();
}

Result<std::string> FrontEnd::Password(std::string_view userID) const {
  const char* file = std::getenv("CHAT_PASSWORD_FILE");
  if (file != nullptr && *file != '\0') {
    base::UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      return Status::Error(std::string("CHAT_PASSWORD_FILE ")
                               .append(file)
                               .append(": ")
                               .append(base::ErrnoText(errno)));
    }
    Result<std::string> line = base::ReadSecretLine(fd.get(), -1, "");
    if (!line.ok()) {
      return line.status().Prefixed(
          std::string("CHAT_PASSWORD_FILE ").append(file).append(": "));
    }
    return line;
  }
  if (::isatty(console_.in) != 1) {
    return Status::Error(std::string(chat::kAuthenticationRequired));
  }
  std::string prompt = "Password for ";
  prompt.append(internal::Sanitize(userID)).append(": ");
  return base::ReadSecretLine(console_.in, console_.out, prompt);
}

bool FrontEnd::Interactive() const {
  const char* plain = std::getenv("CHAT_PLAIN");
  const char* term = std::getenv("TERM");
  return ::isatty(console_.in) == 1 && ::isatty(console_.out) == 1 &&
         (term == nullptr || std::string_view(term) != "dumb") &&
         (plain == nullptr || *plain == '\0');
}

int FrontEnd::RunPlain() {
  // The program ends without joining this thread (main.cc): after Close the
  // poller can only finish a poll that fails and see the stop signal, and
  // nothing it does then matters to the exit.
  poller_ = std::jthread(
      [chat = chat_.get(), out = console_.out] { chat->receiveMessages(out); });
  Print(console_.out, internal::kPrompt);

  internal::FdInput input(console_.in);
  internal::LineReader reader(input);
  for (;;) {
    Result<std::optional<std::string>> line = reader.Next();
    if (!line.ok()) {
      // Unlike the end of input, a line that cannot be read is a failure:
      // the user learns that it was not sent and the status says so.
      chat_->Close();
      internal::PrintFatal(console_.err, internal::kInputError,
                           line.status().text());
      return 1;
    }
    if (!line->has_value()) {
      chat_->Close();
      return 0;
    }
    const std::string_view text = internal::Trim(**line);
    if (text == internal::kQuit) {
      (void)chat_->Leave();  // leaving is best effort; quitting goes on
      Print(console_.out, internal::kGoodbye);
      chat_->Close();
      return 0;
    }
    if (!text.empty()) {
      if (Status s = chat_->SendMessage(text); !s.ok()) {
        Print(console_.out, std::string(internal::kSendError) +
                                internal::Sanitize(s.text()) + "\n");
      }
    }
    Print(console_.out, internal::kPrompt);
  }
}

}  // namespace chatrpc::client
