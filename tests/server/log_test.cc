#include "server/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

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
    StderrLog(LogPriority::kError)("cannot start");
    StderrLog()("listening");
    EXPECT_THAT(Written(),
                MatchesRegex(c.wantError + kStamp + "cannot start\n" +
                             c.wantInfo + kStamp + "listening\n"));
  }
}

}  // namespace
}  // namespace chatrpc::server
