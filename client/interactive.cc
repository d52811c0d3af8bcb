// The interactive console: FrontEnd's loop when a person types at a
// terminal. The main thread owns the terminal: it reads keys, edits the
// input line, and prints above it whatever the session thread hands over
// (live lines, send errors, a lost and a mended connection), drawing the
// input line again below. Nothing here waits for the network, except the
// Leave that ends the program.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "client/chat_client.h"
#include "client/internal/console.h"
#include "client/internal/editor.h"
#include "client/internal/keys.h"
#include "client/internal/line_reader.h"
#include "client/internal/session.h"
#include "client/internal/terminal.h"
#include "client/internal/text.h"
#include "net/net.h"

namespace chatrpc::client {

using internal::Print;
namespace {

// Shown above the input line when Enter is pressed while the connection is
// being mended; the text stays in the input line.
constexpr std::string_view kNotSent = "not connected; not sent";
// How long the rest of an escape sequence may take to arrive before what
// came is taken as a lone Escape.
constexpr int kEscapeWaitMs = 50;

// Erases the input line and prints text in its place, line feeds as CR LF so
// that every line starts at the left edge whatever the output settings.
void Above(std::string& out, std::string_view text) {
  out += "\r\x1b[K";
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  out += "\r\n";
}

}  // namespace

int FrontEnd::RunInteractive(std::string_view serverAddr,
                             std::string_view userID,
                             std::optional<chat::Message> lastShown) {
  session_ = std::make_unique<internal::Session>(
      std::string(serverAddr), std::string(userID), std::move(chat_),
      std::move(lastShown), internal::Session::Options{});
  // The program ends without joining this thread (main.cc): after Stop it
  // can only finish a call that fails, and nothing it does then matters.
  sessionThread_ = std::jthread([s = session_.get()] { s->Run(); });

  internal::RawMode raw(console_.in);
  internal::SignalWatch signals;
  internal::EditorState editor;
  internal::KeyDecoder decoder;
  size_t width = internal::TerminalWidth(console_.out);
  auto drawInput = [&](std::string& out) {
    const internal::View view = internal::Layout(editor, width);
    editor.scroll = view.scroll;
    out += internal::Draw(view);
  };
  // Ends the program the two ways a person chooses: with Leave and
  // "Goodbye!" (quit, Ctrl-C), or quietly (Ctrl-D on an empty line).
  auto finish = [&](std::string out, bool leave) {
    if (leave) {
      Print(console_.out, out);
      (void)session_->Leave();  // leaving is best effort; quitting goes on
      out = internal::kGoodbye;
    } else {
      out += "\r\n";
    }
    Print(console_.out, out);
    raw.Restore();
    session_->Stop();
    return 0;
  };

  std::string out;
  drawInput(out);
  Print(console_.out, out);
  internal::FdInput input(console_.in);
  char buf[4096];
  for (;;) {
    pollfd fds[3] = {{console_.in, POLLIN, 0},
                     {signals.fd(), POLLIN, 0},
                     {session_->wakeFd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, decoder.Pending() ? kEscapeWaitMs : -1);
    if (ready < 0 && errno != EINTR) {
      raw.Restore();
      session_->Stop();
      internal::PrintFatal(console_.err, internal::kInputError,
                           std::string("poll: ") + net::ErrnoText(errno));
      return 1;
    }
    out.clear();
    bool redraw = false;
    std::vector<internal::Key> keys;
    if (ready == 0) decoder.Flush(keys);
    for (int sig : fds[1].revents != 0 ? signals.Take() : std::vector<int>{}) {
      if (sig == SIGWINCH) {
        width = internal::TerminalWidth(console_.out);
        redraw = true;
      } else if (sig == SIGINT) {
        keys.push_back({internal::KeyKind::kInterrupt});
      } else {
        Print(console_.out, "\r\n");
        raw.Restore();
        internal::SignalWatch::Reraise(sig);
      }
    }
    if (fds[2].revents != 0) {
      for (const std::string& line : session_->TakeShown()) Above(out, line);
      redraw = true;
    }
    if (fds[0].revents != 0) {
      Result<size_t> n = input.Read(buf, sizeof buf);
      if (!n.ok()) {
        Print(console_.out, out + "\r\n");
        raw.Restore();
        session_->Stop();
        internal::PrintFatal(console_.err, internal::kInputError,
                             n.status().text());
        return 1;
      }
      if (*n == 0) return finish(out, /*leave=*/false);  // the terminal hung up
      decoder.Feed(std::string_view(buf, *n), keys);
    }
    for (const internal::Key& key : keys) {
      switch (internal::ApplyKey(editor, key)) {
        case internal::EditResult::kChanged:
          redraw = true;
          break;
        case internal::EditResult::kBell:
          out += '\a';
          redraw = true;
          break;
        case internal::EditResult::kRedraw:
          out += "\x1b[H\x1b[2J";
          redraw = true;
          break;
        case internal::EditResult::kEndOfInput:
          return finish(out, /*leave=*/false);
        case internal::EditResult::kInterrupt:
          Above(out, std::string(internal::kPrompt) +
                         internal::Sanitize(editor.text));
          return finish(out, /*leave=*/true);
        case internal::EditResult::kSubmit: {
          const std::string_view text = internal::Trim(editor.text);
          const std::string shown =
              std::string(internal::kPrompt) + internal::Sanitize(editor.text);
          if (text == internal::kQuit) {
            Above(out, shown);
            return finish(out, /*leave=*/true);
          }
          if (text.empty() || session_->Send(std::string(text))) {
            Above(out, shown);
            (void)internal::TakeLine(editor);  // the text went to the session
          } else {
            Above(out, kNotSent);
          }
          redraw = true;
          break;
        }
      }
    }
    if (redraw) drawInput(out);
    Print(console_.out, out);
  }
}

}  // namespace chatrpc::client
