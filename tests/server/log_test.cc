#include "server/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using testing::MatchesRegex;

TEST(Printable, CutsAPeersLongTextShowingItsLength) {
  struct Case {
    std::string_view name;
    std::string text, want;
  };
  const std::string escapes50 = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\\x01";
    return s;
  }();
  const Case cases[] = {
      {"short", "a\"b\n", "\"a\\x22b\\x0a\""},
      {"200 bytes kept whole", std::string(200, 'a'),
       "\"" + std::string(200, 'a') + "\""},
      {"201 bytes cut", std::string(201, 'a'),
       "\"" + std::string(200, 'a') + "\"...(201 bytes)"},
      {"control bytes cut by their shown form", std::string(200000, '\x01'),
       "\"" + escapes50 + "\"...(200000 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Printable(c.text), c.want);
  }
}

constexpr const char* kStamp =
    "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

// Standard error pointed at a file of its own for the test's length, and
// JOURNAL_STREAM as a case sets it; both put back at the end.
class StderrLogTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/stderr";
    file_ = base::UniqueFd(
        ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file_.valid());
    saved_ = base::UniqueFd(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
    ASSERT_TRUE(saved_.valid());
    ASSERT_EQ(::dup2(file_.get(), STDERR_FILENO), STDERR_FILENO);
  }
  void TearDown() override {
    if (saved_.valid()) ::dup2(saved_.get(), STDERR_FILENO);
    ::unsetenv("JOURNAL_STREAM");
  }
  // "<device>:<inode>" of the file standard error now writes to.
  std::string ThisStream() const {
    struct stat st {};
    EXPECT_EQ(::fstat(file_.get(), &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  std::string Written() const { return testutil::ReadFile(path_); }

  testutil::TempDir dir_;
  std::string path_;
  base::UniqueFd file_, saved_;
};

struct JournalCase {
  const char* name;
  // JOURNAL_STREAM, with "{this}" standing for this file's device and inode;
  // none: unset.
  std::optional<std::string> stream;
  std::string wantError;  // before the stamp of a kError line
  std::string wantInfo;   // before the stamp of a kInfo line
};

TEST_F(StderrLogTest, PriorityPrefixOnlyWhenStderrIsTheJournal) {
  const JournalCase cases[] = {
      {"no journal", std::nullopt, "", ""},
      {"the journal", "{this}", "<3>", "<6>"},
      {"a parent's journal: another inode", "1:1", "", ""},
      {"not a device and inode", "journal", "", ""},
      {"text after the inode", "{this}x", "", ""},
  };
  for (const JournalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(file_.get(), 0), 0);
    ASSERT_EQ(::lseek(file_.get(), 0, SEEK_SET), 0);
    if (c.stream) {
      std::string stream = *c.stream;
      if (stream.starts_with("{this}")) stream.replace(0, 6, ThisStream());
      ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    {
      LogWriter writer;
      writer.Sink(LogPriority::kError)("cannot start");
      writer.Sink()("listening");
    }  // the writer's end writes what it holds
    EXPECT_THAT(Written(),
                MatchesRegex(c.wantError + kStamp + "cannot start\n" +
                             c.wantInfo + kStamp + "listening\n"));
  }
}

// A pipe whose reader does not read: the writer's queue fills and drops the
// newest lines without holding up the sink's caller, and once the reader
// catches up the kept lines come out in order, then one line with the count.
TEST(LogWriter, DropsAndCountsLinesForAStalledReader) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // A pipe of one page holds a few lines at most.
  ASSERT_GT(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
  const std::string pad(200, 'x');
  std::string all;
  uint64_t dropped = 0;
  {
    LogWriter writer(writeEnd.get(), /*capacity=*/8);
    const LogSink sink = writer.Sink();
    for (int i = 0; i < 200; ++i) sink("line " + std::to_string(i) + pad);
    dropped = writer.dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, 200u);
    // The reader comes back; the writer drains its queue before its end.
    std::string chunk(65536, '\0');
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (all.find("log lines dropped\n") == std::string::npos &&
           std::chrono::steady_clock::now() < until) {
      pollfd p{readEnd.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(readEnd.get(), chunk.data(), chunk.size());
      if (n > 0) all.append(chunk.data(), static_cast<size_t>(n));
    }
    EXPECT_EQ(writer.dropped(), dropped);
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(all.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 200 - dropped + 1);
  // The kept lines in the order they were logged: which ones were dropped
  // depends on how far the writer had come.
  int last = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_THAT(lines[i],
                MatchesRegex(std::string(kStamp) + "line [0-9]+x{200}"));
    const int n = std::stoi(lines[i].substr(lines[i].find("line ") + 5));
    EXPECT_GT(n, last);
    last = n;
  }
  EXPECT_THAT(lines.back(),
              MatchesRegex(std::string(kStamp) + std::to_string(dropped) +
                           " log lines dropped"));
}

// A reader that never comes back holds the writer's end for its drain time
// only.
TEST(LogWriter, EndsWithinItsDrainTimeWhenTheReaderNeverReads) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ASSERT_GT(::fcntl(writeEnd.get(), F_SETPIPE_SZ, 4096), 0);
  const auto start = std::chrono::steady_clock::now();
  {
    LogWriter writer(writeEnd.get());
    const LogSink sink = writer.Sink();
    for (int i = 0; i < 100; ++i) sink(std::string(500, 'y'));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kLogDrainTime + std::chrono::seconds(1));
}

}  // namespace
}  // namespace chatrpc::server
