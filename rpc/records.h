#pragma once
// The headers of the call protocol: each call is a Request and one argument
// value, each reply a Response and one value. Field names are the wire names;
// fields are declared in wire order.

#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace chatrpc::rpc {

// Header of each call: the procedure ("ChatServer.Join") and its number.
struct Request {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  bool operator==(const Request&) const = default;
};

// Header of each reply. An empty Error means the call succeeded.
struct Response {
  std::string ServiceMethod;
  uint64_t Seq = 0;
  std::string Error;
  bool operator==(const Response&) const = default;
};

}  // namespace chatrpc::rpc

CHATRPC_RECORD(chatrpc::rpc::Request, ServiceMethod, Seq);
CHATRPC_RECORD(chatrpc::rpc::Response, ServiceMethod, Seq, Error);
