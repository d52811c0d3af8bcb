#pragma once
// RedisServer: a redis-server of the test's own for the shared chat's tests
// (loopback, a free port, nothing kept on disk, a temporary directory), with
// a one-command client for looking at and changing its keys.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "tests/server/program.h"

namespace chatrpc::server {

// A port nobody listens on as this returns (the kernel's next pick).
inline int FreePort() {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return 0;
  }
  return ntohs(a.sin_port);
}

struct FreeContext {
  void operator()(redisContext* c) const { redisFree(c); }
};
struct FreeReply {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Context = std::unique_ptr<redisContext, FreeContext>;
using Reply = std::unique_ptr<redisReply, FreeReply>;

// redis-server on 127.0.0.1:port with nothing kept on disk; Start again after
// Stop is a fresh, empty Redis on the same port.
class RedisServer {
 public:
  RedisServer() : port_(FreePort()) { Start(); }
  void Start() {
    program_ = std::make_unique<Program>(
        std::vector<std::string>{"--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly",
                                 "no", "--dir", "{dir}"},
        "redis-server");
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Reply r = Command({"PING"}); r && r->type == REDIS_REPLY_STATUS) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "redis-server did not answer: " << program_->Err()
                  << program_->Out();
  }
  void Stop() {
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(), 0);
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // One command on a fresh connection; null when Redis cannot be reached.
  Reply Command(const std::vector<std::string>& args) const {
    const timeval tv{2, 0};
    Context c(redisConnectWithTimeout("127.0.0.1", port_, tv));
    if (!c || c->err) return nullptr;
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return Reply(static_cast<redisReply*>(redisCommandArgv(
        c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
  }

 private:
  const int port_;
  std::unique_ptr<Program> program_;
};

}  // namespace chatrpc::server
