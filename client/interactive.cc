// The interactive console: FrontEnd's loop when a person types at a
// terminal. The main thread owns the terminal: it reads keys, edits the
// input line, and prints above it whatever the session thread hands over
// (live lines, send errors, a lost and a mended connection), drawing the
// input line again below. Nothing here waits for the network, except the
// Leave that ends the program.

#include <poll.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "base/errno_text.h"
#include "base/secret_line.h"
#include "client/front_end.h"
#include "client/internal/console.h"
#include "client/internal/editor.h"
#include "client/internal/keys.h"
#include "client/internal/line_reader.h"
#include "client/internal/session.h"
#include "client/internal/terminal.h"
#include "client/internal/text.h"

namespace chatrpc::client {

using internal::Print;
namespace {

// Shown above the input line when Enter is pressed while the connection is
// being mended; the text stays in the input line.
constexpr std::string_view kNotSent = "not connected; not sent";
// How long the rest of an escape sequence may take to arrive before what
// came is taken as a lone Escape.
constexpr int kEscapeWaitMs = 50;

// One run of the interactive console over a session that has joined. Each
// pass waits for the terminal, a signal or the session, then takes what came
// in the steps below, in their order; every step adds to the bytes of the
// pass, which go to the terminal in one write at its end. A step that ends
// the program returns the exit status. Raw mode is on for the object's
// lifetime and put back on every way out. Main thread only.
class InteractiveLoop {
 public:
  InteractiveLoop(Console console, internal::Session& session)
      : console_(console),
        session_(session),
        raw_(console.in),
        input_(console.in),
        width_(internal::TerminalWidth(console.out)) {}

  int Run();

 private:
  using Exit = std::optional<int>;  // the exit status, or go on
  struct Ready {
    bool paused = false;  // nothing came within kEscapeWaitMs
    bool terminal = false, signals = false, session = false;
  };

  // Waits for any source, or for kEscapeWaitMs while a key is cut short.
  // Fails with the text of a poll that fails.
  base::Result<Ready> Wait();
  // Window size changes redraw, Ctrl-C from another process becomes the
  // interrupt key; any other watched signal ends the process by that signal
  // once the terminal is put back.
  void TakeSignals();
  // The lines the session has to show, above the input line.
  void ShowSessionLines();
  // The keys the terminal sent; the terminal hanging up ends the program
  // quietly, a failed read with the fatal line.
  Exit ReadKeys();
  Exit ApplyKeys();
  // Enter: "quit" leaves; other text goes to the session and into the
  // history, or stays in the input line while the connection is mended.
  Exit Submit();
  void DrawInput();
  void Flush();
  // Ends the program the two ways a person chooses: with Leave and
  // "Goodbye!" (quit, Ctrl-C), or quietly (Ctrl-D on an empty line).
  int Finish(bool leave);
  // Ends the program with the fatal line for an input failure.
  int Fail(std::string_view text);

  const Console console_;
  internal::Session& session_;
  internal::RawMode raw_;
  internal::SignalWatch signals_;
  internal::EditorState editor_;
  internal::KeyDecoder decoder_;
  internal::FdInput input_;
  size_t width_;
  // The pass under way: its bytes, whether the input line is drawn again at
  // its end, and the keys it took.
  std::string out_;
  bool redraw_ = false;
  std::vector<internal::Key> keys_;
};

int InteractiveLoop::Run() {
  DrawInput();
  Flush();
  for (;;) {
    base::Result<Ready> ready = Wait();
    if (!ready.ok()) return Fail(ready.status().text());
    redraw_ = false;
    keys_.clear();
    if (ready->paused) decoder_.Flush(keys_);
    if (ready->signals) TakeSignals();
    if (ready->session) ShowSessionLines();
    if (ready->terminal) {
      if (Exit exit = ReadKeys()) return *exit;
    }
    if (Exit exit = ApplyKeys()) return *exit;
    if (redraw_) DrawInput();
    Flush();
  }
}

base::Result<InteractiveLoop::Ready> InteractiveLoop::Wait() {
  pollfd fds[3] = {{console_.in, POLLIN, 0},
                   {signals_.fd(), POLLIN, 0},
                   {session_.wakeFd(), POLLIN, 0}};
  const int n = ::poll(fds, 3, decoder_.Pending() ? kEscapeWaitMs : -1);
  if (n < 0 && errno != EINTR) {
    return base::Status::Error("poll: " + base::ErrnoText(errno));
  }
  Ready ready;
  ready.paused = n == 0;
  ready.terminal = fds[0].revents != 0;
  ready.signals = fds[1].revents != 0;
  ready.session = fds[2].revents != 0;
  return ready;
}

void InteractiveLoop::TakeSignals() {
  for (int sig : signals_.Take()) {
    if (sig == SIGWINCH) {
      width_ = internal::TerminalWidth(console_.out);
      redraw_ = true;
    } else if (sig == SIGINT) {
      keys_.push_back({internal::KeyKind::kInterrupt});
    } else {
      Print(console_.out, internal::kLeaveLine);
      raw_.Restore();
      internal::SignalWatch::Reraise(sig);
    }
  }
}

void InteractiveLoop::ShowSessionLines() {
  for (const std::string& line : session_.TakeShown()) {
    internal::DrawAbove(out_, line);
  }
  redraw_ = true;
}

InteractiveLoop::Exit InteractiveLoop::ReadKeys() {
  char buf[4096];
  base::Result<size_t> n = input_.Read(buf, sizeof buf);
  if (!n.ok()) {
    out_ += internal::kLeaveLine;
    return Fail(n.status().text());
  }
  if (*n == 0) return Finish(/*leave=*/false);  // the terminal hung up
  decoder_.Feed(std::string_view(buf, *n), keys_);
  return std::nullopt;
}

InteractiveLoop::Exit InteractiveLoop::ApplyKeys() {
  for (const internal::Key& key : keys_) {
    switch (internal::ApplyKey(editor_, key)) {
      case internal::EditResult::kChanged:
        redraw_ = true;
        break;
      case internal::EditResult::kBell:
        out_ += internal::kBell;
        redraw_ = true;
        break;
      case internal::EditResult::kRedraw:
        out_ += internal::kClearScreen;
        redraw_ = true;
        break;
      case internal::EditResult::kEndOfInput:
        return Finish(/*leave=*/false);
      case internal::EditResult::kInterrupt:
        internal::DrawAbove(out_, std::string(internal::kPrompt) +
                                      internal::Sanitize(editor_.text));
        return Finish(/*leave=*/true);
      case internal::EditResult::kSubmit:
        if (Exit exit = Submit()) return exit;
        break;
    }
  }
  return std::nullopt;
}

InteractiveLoop::Exit InteractiveLoop::Submit() {
  const std::string_view text = internal::Trim(editor_.text);
  const std::string shown =
      std::string(internal::kPrompt) + internal::Sanitize(editor_.text);
  if (text == internal::kQuit) {
    internal::DrawAbove(out_, shown);
    return Finish(/*leave=*/true);
  }
  if (text.empty() || session_.Send(std::string(text))) {
    internal::DrawAbove(out_, shown);
    (void)internal::TakeLine(editor_);  // the text went to the session
  } else {
    internal::DrawAbove(out_, kNotSent);
  }
  redraw_ = true;
  return std::nullopt;
}

void InteractiveLoop::DrawInput() {
  const internal::View view = internal::Layout(editor_, width_);
  editor_.scroll = view.scroll;
  out_ += internal::Draw(view);
}

void InteractiveLoop::Flush() {
  Print(console_.out, out_);
  out_.clear();
}

int InteractiveLoop::Finish(bool leave) {
  if (leave) {
    Flush();
    // The terminal is the user's again before the farewell waits on the
    // service (at most kLeaveTimeout), and a second Ctrl-C, SIGTERM or
    // SIGHUP ends the program at once instead of waiting in the pipe.
    raw_.Restore();
    signals_.Release();
    (void)session_.Leave();  // leaving is best effort; quitting goes on
    out_ = internal::kGoodbye;
  } else {
    out_ += internal::kLeaveLine;
  }
  Flush();
  raw_.Restore();
  session_.Stop();
  return 0;
}

int InteractiveLoop::Fail(std::string_view text) {
  if (!out_.empty()) Flush();
  raw_.Restore();
  session_.Stop();
  internal::PrintFatal(console_.err, internal::kInputError, text);
  return 1;
}

}  // namespace

int FrontEnd::RunInteractive(std::string_view serverAddr,
                             std::string_view userID,
                             std::optional<chat::Message> lastShown) {
  internal::Session::Options options;
  options.password = password_;
  base::WipeSecret(password_);  // the session's copy is the one kept
  session_ = std::make_unique<internal::Session>(
      std::string(serverAddr), std::string(userID), std::move(chat_),
      std::move(lastShown), std::move(options));
  // The program ends without joining this thread (main.cc): after Stop it
  // can only finish a call that fails, and nothing it does then matters.
  sessionThread_ = std::jthread([s = session_.get()] { s->Run(); });
  return InteractiveLoop(console_, *session_).Run();
}

}  // namespace chatrpc::client
