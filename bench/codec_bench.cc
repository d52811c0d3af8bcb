// Encoding and decoding a list of chat messages (and a list of readings with
// maps and floats: the *Map cases, below), side by side with
// msgpack-cxx (the serialization library a user would most likely pick
// instead) and with a floor that only walks length-prefixed strings into the
// same Message values, the least work any decoder producing std::strings must
// do.
//
// Arguments: the number of messages (1,000 or 100,000) and the content size
// class (0: 20-60 bytes, 1: 200-2,000 bytes). Data is made from a fixed seed;
// every timestamp is non-zero. Bytes processed count the payload (both texts
// plus 12 bytes of timestamp per message), the same figure for every format,
// so MB/s compare like messages/s. "allocs/msg" counts heap blocks claimed
// per message while the benchmark runs.
//
// Steady state, as on a connection: the encoder and the decoder live across
// iterations, so type descriptions go out and matching plans are built once;
// each iteration writes or reads the one list value. Each decode fills a new
// list, as each call's reply holder is new, so every format pays for the
// same strings.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <msgpack.hpp>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "chat/protocol.h"
#include "codec/codec.h"

namespace chat = chatrpc::chat;
namespace codec = chatrpc::codec;

// The replacement operator delete frees what the replacement operator new
// took from malloc; GCC, seeing both inlined, cannot tell they belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

thread_local std::size_t allocations = 0;

}  // namespace

void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// A sensor reading: floats and a map of named figures.
namespace bench {
struct Reading {
  std::string Sensor;
  double Value = 0;
  float Scale = 0;
  std::map<std::string, double> Tags;
  bool operator==(const Reading&) const = default;
};
}  // namespace bench
CHATRPC_RECORD(bench::Reading, Sensor, Value, Scale, Tags);

// msgpack-cxx form of a Message: [UserID, Content, [seconds, nanos]]; of a
// Reading: [Sensor, Value, Scale, {tag: figure, ...}].
namespace msgpack {
MSGPACK_API_VERSION_NAMESPACE(MSGPACK_DEFAULT_API_NS) {
  namespace adaptor {
  template <>
  struct pack<chat::Message> {
    template <class Stream>
    packer<Stream>& operator()(packer<Stream>& o,
                               const chat::Message& m) const {
      o.pack_array(3);
      o.pack(m.UserID);
      o.pack(m.Content);
      o.pack_array(2);
      o.pack(m.Timestamp.seconds);
      o.pack(m.Timestamp.nanos);
      return o;
    }
  };
  template <>
  struct convert<chat::Message> {
    const msgpack::object& operator()(const msgpack::object& o,
                                      chat::Message& m) const {
      if (o.type != type::ARRAY || o.via.array.size != 3) throw type_error();
      const msgpack::object* f = o.via.array.ptr;
      f[0].convert(m.UserID);
      f[1].convert(m.Content);
      if (f[2].type != type::ARRAY || f[2].via.array.size != 2) {
        throw type_error();
      }
      m.Timestamp = codec::Time::Utc(f[2].via.array.ptr[0].as<int64_t>(),
                                     f[2].via.array.ptr[1].as<int32_t>());
      return o;
    }
  };
  template <>
  struct pack<bench::Reading> {
    template <class Stream>
    packer<Stream>& operator()(packer<Stream>& o,
                               const bench::Reading& r) const {
      o.pack_array(4);
      o.pack(r.Sensor);
      o.pack(r.Value);
      o.pack(r.Scale);
      o.pack(r.Tags);
      return o;
    }
  };
  template <>
  struct convert<bench::Reading> {
    const msgpack::object& operator()(const msgpack::object& o,
                                      bench::Reading& r) const {
      if (o.type != type::ARRAY || o.via.array.size != 4) throw type_error();
      const msgpack::object* f = o.via.array.ptr;
      f[0].convert(r.Sensor);
      f[1].convert(r.Value);
      f[2].convert(r.Scale);
      f[3].convert(r.Tags);
      return o;
    }
  };
  }  // namespace adaptor
}  // MSGPACK_API_VERSION_NAMESPACE
}  // namespace msgpack

namespace {

using chat::Message;
using codec::Time;

// 2025-01-15 09:30:00 UTC.
constexpr int64_t kJan15 = 63'872'530'200;

struct Data {
  std::vector<Message> messages;
  int64_t payload = 0;  // bytes of texts and timestamps
};

const Data& MakeData(int n, bool large) {
  static std::map<std::pair<int, bool>, Data> made;
  Data& d = made[{n, large}];
  if (!d.messages.empty()) return d;
  std::mt19937_64 rng(20250115);
  auto size = [&](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(rng);
  };
  auto text = [&](int len) {
    std::string s(static_cast<std::size_t>(len), ' ');
    for (char& c : s) c = static_cast<char>(' ' + rng() % 95);
    return s;
  };
  d.messages.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    Message m;
    m.UserID = "user" + std::to_string(rng() % 1000);
    m.Content = large ? text(size(200, 2000)) : text(size(20, 60));
    m.Timestamp =
        Time::Utc(kJan15 + i, static_cast<int32_t>(rng() % 1'000'000'000));
    d.payload += static_cast<int64_t>(m.UserID.size() + m.Content.size() + 12);
    d.messages.push_back(std::move(m));
  }
  return d;
}

void Report(benchmark::State& state, const Data& d, std::size_t allocs) {
  const int64_t n = static_cast<int64_t>(d.messages.size());
  state.SetBytesProcessed(state.iterations() * d.payload);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs/msg"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * n);
}

// ---------------------------------------------------------------------------
// This codec.

// Where encoded messages leave, like a socket: it sees each message's bytes
// in the encoder's own buffer and keeps none of them, as msgpack-cxx's
// buffer is where its bytes end.
class CountingSink : public codec::ByteSink {
 public:
  codec::Status Write(std::string_view bytes) override {
    benchmark::DoNotOptimize(bytes.data());
    written += bytes.size();
    return {};
  }
  std::size_t written = 0;
};

// Replays bytes from memory; Rewind starts them over without copying.
class ReplaySource : public codec::ByteSource {
 public:
  explicit ReplaySource(std::string_view bytes) : bytes_(bytes) {}
  codec::Status Read(char* dst, std::size_t size, std::size_t* got) override {
    *got = std::min(size, bytes_.size() - pos_);
    std::memcpy(dst, bytes_.data() + pos_, *got);
    pos_ += *got;
    return {};
  }
  bool Cheap() const override { return true; }
  bool Lend(std::size_t n, std::string_view* out) override {
    if (n > bytes_.size() - pos_) return false;
    *out = bytes_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  void Rewind(std::string_view bytes) {
    bytes_ = bytes;
    pos_ = 0;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

// Each runner times one format on a list of values and returns the heap
// blocks claimed while timing.

template <class V>
std::size_t CodecEncode(benchmark::State& state, const std::vector<V>& values) {
  CountingSink sink;
  codec::ValueEncoder enc(sink);
  if (!enc.WriteValue(values).ok()) state.SkipWithError("write failed");
  const std::size_t before = allocations;
  for (auto _ : state) {
    if (!enc.WriteValue(values).ok()) state.SkipWithError("write failed");
  }
  return allocations - before;
}

template <class V>
std::size_t CodecDecode(benchmark::State& state, const std::vector<V>& values) {
  codec::StringSink sink;
  codec::ValueEncoder enc(sink);
  (void)enc.WriteValue(values);  // descriptions and the first value
  const std::size_t firstEnd = sink.data.size();
  (void)enc.WriteValue(values);  // the value alone
  const std::string_view value = std::string_view(sink.data).substr(firstEnd);
  ReplaySource src(std::string_view(sink.data).substr(0, firstEnd));
  codec::ValueDecoder dec(src);
  std::vector<V> got;
  if (!dec.ReadValue(got).ok() || got != values) {
    state.SkipWithError("read back differs");
  }
  const std::size_t before = allocations;
  for (auto _ : state) {
    src.Rewind(value);
    std::vector<V> reply;
    if (!dec.ReadValue(reply).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(reply.data());
  }
  return allocations - before;
}

void BM_CodecEncode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  Report(state, d, CodecEncode(state, d.messages));
}

void BM_CodecDecode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  Report(state, d, CodecDecode(state, d.messages));
}

// ---------------------------------------------------------------------------
// msgpack-cxx.

template <class V>
std::size_t MsgpackEncode(benchmark::State& state,
                          const std::vector<V>& values) {
  msgpack::sbuffer buf;
  const std::size_t before = allocations;
  for (auto _ : state) {
    buf.clear();
    msgpack::pack(buf, values);
    benchmark::DoNotOptimize(buf.data());
  }
  return allocations - before;
}

template <class V>
std::size_t MsgpackDecode(benchmark::State& state,
                          const std::vector<V>& values) {
  msgpack::sbuffer buf;
  msgpack::pack(buf, values);
  std::vector<V> got;
  msgpack::unpack(buf.data(), buf.size()).get().convert(got);
  if (got != values) state.SkipWithError("read back differs");
  const std::size_t before = allocations;
  for (auto _ : state) {
    msgpack::object_handle oh = msgpack::unpack(buf.data(), buf.size());
    std::vector<V> reply;
    oh.get().convert(reply);
    benchmark::DoNotOptimize(reply.data());
  }
  return allocations - before;
}

void BM_MsgpackEncode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  Report(state, d, MsgpackEncode(state, d.messages));
}

void BM_MsgpackDecode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  Report(state, d, MsgpackDecode(state, d.messages));
}

// ---------------------------------------------------------------------------
// The floor: per message two texts as a 4-byte length and the bytes, then
// 8 bytes of seconds and 4 of nanoseconds, all in host order, after a 4-byte
// count. No checks beyond the lengths.

void PutFloor(std::string& out, const std::vector<Message>& messages) {
  auto put = [&](const void* p, std::size_t n) {
    out.append(static_cast<const char*>(p), n);
  };
  const auto count = static_cast<uint32_t>(messages.size());
  put(&count, 4);
  for (const Message& m : messages) {
    for (const std::string* s : {&m.UserID, &m.Content}) {
      const auto len = static_cast<uint32_t>(s->size());
      put(&len, 4);
      put(s->data(), s->size());
    }
    put(&m.Timestamp.seconds, 8);
    put(&m.Timestamp.nanos, 4);
  }
}

bool GetFloor(std::string_view in, std::vector<Message>& out) {
  const char* p = in.data();
  const char* end = p + in.size();
  auto get = [&](void* dst, std::size_t n) {
    if (static_cast<std::size_t>(end - p) < n) return false;
    std::memcpy(dst, p, n);
    p += n;
    return true;
  };
  uint32_t count = 0;
  if (!get(&count, 4)) return false;
  out.clear();
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Message& m = out.emplace_back();
    for (std::string* s : {&m.UserID, &m.Content}) {
      uint32_t len = 0;
      if (!get(&len, 4) || static_cast<std::size_t>(end - p) < len) {
        return false;
      }
      s->assign(p, len);
      p += len;
    }
    if (!get(&m.Timestamp.seconds, 8) || !get(&m.Timestamp.nanos, 4)) {
      return false;
    }
  }
  return true;
}

void BM_FloorEncode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  std::string buf;
  const std::size_t before = allocations;
  for (auto _ : state) {
    buf.clear();
    PutFloor(buf, d.messages);
    benchmark::DoNotOptimize(buf.data());
  }
  Report(state, d, allocations - before);
}

void BM_FloorDecode(benchmark::State& state) {
  const Data& d = MakeData(static_cast<int>(state.range(0)), state.range(1));
  std::string buf;
  PutFloor(buf, d.messages);
  std::vector<Message> got;
  if (!GetFloor(buf, got) || got != d.messages) {
    state.SkipWithError("read back differs");
  }
  const std::size_t before = allocations;
  for (auto _ : state) {
    std::vector<Message> reply;
    if (!GetFloor(buf, reply)) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(reply.data());
  }
  Report(state, d, allocations - before);
}

// ---------------------------------------------------------------------------
// Maps and floats: n readings, each with 8 tags out of 16 names and figures
// of full 53-bit precision. Bytes processed count each text's bytes and 8
// per figure (4 for the float), the same for both formats.

using bench::Reading;

struct Readings {
  std::vector<Reading> readings;
  int64_t payload = 0;
};

const Readings& MakeReadings(int n) {
  static std::map<int, Readings> made;
  Readings& d = made[n];
  if (!d.readings.empty()) return d;
  std::mt19937_64 rng(20250115);
  std::uniform_real_distribution<double> figure(-1e6, 1e6);
  for (int i = 0; i < n; ++i) {
    Reading r;
    r.Sensor = "sensor-" + std::to_string(rng() % 10'000);
    r.Value = figure(rng);
    r.Scale = static_cast<float>(figure(rng));
    d.payload += static_cast<int64_t>(r.Sensor.size()) + 8 + 4;
    while (r.Tags.size() < 8) {
      std::string tag = "tag" + std::to_string(rng() % 16);
      d.payload += static_cast<int64_t>(tag.size()) + 8;
      r.Tags[std::move(tag)] = figure(rng);
    }
    d.readings.push_back(std::move(r));
  }
  return d;
}

void ReportReadings(benchmark::State& state, const Readings& d,
                    std::size_t allocs) {
  const int64_t n = static_cast<int64_t>(d.readings.size());
  state.SetBytesProcessed(state.iterations() * d.payload);
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs/reading"] =
      static_cast<double>(allocs) / static_cast<double>(state.iterations() * n);
}

void BM_CodecMapEncode(benchmark::State& state) {
  const Readings& d = MakeReadings(static_cast<int>(state.range(0)));
  ReportReadings(state, d, CodecEncode(state, d.readings));
}

void BM_CodecMapDecode(benchmark::State& state) {
  const Readings& d = MakeReadings(static_cast<int>(state.range(0)));
  ReportReadings(state, d, CodecDecode(state, d.readings));
}

void BM_MsgpackMapEncode(benchmark::State& state) {
  const Readings& d = MakeReadings(static_cast<int>(state.range(0)));
  ReportReadings(state, d, MsgpackEncode(state, d.readings));
}

void BM_MsgpackMapDecode(benchmark::State& state) {
  const Readings& d = MakeReadings(static_cast<int>(state.range(0)));
  ReportReadings(state, d, MsgpackDecode(state, d.readings));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "large"});
  for (int large : {0, 1}) {
    for (int n : {1'000, 100'000}) b->Args({n, large});
  }
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CodecEncode)->Apply(Sizes);
BENCHMARK(BM_MsgpackEncode)->Apply(Sizes);
BENCHMARK(BM_FloorEncode)->Apply(Sizes);
BENCHMARK(BM_CodecDecode)->Apply(Sizes);
BENCHMARK(BM_MsgpackDecode)->Apply(Sizes);
BENCHMARK(BM_FloorDecode)->Apply(Sizes);

void ReadingCounts(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n"});
  for (int n : {1'000, 100'000}) b->Args({n});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_CodecMapEncode)->Apply(ReadingCounts);
BENCHMARK(BM_MsgpackMapEncode)->Apply(ReadingCounts);
BENCHMARK(BM_CodecMapDecode)->Apply(ReadingCounts);
BENCHMARK(BM_MsgpackMapDecode)->Apply(ReadingCounts);

}  // namespace

BENCHMARK_MAIN();
