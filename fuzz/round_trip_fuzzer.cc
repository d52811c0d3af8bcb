// Values built from arbitrary bytes, written by one end and read by the
// other, as the service and the client exchange them: what is read equals
// what was written, for every value, on one stream.

#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/kinds.h"
#include "rpc/records.h"

namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;
namespace rpc = chatrpc::rpc;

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
    // Division truncates toward zero, so each offset from -119 to -60 gives -1 and is replaced:
    // -90 becomes 0, while -59 and -120 stay. The writer may refuse such an offset, which Check
    // would turn into an abort.
    if (t.fixedOffset / 60 == -1) t.fixedOffset = 0;
  }
  return t;
}

// The zone field itself is not compared: two times with equal seconds, nanos and offset match
// however each holds its zone.
bool SameMessage(const Message& a, const Message& b) {
  return a.UserID == b.UserID && a.Content == b.Content &&
         a.Timestamp.seconds == b.Timestamp.seconds &&
         a.Timestamp.nanos == b.Timestamp.nanos &&
         a.Timestamp.OffsetSeconds() == b.Timestamp.OffsetSeconds();
}

void Check(const Status& s) { FUZZ_CHECK(s.ok(), s.text()); }

// Floats compare by their bits: a NaN travels as itself.
bool SameBits(double a, double b) {
  return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
}

fuzz::Kinds AnyKinds(FuzzedDataProvider& in) {
  fuzz::Kinds k;
  // Draws may repeat a key, and the later figure then replaces the earlier, so M can hold fewer
  // entries than n counted.
  for (int n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) {
    k.M[in.ConsumeRandomLengthString(8)] =
        std::bit_cast<double>(in.ConsumeIntegral<uint64_t>());
  }
  k.B = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<int>(0, 16));
  k.F = std::bit_cast<float>(in.ConsumeIntegral<uint32_t>());
  k.A = {in.ConsumeIntegral<int16_t>(), in.ConsumeIntegral<int16_t>()};
  if (in.ConsumeBool()) k.O = in.ConsumeIntegral<int32_t>();
  // ConsumeFloatingPoint gives finite numbers, which SameKinds needs here: it compares C with ==,
  // and a NaN part would never match. M and F take raw bits and can hold NaN.
  k.C = {in.ConsumeFloatingPoint<double>(), in.ConsumeFloatingPoint<double>()};
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    k.U[in.ConsumeIntegral<uint64_t>()] = in.ConsumeRandomLengthString(8);
  }
  if (in.ConsumeBool()) k.D = codec::Any(in.ConsumeIntegral<int64_t>());
  return k;
}

// What a reader sees of k: a float or an optional holding zero is left out
// (so -0 reads as 0 and a present zero as absent); everything else as is.
bool SameKinds(const fuzz::Kinds& got, const fuzz::Kinds& want) {
  // value_or(0) makes an absent O equal to a present 0. For F, == accepts -0 read back as 0, and
  // SameBits accepts a NaN, which == rejects.
  bool same = got.M.size() == want.M.size() && got.B == want.B &&
              got.A == want.A && got.C == want.C && got.U == want.U &&
              got.O.value_or(0) == want.O.value_or(0) &&
              (got.F == want.F || SameBits(got.F, want.F));
  // With the sizes already equal, finding each wanted key in got proves that the key sets match. A
  // zero in the map gets no leeway: -0 must come back as -0.
  for (const auto& [key, figure] : want.M) {
    const auto it = got.M.find(key);
    same = same && it != got.M.end() && SameBits(it->second, figure);
  }
  // Get yields null when D holds no int64_t. The null comparison comes first, so *wantD is read
  // only when both pointers are set.
  const int64_t* d = got.D.Get<int64_t>();
  const int64_t* wantD = want.D.Get<int64_t>();
  return same && (d == nullptr) == (wantD == nullptr) &&
         (d == nullptr || *d == *wantD);
}

}  // namespace

// Works in two passes: values are drawn and written through one encoder, with a copy of each kept,
// then read back through one decoder and compared. Sharing the coders puts any state carried
// between values under test.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  codec::StringSink sink;
  codec::ValueEncoder enc(sink);
  std::vector<Request> requests;
  std::vector<Response> responses;
  std::vector<std::vector<Message>> lists;
  std::vector<bool> bools;
  std::vector<fuzz::Kinds> kinds;
  // One letter per value written. The copies sit in one vector per type, so this alone records how
  // the types were interleaved.
  std::string order;
  static const bool registered = fuzz::RegisterKinds();
  FUZZ_CHECK(registered, "registering the dynamically typed kinds");
  while (in.remaining_bytes() > 0 && order.size() < 32) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 4:
        kinds.push_back(AnyKinds(in));
        Check(enc.WriteValue(kinds.back()));
        order.push_back('k');
        break;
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
  // One cursor per vector: the order "qbq" reads requests[0], bools[0], requests[1]. FUZZ_CHECK
  // evaluates its condition once, so an increment inside it advances by exactly one.
  std::size_t q = 0, r = 0, l = 0, b = 0, k = 0;
  for (char kind : order) {
    switch (kind) {
      case 'k': {
        fuzz::Kinds got;
        Check(dec.ReadValue(got));
        FUZZ_CHECK(SameKinds(got, kinds[k++]), "kinds differ");
        break;
      }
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
        // Starts with an entry that was not sent, so a read that appends or leaves the list alone
        // fails; an empty list must clear it.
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
        // Starts as the opposite of the expected value, so a read that stores nothing is caught
        // for false as well as true.
        bool got = !bools[b];
        Check(dec.ReadValue(got));
        FUZZ_CHECK(got == bools[b++], "boolean differs");
        break;
      }
    }
  }
  // The values are used up, so one more read must fail with exactly the end-of-stream text;
  // success or another error means that reader and writer disagree on the stream's length.
  Status end = dec.SkipValue();
  FUZZ_CHECK(!end.ok() && end.text() == codec::kEOF,
             "bytes after the last value");
  return 0;
}
