#pragma once
// The vocabulary of a small key-value store, shared by its service and its
// client: the records that travel and the procedures, each declared once with
// its argument and reply types, so the service's handlers and the client's
// calls agree on them at compile time. Keys are texts; values are byte
// strings, so anything can be stored.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "rpc/procedure.h"

namespace kv {

using Bytes = std::vector<uint8_t>;

struct PutArgs {
  std::string Key;
  Bytes Value;
};

struct GetReply {
  bool Found = false;
  Bytes Value;
};

struct ScanArgs {
  std::string Prefix;
  uint32_t Limit = 0;  // 0: no limit
};

struct ScanReply {
  std::map<std::string, Bytes> Entries;
  uint64_t Version = 0;
  // Bytes held by the whole store, and how much of it the scan returned.
  uint64_t StoredBytes = 0;
  double Share = 0;
};

// Stores a value under a key; replies with the store's version after it.
inline constexpr chatrpc::rpc::Procedure<PutArgs, uint64_t> kPut{"KV.Put"};
// The value under a key (argument), if any.
inline constexpr chatrpc::rpc::Procedure<std::string, GetReply> kGet{"KV.Get"};
// The entries whose keys start with a prefix, in key order.
inline constexpr chatrpc::rpc::Procedure<ScanArgs, ScanReply> kScan{"KV.Scan"};

}  // namespace kv

CHATRPC_RECORD(kv::PutArgs, Key, Value);
CHATRPC_RECORD(kv::GetReply, Found, Value);
CHATRPC_RECORD(kv::ScanArgs, Prefix, Limit);
CHATRPC_RECORD(kv::ScanReply, Entries, Version, StoredBytes, Share);
