#pragma once
// The headers of the call protocol: each call is a Request and one argument
// value, each reply a Response and one value. Field names are the wire names;
// fields are declared in wire order.

#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace rpc {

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

}  // namespace rpc

CODEC_RECORD(rpc::Request);
CODEC_RECORD(rpc::Response);

inline const codec::LocalType& codec::TypeOf<rpc::Request>::Get() {
  static const LocalType t = MakeRecord<rpc::Request>(
      "Request", {Field("ServiceMethod", &rpc::Request::ServiceMethod),
                  Field("Seq", &rpc::Request::Seq)});
  return t;
}

inline const codec::LocalType& codec::TypeOf<rpc::Response>::Get() {
  static const LocalType t = MakeRecord<rpc::Response>(
      "Response", {Field("ServiceMethod", &rpc::Response::ServiceMethod),
                   Field("Seq", &rpc::Response::Seq),
                   Field("Error", &rpc::Response::Error)});
  return t;
}
