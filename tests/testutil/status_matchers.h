#pragma once
// Matchers for base::Status and base::Result<T>, so that a test states the
// exact failure text (or its fixed prefix) it expects, and a mismatch prints
// what came back instead:
//   EXPECT_THAT(client.Call(...), testutil::Fails(rpc::kShutDown));
//   EXPECT_THAT(dec.ReadValue(h), testutil::FailsStartingWith(codec::kPrefix));
//   EXPECT_THAT(chat.Join(), testutil::Succeeds());

#include <gmock/gmock.h>

#include <ostream>
#include <string>
#include <string_view>

#include "base/status.h"

namespace chatrpc::base {
// How gtest prints a Status or a Result in a failed expectation.
inline void PrintTo(const Status& s, std::ostream* os) {
  *os << (s.ok() ? std::string("success") : "failure \"" + s.text() + "\"");
}
template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  PrintTo(r.status(), os);
}
}  // namespace chatrpc::base

namespace chatrpc::testutil {

// The Status of a Status or of a Result<T>.
inline base::Status StatusOf(const base::Status& s) { return s; }
template <class T>
base::Status StatusOf(const base::Result<T>& r) {
  return r.status();
}

// The failure text, or "" for success.
template <class S>
std::string StatusText(const S& s) {
  const base::Status st = StatusOf(s);
  return st.ok() ? std::string() : st.text();
}

MATCHER(Succeeds, negation ? "fails" : "succeeds") {
  const base::Status s = StatusOf(arg);
  return s.ok();
}

MATCHER_P(Fails, text,
          std::string(negation ? "does not fail with \"" : "fails with \"") +
              std::string(std::string_view(text)) + "\"") {
  const base::Status s = StatusOf(arg);
  if (s.ok()) return false;
  return s.text() == std::string_view(text);
}

MATCHER_P(FailsStartingWith, prefix,
          std::string(negation ? "does not fail with a text starting \""
                               : "fails with a text starting \"") +
              std::string(std::string_view(prefix)) + "\"") {
  const base::Status s = StatusOf(arg);
  if (s.ok()) return false;
  return std::string_view(s.text()).starts_with(std::string_view(prefix));
}

}  // namespace chatrpc::testutil
