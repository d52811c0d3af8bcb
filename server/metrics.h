#pragma once
// Metrics: the service's counters, gauges and histograms, and their text for
// a scraper (the Prometheus text format, version 0.0.4). Updates are
// lock-free atomics, so the loop, the store's thread and the Redis threads
// count without waiting for one another or for a scrape.
//
// Threads: series are added before the service runs (Add* are not
// thread-safe); from then on updates and Text from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace chatrpc::server {

class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into buckets by upper bound (ascending; +Inf is
// implied). A scrape reads each bucket once, so its count always equals its
// +Inf bucket, even while observations arrive.
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double v);
  // "name_bucket{...le=...} n" lines, then _sum and _count.
  void Write(std::string& out, std::string_view name,
             std::string_view labels) const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1
  std::atomic<double> sum_{0};
};

class Registry {
 public:
  // labels is the text between the braces, `a="x",b="y"`, or empty. One
  // name is one family: the same help and kind for every label set. The
  // returned series lives as long as the registry.
  Counter& AddCounter(std::string_view name, std::string_view help,
                      std::string labels = "");
  Gauge& AddGauge(std::string_view name, std::string_view help,
                  std::string labels = "");
  Histogram& AddHistogram(std::string_view name, std::string_view help,
                          std::vector<double> bounds, std::string labels = "");
  // A gauge read at each scrape, on the scraping thread: read must be
  // thread-safe and quick.
  void AddGaugeFn(std::string_view name, std::string_view help,
                  std::function<double()> read);
  // A counter kept elsewhere (it must never go down), read the same way.
  void AddCounterFn(std::string_view name, std::string_view help,
                    std::function<double()> read);

  // Every family: "# HELP", "# TYPE", then its series.
  std::string Text() const;

 private:
  struct Series {
    std::string labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::unique_ptr<Histogram> histogram;
    std::function<double()> read;
  };
  struct Family {
    std::string name, help, type;
    std::vector<Series> series;
  };
  Series& Add(std::string_view name, std::string_view help,
              std::string_view type, std::string labels);
  std::vector<Family> families_;
};

// Seconds from start until now, for a histogram.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// A number as the text format writes it: integers without a fraction,
// "+Inf", "-Inf", "NaN".
std::string MetricNumber(double v);

// The chat service's own series, each counted where it happens.
class ChatMetrics {
 public:
  ChatMetrics();
  Registry& registry() { return registry_; }

  void ConnectionOpened();
  // why: the reason rpc::Server gave OnClosed.
  void ConnectionClosed(std::string_view why);
  // A transport log line; a refused connection is counted by its reason.
  void TransportLine(std::string_view line);
  // A call's reply was written: error is empty on success.
  void CallAnswered(std::string_view method, std::string_view error,
                    double seconds);
  // A batch of entries was committed to the store (or failed to be).
  void Committed(std::size_t entries, double seconds, bool ok);
  // Publishes the log's count of lines dropped for a slow reader
  // (LogWriter::dropped), read at each scrape. Before the service runs.
  void LogLinesDroppedFrom(std::function<uint64_t()> read);

 private:
  Registry registry_;
  Gauge& open_;
  Counter& accepted_;
  Counter& refusedTooMany_;
  Counter& refusedOther_;
  Counter &closedPeer_, &closedIdle_, &closedDropped_, &closedError_;
  Counter& usersJoined_;
  struct Procedure {
    std::string_view name;
    Counter *ok, *error;
    Histogram* seconds;
  };
  std::vector<Procedure> procedures_;  // the chat's four, then "other"
  Counter& stored_;
  Counter& commitFailures_;
  Histogram& commitSeconds_;
  Histogram& commitBatch_;
};

}  // namespace chatrpc::server
