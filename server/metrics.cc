/*
 * Counts the service's events in atomic series and renders them as Prometheus text. ChatMetrics
 * registers its series in a Registry while it is built and keeps references to them, so an event
 * updates its counters without searching the registry. Text walks the families in the order they
 * were first added and reads each value from its own object or through a callback. Registration
 * grows plain vectors without a lock, so it must be finished before another thread calls Text.
 * Closed and refused connections are sorted by the wording of the reason or log line, so rewording
 * those at their source changes which counter moves.
 */
#include "server/metrics.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

#include "chat/protocol.h"
#include "rpc/server.h"

namespace chatrpc::server {

std::string MetricNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  // Whole values below 1e15 are printed without an exponent, so 250 gives "250". The rest get 17
  // significant digits, enough to read back the same double: 0.1 gives "0.10000000000000001". Both
  // forms fit in buf.
  if (v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
  }
  return buf;
}

// bounds_ is declared before counts_, so it is already filled when its size is read here; the
// parameter has been moved from by then. The extra slot takes values above the last bound, and
// make_unique starts every slot at zero.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)),
      counts_(std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1)) {}

void Histogram::Observe(double v) {
  // Bounds are inclusive. With bounds 1, 2, 5 a value of 2 stops at slot 1, 3 goes to slot 2, and
  // 6 runs off the end into slot 3, the +Inf slot.
  std::size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The slot and the sum are updated separately, so a scrape in between can show a count whose
  // value is not yet in the sum.
  sum_.fetch_add(v, std::memory_order_relaxed);
}

void Histogram::Write(std::string& out, std::string_view name,
                      std::string_view labels) const {
  // Appended piece by piece: g++ 12 at -O3 takes a chain of string
  // concatenations here for an overlapping copy (-Wrestrict).
  uint64_t cumulative = 0;
  // Slots hold separate counts, while the text format wants running totals: slots 3, 0, 2 are
  // written as 3, 3, 5. The loop includes i == size() to write the +Inf bucket.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.append(name).append("_bucket{").append(labels);
    if (!labels.empty()) out.append(",");
    out.append("le=\"")
        .append(i < bounds_.size() ? MetricNumber(bounds_[i]) : "+Inf")
        .append("\"} ")
        .append(std::to_string(cumulative))
        .append("\n");
  }
  // Bucket lines need braces for le in any case; _sum and _count get them only when there are
  // labels.
  std::string braces;
  if (!labels.empty()) braces.append("{").append(labels).append("}");
  out.append(name).append("_sum").append(braces).append(" ");
  out.append(MetricNumber(sum_.load(std::memory_order_relaxed))).append("\n");
  out.append(name).append("_count").append(braces).append(" ");
  out.append(std::to_string(cumulative)).append("\n");
}

Registry::Series& Registry::Add(std::string_view name, std::string_view help,
                                std::string_view type, std::string labels) {
  // The first registration of a name fixes the family's help and type; later ones are ignored,
  // which is why further label sets can pass an empty help.
  Family* family = nullptr;
  for (Family& f : families_) {
    if (f.name == name) family = &f;
  }
  if (family == nullptr) {
    family = &families_.emplace_back(
        Family{std::string(name), std::string(help), std::string(type), {}});
  }
  // Labels are not compared, so adding the same name and labels twice would write two samples for
  // one series. The returned reference points into a vector and is good only until the next Add.
  Series& s = family->series.emplace_back();
  s.labels = std::move(labels);
  return s;
}

Counter& Registry::AddCounter(std::string_view name, std::string_view help,
                              std::string labels) {
  Series& s = Add(name, help, "counter", std::move(labels));
  s.counter = std::make_unique<Counter>();
  // The counter is a heap object owned by the series, so this reference stays valid when the
  // vectors grow and move their elements. AddGauge and AddHistogram rely on the same.
  return *s.counter;
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help,
                          std::string labels) {
  Series& s = Add(name, help, "gauge", std::move(labels));
  s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help,
                                  std::vector<double> bounds,
                                  std::string labels) {
  Series& s = Add(name, help, "histogram", std::move(labels));
  s.histogram = std::make_unique<Histogram>(std::move(bounds));
  return *s.histogram;
}

void Registry::AddGaugeFn(std::string_view name, std::string_view help,
                          std::function<double()> read) {
  Add(name, help, "gauge", "").read = std::move(read);
}

void Registry::AddCounterFn(std::string_view name, std::string_view help,
                            std::function<double()> read) {
  Add(name, help, "counter", "").read = std::move(read);
}

std::string Registry::Text() const {
  std::string out;
  for (const Family& f : families_) {
    out.append("# HELP ").append(f.name).append(" ").append(f.help);
    out.append("\n# TYPE ").append(f.name).append(" ").append(f.type);
    out.append("\n");
    for (const Series& s : f.series) {
      if (s.histogram) {
        s.histogram->Write(out, f.name, s.labels);
        continue;
      }
      // Each series has one source: an object set by its Add method, or read. read is called only
      // when all three pointers are null, and calling an empty one would throw. Counts convert to
      // double exactly up to 2^53.
      double v = s.counter ? static_cast<double>(s.counter->value())
                 : s.gauge ? s.gauge->value()
                           : s.read();
      out += f.name;
      if (!s.labels.empty()) out.append("{").append(s.labels).append("}");
      out.append(" ").append(MetricNumber(v)).append("\n");
    }
  }
  return out;
}

namespace {

// Seconds: from 100 µs (a poll served at once) to 10 s (a commit behind a
// stalled disk).
const std::vector<double> kSecondsBuckets = {
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
    0.05,   0.1,     0.25,   0.5,   1,      2.5,   10};
// A batch of 3 entries falls in the bucket for 5, and one of 501 only in +Inf. These lists are
// built during static initialization, so a ChatMetrics must not be constructed by another file's
// static initializer.
const std::vector<double> kBatchBuckets = {1, 2, 5, 10, 20, 50, 100, 200, 500};

// The name is not escaped, so it must contain no quote, backslash or line feed.
std::string Labels(std::string_view procedure) {
  std::string label = "procedure=\"";
  return label.append(procedure).append("\"");
}

}  // namespace

// Members are initialized in the order the header declares them, not the order of this list.
// registry_ has to come first there because the others call it, and the member that passes the
// help text has to come before those of its family that pass "".
ChatMetrics::ChatMetrics()
    : open_(
          registry_.AddGauge("chat_connections_open", "Connections open now.")),
      accepted_(registry_.AddCounter("chat_connections_accepted_total",
                                     "Connections accepted.")),
      refusedTooMany_(registry_.AddCounter(
          "chat_connections_refused_total",
          "Connections closed as soon as they were accepted, by reason.",
          "reason=\"too_many_connections\"")),
      refusedOther_(registry_.AddCounter("chat_connections_refused_total", "",
                                         "reason=\"other\"")),
      closedPeer_(registry_.AddCounter(
          "chat_connections_closed_total",
          "Connections closed, by reason: the peer closed, no call came "
          "in time, the peer broke the stream or a limit, a socket error.",
          "reason=\"peer\"")),
      closedIdle_(registry_.AddCounter("chat_connections_closed_total", "",
                                       "reason=\"idle\"")),
      closedDropped_(registry_.AddCounter("chat_connections_closed_total", "",
                                          "reason=\"dropped\"")),
      closedError_(registry_.AddCounter("chat_connections_closed_total", "",
                                        "reason=\"error\"")),
      usersJoined_(registry_.AddCounter("chat_users_joined_total",
                                        "Joins answered with success.")),
      stored_(registry_.AddCounter("chat_messages_stored_total",
                                   "Entries (messages and notices) committed "
                                   "to the store.")),
      commitFailures_(registry_.AddCounter("chat_store_commit_failures_total",
                                           "Store commits that failed.")),
      commitSeconds_(registry_.AddHistogram("chat_store_commit_seconds",
                                            "Time to commit one batch.",
                                            kSecondsBuckets)),
      commitBatch_(registry_.AddHistogram("chat_store_commit_batch_entries",
                                          "Entries in one committed batch.",
                                          kBatchBuckets)) {
  // "other" must stay last: CallAnswered falls back to procedures_.back(). The names are kept as
  // views, so they need static storage. Registering every combination here makes each series
  // appear with 0 before its first call.
  for (std::string_view name :
       {chat::kJoin, chat::kSendMessage, chat::kGetMessages, chat::kLeave,
        std::string_view("other")}) {
    const std::string labels = Labels(name);
    procedures_.push_back(Procedure{
        name,
        &registry_.AddCounter(
            "chat_calls_total",
            "Calls answered, by procedure (\"other\": a name the service "
            "does not serve) and outcome.",
            labels + ",outcome=\"ok\""),
        &registry_.AddCounter("chat_calls_total", "",
                              labels + ",outcome=\"error\""),
        &registry_.AddHistogram(
            "chat_call_seconds",
            "From a call's arrival to its reply being written out (a reply "
            "held for a store commit waits longer).",
            kSecondsBuckets, labels)});
  }
  // Taken when this object is built, and rounded down so that it prints as a whole number of
  // seconds.
  const double start = std::chrono::duration<double>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  registry_
      .AddGauge("process_start_time_seconds",
                "Start time of the process since the Unix epoch, in seconds.")
      .Set(std::floor(start));
}

void ChatMetrics::ConnectionOpened() {
  accepted_.Add();
  open_.Add(1);
}

void ChatMetrics::ConnectionClosed(std::string_view why) {
  // Lowered before the early return below, so the gauge also falls for connections closed by a
  // server stop. Those are counted under no reason.
  open_.Add(-1);
  if (why == rpc::kServerStopping) return;
  if (why == "closed by peer") {
    closedPeer_.Add();
  } else if (why.starts_with("closed: no call completed")) {
    closedIdle_.Add();
  } else if (why.starts_with("dropped: ")) {
    closedDropped_.Add();
  } else {
    // Any reason not recognized above ends up here, including a new or reworded one.
    closedError_.Add();
  }
}

void ChatMetrics::TransportLine(std::string_view line) {
  if (!line.starts_with("connection from ")) return;
  // The specific reason is tested first because such a line also contains " refused: ". Lines
  // about a connection that was not refused match neither test and change nothing.
  if (line.find(" refused: too many connections") != std::string_view::npos) {
    refusedTooMany_.Add();
  } else if (line.find(" refused: ") != std::string_view::npos) {
    refusedOther_.Add();
  }
}

void ChatMetrics::CallAnswered(std::string_view method, std::string_view error,
                               double seconds) {
  // Starts at "other", so a name that matches no known procedure is counted there and cannot
  // create new series.
  Procedure* p = &procedures_.back();
  for (Procedure& known : procedures_) {
    if (known.name == method) p = &known;
  }
  (error.empty() ? p->ok : p->error)->Add();
  // Failed calls are timed too, so the histogram covers both outcomes of a procedure.
  p->seconds->Observe(seconds);
  // Counts successful answers, not distinct users: a user who joins twice adds 2.
  if (error.empty() && method == chat::kJoin) usersJoined_.Add();
}

void ChatMetrics::Committed(std::size_t entries, double seconds, bool ok) {
  // A failed batch adds only to the failure counter; its size and time stay out of the totals and
  // histograms, which describe successful commits.
  if (!ok) return commitFailures_.Add();
  stored_.Add(entries);
  commitSeconds_.Observe(seconds);
  commitBatch_.Observe(static_cast<double>(entries));
}

void ChatMetrics::LogLinesDroppedFrom(std::function<uint64_t()> read) {
  // The registry keeps read for its whole life, so whatever it refers to must outlive the last
  // scrape. Call this once, since a second call would add a duplicate series.
  registry_.AddCounterFn(
      "chat_log_lines_dropped_total",
      "Log lines dropped because the log's reader was too slow.",
      [read = std::move(read)] { return static_cast<double>(read()); });
}

}  // namespace chatrpc::server
