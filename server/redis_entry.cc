/*
 * Turns a chat entry into the arguments of an XADD and reads one back from the field array of a
 * reply. The timestamp crosses as four decimal numbers, written in AppendEntryCommand and taken
 * apart in ReadStamp, so a change to one needs the same in the other. Decoding copies the text, so
 * the entry may outlive the reply.
 */
#include "server/redis_entry.h"

#include <charconv>

#include "server/stored_zone.h"

namespace chatrpc::server {

namespace {

template <class T>
bool Whole(std::string_view text, T* out) {
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), *out);
  // An empty part or a number with a tail is refused: "5x" fails although *out is then already 5.
  return ec == std::errc() && end == text.data() + text.size();
}

// "<seconds> <nanos> <zone> <offset>", exactly four numbers.
bool ReadStamp(std::string_view value, codec::Time* t) {
  std::string_view parts[4];
  std::size_t count = 0, from = 0;
  while (true) {
    // Keeps parts from being overrun: "1 2 0 0 9" stops here before the 9 is stored.
    if (count == 4) return false;  // a fifth part
    const std::size_t sp = value.find(' ', from);
    // For the last part sp is npos; the huge length that results is cut by substr to what is left.
    parts[count++] = value.substr(from, sp - from);
    if (sp == std::string_view::npos) break;
    from = sp + 1;
  }
  int64_t zone = 0;
  if (count != 4 || !Whole(parts[0], &t->seconds) ||
      !Whole(parts[1], &t->nanos) || !Whole(parts[2], &zone) ||
      !Whole(parts[3], &t->fixedOffset) || t->nanos < 0 ||
      t->nanos > 999'999'999) {
    return false;
  }
  std::optional<codec::Time::Zone> z = ZoneFromStored(zone);
  if (!z) return false;
  t->zone = *z;
  return true;
}

}  // namespace

std::vector<std::string> AppendEntryCommand(std::string_view logKey,
                                            std::size_t keep,
                                            const SharedEntry& e) {
  const codec::Time& t = e.message.Timestamp;
  // With "~" Redis may hold somewhat more than keep entries, and "*" lets it choose the entry's
  // ID. An empty x is still written.
  return {"XADD",
          std::string(logKey),
          "MAXLEN",
          "~",
          std::to_string(keep),
          "*",
          "u",
          e.message.UserID,
          "c",
          e.message.Content,
          "t",
          std::to_string(t.seconds) + " " + std::to_string(t.nanos) + " " +
              std::to_string(StoredZoneNumber(t.zone)) + " " +
              std::to_string(t.fixedOffset),
          "i",
          e.instance,
          "x",
          e.except};
}

Result<SharedEntry> DecodeEntry(const redisReply* fields) {
  const Status foreign = Status::Error(std::string(kForeignEntry));
  // Names and values alternate, so an odd count cannot be an entry; the loop below relies on this
  // when it reads element i + 1.
  if (fields->type != REDIS_REPLY_ARRAY || fields->elements % 2 != 0) {
    return foreign;
  }
  SharedEntry e;
  bool haveU = false, haveC = false, haveT = false, haveI = false;
  for (std::size_t i = 0; i < fields->elements; i += 2) {
    const redisReply* k = fields->element[i];
    const redisReply* v = fields->element[i + 1];
    if (!IsText(k) || !IsText(v)) return foreign;
    const std::string_view name = Str(k), value = Str(v);
    if (name == "u") {
      e.message.UserID = value;
      haveU = true;
    } else if (name == "c") {
      e.message.Content = value;
      haveC = true;
    } else if (name == "i") {
      e.instance = value;
      haveI = true;
    } else if (name == "x") {
      e.except = value;
    } else if (name == "t") {
      if (!ReadStamp(value, &e.message.Timestamp)) return foreign;
      haveT = true;
    }
  }
  // x is not demanded: without it, except stays empty. The flags record presence, not content, so
  // an empty c is accepted.
  if (!haveU || !haveC || !haveT || !haveI) return foreign;
  return e;
}

}  // namespace chatrpc::server
