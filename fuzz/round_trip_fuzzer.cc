// Values built from arbitrary bytes, written by one end and read by the
// other, as the service and the client exchange them: what is read equals
// what was written, for every value, on one stream.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "fuzz/fuzz_check.h"
#include "rpc/records.h"

namespace {

using chat::Message;
using codec::Status;
using codec::Time;
using rpc::Request;
using rpc::Response;

Time AnyTime(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return Time{};
  Time t;
  t.seconds = in.ConsumeIntegral<int64_t>();
  t.nanos = in.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
  if (in.ConsumeBool()) {
    t.zone = Time::Zone::kFixed;
    // Offsets the form can carry: whole minutes within 16 bits, not -1.
    t.fixedOffset = in.ConsumeIntegralInRange<int32_t>(-32768 * 60, 32767 * 60);
    if (t.fixedOffset / 60 == -1) t.fixedOffset = 0;
  }
  return t;
}

bool SameMessage(const Message& a, const Message& b) {
  return a.UserID == b.UserID && a.Content == b.Content &&
         a.Timestamp.seconds == b.Timestamp.seconds &&
         a.Timestamp.nanos == b.Timestamp.nanos &&
         a.Timestamp.OffsetSeconds() == b.Timestamp.OffsetSeconds();
}

void Check(const Status& s) { FUZZ_CHECK(s.ok(), s.text()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  codec::StringSink sink;
  codec::ValueEncoder enc(sink);
  std::vector<Request> requests;
  std::vector<Response> responses;
  std::vector<std::vector<Message>> lists;
  std::vector<bool> bools;
  std::string order;
  while (in.remaining_bytes() > 0 && order.size() < 32) {
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
      case 0:
        requests.push_back(
            {in.ConsumeRandomLengthString(64), in.ConsumeIntegral<uint64_t>()});
        Check(enc.WriteValue(requests.back()));
        order.push_back('q');
        break;
      case 1:
        responses.push_back({in.ConsumeRandomLengthString(64),
                             in.ConsumeIntegral<uint64_t>(),
                             in.ConsumeRandomLengthString(64)});
        Check(enc.WriteValue(responses.back()));
        order.push_back('r');
        break;
      case 2: {
        std::vector<Message> list(in.ConsumeIntegralInRange<int>(0, 8));
        for (Message& m : list) {
          m.UserID = in.ConsumeRandomLengthString(32);
          m.Content = in.ConsumeRandomLengthString(256);
          m.Timestamp = AnyTime(in);
        }
        lists.push_back(std::move(list));
        Check(enc.WriteValue(lists.back()));
        order.push_back('l');
        break;
      }
      default:
        bools.push_back(in.ConsumeBool());
        Check(enc.WriteValue(static_cast<bool>(bools.back())));
        order.push_back('b');
        break;
    }
  }

  codec::StringSource src(sink.data);
  codec::ValueDecoder dec(src);
  std::size_t q = 0, r = 0, l = 0, b = 0;
  for (char kind : order) {
    switch (kind) {
      case 'q': {
        Request got;
        Check(dec.ReadValue(got));
        FUZZ_CHECK(got == requests[q++], "request differs");
        break;
      }
      case 'r': {
        Response got;
        Check(dec.ReadValue(got));
        FUZZ_CHECK(got == responses[r++], "response differs");
        break;
      }
      case 'l': {
        std::vector<Message> got = {Message{"stale", "stale", Time{}}};
        Check(dec.ReadValue(got));
        const std::vector<Message>& want = lists[l++];
        FUZZ_CHECK(got.size() == want.size(), "list length differs");
        for (std::size_t i = 0; i < got.size(); ++i) {
          FUZZ_CHECK(SameMessage(got[i], want[i]), "message differs");
        }
        break;
      }
      default: {
        bool got = !bools[b];
        Check(dec.ReadValue(got));
        FUZZ_CHECK(got == bools[b++], "boolean differs");
        break;
      }
    }
  }
  Status end = dec.SkipValue();
  FUZZ_CHECK(!end.ok() && end.text() == codec::kEOF,
             "bytes after the last value");
  return 0;
}
