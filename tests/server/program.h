#pragma once
// A child process for the server's program tests: chat-server or
// redis-server, with its standard output and error in files of a directory
// of its own. Every wait is bounded.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace server {

inline constexpr auto kWait = std::chrono::seconds(10);

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One run of a program (chat-server unless binary says otherwise) with its
// standard output and error in files of a directory of its own; "{dir}" in an
// argument stands for that directory. Every wait is bounded; a run that does
// not end is killed and reported.
class Program {
 public:
  explicit Program(std::vector<std::string> args,
                   std::string binary = CHAT_SERVER_BIN) {
    char dir[] = "/tmp/chat-server-test-XXXXXX";
    dir_ = ::mkdtemp(dir);
    out_ = dir_ + "/stdout";
    err_ = dir_ + "/stderr";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::string& a : args) {
      if (std::size_t at = a.find("{dir}"); at != std::string::npos) {
        a.replace(at, 5, dir_);
      }
    }
    args.insert(args.begin(), binary);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, binary.c_str(), &actions, nullptr, argv.data(),
                       environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::string rm = "rm -rf " + dir_;
    (void)std::system(rm.c_str());
  }

  bool started() const { return pid_ > 0; }
  // The file that "--port-file {dir}/port" names.
  std::string PortFile() const { return dir_ + "/port"; }
  void Signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or none when the program had not ended within kWait
  // (it is then killed).
  std::optional<int> Wait() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  // The address from --port-file, once it is there (at most kWait).
  std::string Address() {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = ReadFile(PortFile());
      if (!text.empty() && text.back() == '\n') {
        text.pop_back();
        return text;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string dir_, out_, err_;
  pid_t pid_ = -1;
};

}  // namespace server
