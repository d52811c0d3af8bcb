/*
 * Opens a hiredis connection, authenticates it when a password is given, and sends commands over
 * it in batches; a single command is a batch of one. Two kinds of failure stay apart: a broken
 * connection is a failed Result, while an error sent by Redis is an ordinary reply the caller has
 * to look for.
 */
#include "server/redis_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <charconv>
#include <utility>

#include "net/net.h"

namespace chatrpc::server {

namespace {

timeval Timeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  // The microsecond part must stay below one second: 1500 ms is split into 1 s and 500000 us.
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

Result<std::unique_ptr<RedisConnection>> RedisConnection::Dial(
    const std::string& address, std::chrono::milliseconds ioTimeout,
    const std::string& user, const std::string& password) {
  Result<net::HostPort> split = net::SplitHostPort(address);
  int port = 0;
  if (split.ok()) {
    const std::string& p = split->port;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // A port with a tail, such as "6379x", becomes 0 and is refused by the range check below.
    if (ec != std::errc() || end != p.data() + p.size()) port = 0;
  }
  if (!split.ok() || port <= 0 || port > 65535) {
    return Status::Error("want host:port");
  }
  const std::string host = split->host.empty() ? "127.0.0.1" : split->host;
  const timeval tv = Timeval(ioTimeout);
  Context ctx(redisConnectWithTimeout(host.c_str(), port, tv));
  if (!ctx) return Status::Error("out of memory");
  if (ctx->err) return Status::Error(ctx->errstr);
  if (redisSetTimeout(ctx.get(), tv) != REDIS_OK) {
    return Status::Error(ctx->errstr);
  }
  std::unique_ptr<RedisConnection> c(new RedisConnection(std::move(ctx)));
  if (!password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!user.empty()) auth.push_back(user);
    auth.push_back(password);
    Result<RedisReply> r = c->Run(std::move(auth));
    if (!r.ok()) return r.status();
    // A refused AUTH arrives as a reply, so r.ok() alone would hand out an unauthenticated
    // connection. The text is copied because r frees the reply.
    if (IsError(r->get())) return Status::Error(std::string(Str(r->get())));
  }
  return c;
}

RedisConnection::~RedisConnection() = default;

Result<std::vector<RedisReply>> RedisConnection::RunAll(
    const std::vector<std::vector<std::string>>& commands) {
  for (const std::vector<std::string>& args : commands) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    // hiredis copies the arguments into its output buffer, so argv and lens may go after each
    // pass. The explicit lengths let an argument hold spaces or zero bytes.
    if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(argv.size()),
                               argv.data(), lens.data()) != REDIS_OK) {
      return Broken();
    }
  }
  std::vector<RedisReply> replies;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    void* r = nullptr;
    // The first call sends what was buffered. After a failure here, replies still due could be
    // taken for those of later commands, so the connection must not be used again.
    if (redisGetReply(ctx_.get(), &r) != REDIS_OK || r == nullptr) {
      return Broken();
    }
    replies.emplace_back(static_cast<redisReply*>(r));
  }
  return replies;
}

Result<RedisReply> RedisConnection::Run(std::vector<std::string> args) {
  Result<std::vector<RedisReply>> r = RunAll({std::move(args)});
  if (!r.ok()) return r.status();
  return std::move(r->front());
}

bool RedisConnection::Closed() const {
  // Between commands nothing may arrive: anything readable is the end of
  // the connection or bytes that would be taken for the next reply.
  pollfd p{ctx_->fd, POLLIN, 0};
  // The zero timeout makes poll return at once. A hang-up counts as closed, and so does a failure
  // of poll itself, which returns -1.
  return ::poll(&p, 1, 0) != 0;
}

Status RedisConnection::Broken() const {
  return Status::Error(ctx_->err ? ctx_->errstr : "connection lost");
}

}  // namespace chatrpc::server
