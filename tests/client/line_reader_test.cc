/*
 * Checks how LineReader cuts a byte stream into lines, using scripted Input classes in place of a
 * real descriptor. ReadAll calls Next until it reports the end or a failure and collects both in
 * an Outcome, which the tests compare. The scripts control where each read stops, because a line
 * may span several reads and a read may hold several lines. A read of zero bytes stands for the
 * end of input.
 */
#include "client/internal/line_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/errno_text.h"

namespace chatrpc::client::internal {
namespace {

using testing::ElementsAre;

// Hands out its bytes in pieces of at most `chunk`, then the end of input or,
// if set, a failure.
class ScriptedInput : public Input {
 public:
  // The chunk must be above zero, or the first read would already look like the end of input.
  ScriptedInput(std::string bytes, size_t chunk, std::string failure = "")
      : bytes_(std::move(bytes)), chunk_(chunk), failure_(std::move(failure)) {}
  Result<size_t> Read(char* dst, size_t size) override {
    // The failure comes only once the bytes are used up, and then on each further read; without a
    // failure text, n becomes 0 here, which means the end.
    if (pos_ == bytes_.size() && !failure_.empty()) {
      return Status::Error(failure_);
    }
    const size_t n = std::min({size, chunk_, bytes_.size() - pos_});
    std::memcpy(dst, bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  std::string failure_;
  size_t pos_ = 0;
};

struct Outcome {
  std::vector<std::string> lines;
  std::string failure;  // empty when the input ended
};

// Next has three outcomes: a failed Result, an empty optional at the end, or a line. The Result
// has to be checked before the optional inside it is looked at. Lines read before a failure are
// kept.
Outcome ReadAll(Input& input) {
  LineReader reader(input);
  Outcome out;
  for (;;) {
    Result<std::optional<std::string>> line = reader.Next();
    if (!line.ok()) {
      out.failure = line.status().text();
      return out;
    }
    if (!line->has_value()) return out;
    out.lines.push_back(**line);
  }
}

struct SplitCase {
  std::string_view name, input;
  std::vector<std::string> want;
};
// The row with a NUL passes its length explicitly, because building a view or string from a plain
// literal stops at the first NUL.
const SplitCase kSplitCases[] = {
    {"nothing", "", {}},
    {"one line", "hi\n", {"hi"}},
    {"empty lines", "\n\n", {"", ""}},
    {"one cr before lf is dropped", "hi\r\n", {"hi"}},
    {"only one of two crs is dropped", "hi\r\r\n", {"hi\r"}},
    {"cr inside a line stays", "a\rb\n", {"a\rb"}},
    {"text after the last lf is a line", "a\nb", {"a", "b"}},
    {"last line without lf loses one cr", "a\nb\r", {"a", "b"}},
    {"a lone cr at the end is an empty line", "a\n\r", {"a", ""}},
    {"nul bytes are kept",
     std::string_view("a\0b\n", 4),
     {std::string("a\0b", 3)}},
};

TEST(LineReader, SplitsInputIntoLines) {
  for (const SplitCase& c : kSplitCases) {
    // Pieces of one byte put every line feed and carriage return at the edge
    // of a read.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " +
                   std::to_string(chunk));
      ScriptedInput input(std::string(c.input), chunk);
      Outcome out = ReadAll(input);
      EXPECT_EQ(out.failure, "");
      EXPECT_EQ(out.lines, c.want);
    }
  }
}

TEST(LineReader, LongestLineFitsAndOneMoreByteFails) {
  // The line feed takes up buffer space too, so the longest line is one byte shorter than the
  // buffer.
  const std::string longest(LineReader::kMaxBuffer - 1, 'x');
  struct Case {
    std::string name, input;
    std::vector<std::string> wantLines;
    std::string wantFailure;
  };
  // A carriage return counts towards the limit although it is dropped from the line: 65534 bytes
  // plus "\r\n" make 65536 and fit, 65535 plus "\r\n" make 65537 and fail. The lines before the
  // overlong one are still delivered, but "b" after it is not.
  const Case cases[] = {
      {"65535 bytes and lf",
       "a\n" + longest + "\nb\n",
       {"a", longest, "b"},
       ""},
      {"65535 bytes at the end of input", longest, {longest}, ""},
      {"65535 bytes with cr before lf",
       "a\n" + longest.substr(1) + "\r\n",
       {"a", longest.substr(1)},
       ""},
      {"65536 bytes and lf",
       "a\n" + longest + "y\nb\n",
       {"a"},
       std::string(kLineTooLong)},
      {"65535 bytes and cr before lf",
       longest + "\r\n",
       {},
       std::string(kLineTooLong)},
      {"65536 bytes at the end of input",
       longest + "y",
       {},
       std::string(kLineTooLong)},
  };
  for (const Case& c : cases) {
    // Pieces of 1000 bytes build a long line from many reads; 1 << 20 exceeds each input, so there
    // only the size the reader asks for limits a read.
    for (size_t chunk : {size_t{1000}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(chunk));
      ScriptedInput input(c.input, chunk);
      Outcome out = ReadAll(input);
      EXPECT_EQ(out.lines, c.wantLines);
      EXPECT_EQ(out.failure, c.wantFailure);
    }
  }
}

TEST(LineReader, ManyShortLinesPastTheFirstBufferStayWhole) {
  std::string input;
  std::vector<std::string> want;
  for (int i = 0; i < 2000; ++i) {
    want.push_back("line " + std::to_string(i));
    input += want.back() + "\n";
  }
  // The input is 18890 bytes in lines of 7 to 10, so pieces of 777 keep cutting lines at changing
  // places.
  ScriptedInput in(input, 777);
  Outcome out = ReadAll(in);
  EXPECT_EQ(out.failure, "");
  EXPECT_EQ(out.lines, want);
}

TEST(LineReader, ReadFailureEndsReadingWithItsText) {
  ScriptedInput input("a\nunfinished", 4,
                      "read standard input: Is a directory");
  Outcome out = ReadAll(input);
  // Text without a line feed becomes a line at the end of input, but not on a failure:
  // "unfinished" is discarded.
  EXPECT_THAT(out.lines, ElementsAre("a"));
  EXPECT_EQ(out.failure, "read standard input: Is a directory");
}

// A terminal: each read returns what one key press ended, an empty piece for
// each Ctrl-D, and input typed after a Ctrl-D is read like any other.
class TerminalInput : public Input {
 public:
  explicit TerminalInput(std::vector<std::string> reads)
      : reads_(std::move(reads)) {}
  Result<size_t> Read(char* dst, size_t size) override {
    // Reading on after the script has run out turns up as a failure in the Outcome instead of
    // passing for the end.
    if (next_ == reads_.size()) return Status::Error("read past the script");
    const std::string& piece = reads_[next_++];
    // The whole piece is copied, so a script must use pieces that fit the space the reader offers.
    EXPECT_LE(piece.size(), size);
    std::memcpy(dst, piece.data(), piece.size());
    return piece.size();
  }
  size_t reads() const { return next_; }

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
};

TEST(LineReader, EndOfInputIsRememberedNotReadAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::vector<std::string> wantLines;
    size_t wantReads;
  };
  // In the first case one read gives "abc" and the next gives nothing, which completes "abc" as a
  // line. The following Next must report the end from memory: a third read would return "more" and
  // raise the count to 3.
  const Case cases[] = {
      {"text, then Ctrl-D twice: the second one ends",
       {"abc", "", "more\n"},
       {"abc"},
       2},
      {"Ctrl-D on an empty line ends at once", {"", "more\n"}, {}, 1},
      {"a whole line, then Ctrl-D", {"one\n", "", "more\n"}, {"one"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TerminalInput input(c.reads);
    Outcome out = ReadAll(input);
    EXPECT_EQ(out.failure, "");
    EXPECT_EQ(out.lines, c.wantLines);
    EXPECT_EQ(input.reads(), c.wantReads);
  }
}

TEST(FdInput, ReadFailureIsWordedByTheOs) {
  // Descriptor -1 is never open, so the read fails with EBADF without any setup.
  FdInput input(-1);
  char buf[8];
  Result<size_t> got = input.Read(buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().text(),
            std::string(kReadInput) + base::ErrnoText(EBADF));
}

}  // namespace
}  // namespace chatrpc::client::internal
