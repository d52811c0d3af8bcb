#pragma once
// The records of the chat protocol, shared by the call layer, the client and
// the chat service: the call and reply headers and the chat message. Field
// names are the wire names; fields are declared in wire order.

#include <cstdint>
#include <string>

#include "codec/codec.h"

namespace codec {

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

// One chat message. UserID "SYSTEM" marks a notice from the service; the
// service sets Timestamp, a client sends the zero Time.
struct Message {
  std::string UserID;
  std::string Content;
  Time Timestamp;
  bool operator==(const Message&) const = default;
};

}  // namespace codec

CODEC_RECORD(codec::Request);
CODEC_RECORD(codec::Response);
CODEC_RECORD(codec::Message);
