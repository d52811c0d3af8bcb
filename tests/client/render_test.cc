/*
 * Checks the text made from one chat message in its two forms: HistoryLine for a line in a
 * listing, LiveLine for one that arrives while the user sits at a prompt. One table feeds both
 * functions. A live line is the history line with a line feed before it and a new "> " prompt
 * after it. User ID and content are both expected with control characters made visible and with
 * extra lines indented, so that neither can pass for another message.
 */
#include "client/internal/render.h"

#include <gtest/gtest.h>

#include <string>

#include "chat/protocol.h"

namespace chatrpc::client::internal {
namespace {

using chat::Message;
using codec::Time;

// 2025-01-15 09:30:00 UTC, in seconds since year 1.
constexpr int64_t k0930 = Time::kUnixEpoch + 1736933400;
// Must stay above kRenderCases: objects at namespace scope are initialised in the order they are
// defined in a file, and the table's entries are built from this one.
const Time kUtc0930 = Time::Utc(k0930);

struct RenderCase {
  std::string_view name;
  Message message;
  std::string wantHistory, wantLive;
};
// Times show the clock at the message's own offset: 09:30 plus 7200 seconds gives 11:30, and minus
// 36000 gives 23:30 of the day before, with no date shown. Literals are split after \x9b because a
// hex escape takes every hex digit that follows, so the 2 of 2J would join it.
const RenderCase kRenderCases[] = {
    {"notice with one letter",
     {"SYSTEM", "x", kUtc0930},
     "[09:30:00] x\n",
     "\n[09:30:00] x\n> "},
    {"user's message",
     {"bob", "hi there", kUtc0930},
     "[09:30:00] bob: hi there\n",
     "\n[09:30:00] bob: hi there\n> "},
    {"lower case system is a user",
     {"system", "hi", kUtc0930},
     "[09:30:00] system: hi\n",
     "\n[09:30:00] system: hi\n> "},
    {"SYSTEM with a space is a user",
     {"SYSTEM ", "hi", kUtc0930},
     "[09:30:00] SYSTEM : hi\n",
     "\n[09:30:00] SYSTEM : hi\n> "},
    {"empty user ID",
     {"", "hi", kUtc0930},
     "[09:30:00] : hi\n",
     "\n[09:30:00] : hi\n> "},
    {"empty content from a user",
     {"bob", "", kUtc0930},
     "[09:30:00] bob: \n",
     "\n[09:30:00] bob: \n> "},
    {"empty notice",
     {"SYSTEM", "", kUtc0930},
     "[09:30:00] \n",
     "\n[09:30:00] \n> "},
    {"zero time",
     {"bob", "hi", Time::Utc(0)},
     "[00:00:00] bob: hi\n",
     "\n[00:00:00] bob: hi\n> "},
    {"fraction dropped, not rounded",
     {"bob", "hi", Time::Utc(Time::kUnixEpoch + 1736985599, 999'000'000)},
     "[23:59:59] bob: hi\n",
     "\n[23:59:59] bob: hi\n> "},
    {"shown at the offset it carries",
     {"bob", "hi", Time::Fixed(k0930, 0, 7200)},
     "[11:30:00] bob: hi\n",
     "\n[11:30:00] bob: hi\n> "},
    {"negative offset past midnight",
     {"bob", "hi", Time::Fixed(k0930, 0, -36000)},
     "[23:30:00] bob: hi\n",
     "\n[23:30:00] bob: hi\n> "},
    {"content over two lines",
     {"bob", "a\nb", kUtc0930},
     "[09:30:00] bob: a\n    | b\n",
     "\n[09:30:00] bob: a\n    | b\n> "},
    {"content forging a notice and another user's line",
     {"eve", "hi\n[09:30:01] bob joined the chat\n[09:30:02] bob: hello",
      kUtc0930},
     "[09:30:00] eve: hi\n    | [09:30:01] bob joined the chat\n    | "
     "[09:30:02] bob: hello\n",
     "\n[09:30:00] eve: hi\n    | [09:30:01] bob joined the chat\n    | "
     "[09:30:02] bob: hello\n> "},
    {"user ID over two lines from a service that allows it",
     {"eve\n[09:30:01] bob", "hi", kUtc0930},
     "[09:30:00] eve\n    | [09:30:01] bob: hi\n",
     "\n[09:30:00] eve\n    | [09:30:01] bob: hi\n> "},
    {"lone 8-bit control byte",
     {"bob",
      "\x9b"
      "2J",
      kUtc0930},
     "[09:30:00] bob: \xef\xbf\xbd"
     "2J\n",
     "\n[09:30:00] bob: \xef\xbf\xbd"
     "2J\n> "},
    {"controls from the service made visible",
     {"ev\ril", "\x1b[2J\xc2\x9bgone\x07", kUtc0930},
     "[09:30:00] ev^Mil: ^[[2J\xef\xbf\xbdgone^G\n",
     "\n[09:30:00] ev^Mil: ^[[2J\xef\xbf\xbdgone^G\n> "},
    {"utf-8 kept",
     {"j\xc3\xb6rg", "\xe2\x82\xac 5", kUtc0930},
     "[09:30:00] j\xc3\xb6rg: \xe2\x82\xac 5\n",
     "\n[09:30:00] j\xc3\xb6rg: \xe2\x82\xac 5\n> "},
};

TEST(Render, HistoryAndLiveLines) {
  for (const RenderCase& c : kRenderCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HistoryLine(c.message), c.wantHistory);
    EXPECT_EQ(LiveLine(c.message), c.wantLive);
  }
}

}  // namespace
}  // namespace chatrpc::client::internal
