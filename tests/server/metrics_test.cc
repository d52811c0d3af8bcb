/*
 * Checks metrics at two levels: a registry's text output compared whole with a hand-written page,
 * then the chat's own counters, fed with events and looked up line by line in the same kind of
 * text. The first test pins the order of families, their header lines and the number format. The
 * second pins how close reasons, log lines and call errors are sorted into labelled series. Both
 * read results only through Text(), after the updates are made.
 */
#include "server/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace chatrpc::server {
namespace {

// A family of two labelled counters, a gauge and a histogram, written by
// hand in the text format a scraper reads.
TEST(Registry, WritesTheTextFormat) {
  Registry r;
  // The references are used after more series are registered, so adding one must not move those
  // already handed out.
  Counter& ok = r.AddCounter("calls_total", "Calls.", "outcome=\"ok\"");
  // A second series of the same family: the help text comes from the first, and the HELP and TYPE
  // lines appear once.
  Counter& bad = r.AddCounter("calls_total", "", "outcome=\"error\"");
  r.AddGauge("open", "Open now.").Set(-2);
  Histogram& h = r.AddHistogram("seconds", "Time.", {0.001, 0.5}, "p=\"x\"");
  r.AddGaugeFn("up", "Up.", [] { return 1.0; });
  ok.Add(3);
  bad.Add();
  // Buckets are cumulative and a bound includes its own value: 0.0005 and 0.001 give 2 at le
  // 0.001, 0.25 makes it 3 at 0.5, and 7.0 shows only at +Inf, 4.
  for (double v : {0.0005, 0.001, 0.25, 7.0}) h.Observe(v);
  EXPECT_EQ(r.Text(),
            "# HELP calls_total Calls.\n"
            "# TYPE calls_total counter\n"
            "calls_total{outcome=\"ok\"} 3\n"
            "calls_total{outcome=\"error\"} 1\n"
            "# HELP open Open now.\n"
            "# TYPE open gauge\n"
            "open -2\n"
            "# HELP seconds Time.\n"
            "# TYPE seconds histogram\n"
            "seconds_bucket{p=\"x\",le=\"0.001\"} 2\n"
            "seconds_bucket{p=\"x\",le=\"0.5\"} 3\n"
            "seconds_bucket{p=\"x\",le=\"+Inf\"} 4\n"
            "seconds_sum{p=\"x\"} 7.2515000000000001\n"
            "seconds_count{p=\"x\"} 4\n"
            "# HELP up Up.\n"
            "# TYPE up gauge\n"
            "up 1\n");
}

// The chat's counters by the reasons and procedures the transport and the
// session report.
TEST(ChatMetrics, CountsByReasonAndProcedure) {
  ChatMetrics m;
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionOpened();
  m.ConnectionClosed("closed by peer");
  m.ConnectionClosed("dropped: malformed frame: x");
  m.TransportLine(
      "connection from 127.0.0.1:5 refused: too many connections (4)");
  // An accepted connection's line is no refusal, so the "other" reason stays at 0.
  m.TransportLine("connection 7 from 127.0.0.1:5");
  m.CallAnswered("ChatServer.Join", "", 0.002);
  // A non-empty error text makes the outcome "error" and adds no joined user, though the call is
  // still timed: the count of seconds reaches 2.
  m.CallAnswered("ChatServer.Join", "user ID taken", 0.001);
  m.CallAnswered("Bogus.Call", "unknown procedure", 0.001);
  m.Committed(5, 0.003, true);
  // A failed commit raises the failure counter only: stored messages stay at 5 and the batch
  // histogram keeps its single observation.
  m.Committed(2, 0.003, false);
  const std::string text = m.registry().Text();
  for (const char* line : {
           "chat_connections_open 1\n",
           "chat_connections_accepted_total 3\n",
           "chat_connections_refused_total{reason=\"too_many_connections\"} "
           "1\n",
           "chat_connections_refused_total{reason=\"other\"} 0\n",
           "chat_connections_closed_total{reason=\"peer\"} 1\n",
           "chat_connections_closed_total{reason=\"dropped\"} 1\n",
           "chat_users_joined_total 1\n",
           "chat_calls_total{procedure=\"ChatServer.Join\",outcome=\"ok\"} 1\n",
           "chat_calls_total{procedure=\"ChatServer.Join\",outcome=\"error\"} "
           "1\n",
           "chat_calls_total{procedure=\"other\",outcome=\"error\"} 1\n",
           "chat_call_seconds_count{procedure=\"ChatServer.Join\"} 2\n",
           "chat_messages_stored_total 5\n",
           "chat_store_commit_failures_total 1\n",
           "chat_store_commit_batch_entries_count 1\n",
       }) {
    EXPECT_THAT(text, testing::HasSubstr(line));
  }
}

}  // namespace
}  // namespace chatrpc::server
