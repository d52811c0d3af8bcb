#pragma once
// The vocabulary of a small key-value store, shared by its service and its
// client: the records that travel and the procedure names. Keys are texts;
// values are byte strings, so anything can be stored.
//
//   "KV.Put"   PutArgs                      -> uint64_t, the store's version
//   "KV.Get"   std::string key              -> GetReply
//   "KV.Scan"  ScanArgs                     -> ScanReply

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"

namespace kv {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kPut = "KV.Put";
inline constexpr std::string_view kGet = "KV.Get";
inline constexpr std::string_view kScan = "KV.Scan";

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

}  // namespace kv

CHATRPC_RECORD(kv::PutArgs, Key, Value);
CHATRPC_RECORD(kv::GetReply, Found, Value);
CHATRPC_RECORD(kv::ScanArgs, Prefix, Limit);
CHATRPC_RECORD(kv::ScanReply, Entries, Version, StoredBytes, Share);
