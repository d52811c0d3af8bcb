// stream-dump: prints every value of one direction of a connection, captured
// as raw bytes, from FILE or standard input. The printing is dump::Dump; this
// file reads the command line, opens the input and picks the status.
//
// Exit status: 0 when the input ends between two values (or after --help or
// --version), 1 after a malformed stream or an input that cannot be read (the
// values before the fault are printed first) or once the output cannot be
// written (its reader has gone), 2 for a bad command line.

#include <fcntl.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/errno_text.h"
#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "dump/dump.h"

namespace base = chatrpc::base;
namespace dump = chatrpc::dump;

namespace {

// Nobody reads any more if this fails; there is nothing left to tell.
void WriteAll(int fd, std::string_view text) { (void)base::WriteAll(fd, text); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app(
      "Prints every top-level value of one direction of a connection (raw "
      "bytes\nof the value stream, from FILE or standard input) with its "
      "remote "
      "type\nname, in stream order, read by the stream's own type "
      "descriptions.\n",
      "stream-dump");
  // CHATRPC_PROGRAM_VERSION comes from the build: the project's version, and
  // the commit when built from a checkout. The parser prints it on standard
  // output and the program ends with status 0, as for --help.
  app.set_version_flag("--version", "stream-dump " CHATRPC_PROGRAM_VERSION);
  bool json = false;
  std::string file;
  app.add_flag("--json", json,
               "one JSON document a line: {\"type\": <remote type name>, "
               "\"value\": <value>}");
  app.add_option("FILE", file, "the captured bytes (default: standard input)")
      ->check(CLI::ExistingFile);
  app.footer(std::string(dump::PlainFormHelp()) +
             "\n\nExit status: 0 when the input ends between two values, 1 "
             "after a\nmalformed stream (its values before the fault printed, "
             "then the error\ntext on standard error), 2 for a bad command "
             "line.");
  // The parser reports by throwing; this is the one place that catches it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  base::UniqueFd opened;
  int fd = STDIN_FILENO;
  if (!file.empty()) {
    opened = base::UniqueFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!opened.valid()) {
      WriteAll(STDERR_FILENO, file + ": " + base::ErrnoText(errno) + "\n");
      return 1;
    }
    fd = opened.get();
  }
  // A reader of the output that has gone fails a write instead of ending the
  // program; the rest of the dump has nobody to go to.
  std::signal(SIGPIPE, SIG_IGN);
  dump::BufferedFdInput in(fd);
  return dump::Dump(
      in, json ? dump::Format::kJson : dump::Format::kPlain,
      [](std::string_view text) {
        if (!base::WriteAll(STDOUT_FILENO, text).ok()) std::_Exit(1);
      },
      [](std::string_view text) { WriteAll(STDERR_FILENO, text); });
}
