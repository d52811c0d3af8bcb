/*
 * Runs the account file functions against a real file in a temporary directory. Passwords are set
 * and removed through SetPassword and RemoveUser, and ReadAccounts reads the same path back, so
 * writer and parser are checked against each other. Malformed content is put in place directly,
 * without the writer, and refusals are compared by their exact error text.
 */
#include "server/accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "server/chat_room.h"
#include "tests/testutil/status_matchers.h"
#include "tests/testutil/temp_dir.h"

namespace chatrpc::server {
namespace {

using ::chatrpc::testutil::Succeeds;
using testing::StartsWith;

class AccountFileTest : public testing::Test {
 protected:
  // Replaces the whole file; the temporary stream closes at the end of the statement, so the text
  // is on file before ReadAccounts opens it.
  void Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
  }
  testutil::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order and this one reads
  // dir_.path().
  const std::string path_ = dir_.path() + "/accounts";
};

TEST_F(AccountFileTest, PasswdWritesAFileOnlyItsOwnerReads) {
  ASSERT_EQ(SetPassword(path_, "alice", "one"), Status());
  ASSERT_EQ(SetPassword(path_, "Zo\xc3\xab", "two"), Status());
  // Replaces alice's first password, so three calls leave two entries.
  ASSERT_EQ(SetPassword(path_, "alice", "three"), Status());
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<AccountTable> table = ReadAccounts(path_);
  ASSERT_THAT(table, Succeeds());
  ASSERT_EQ(table->size(), 2u);
  // Refers into table, so it must not be used once table is reassigned below.
  const std::string& hash = table->at("alice");
  EXPECT_THAT(hash, StartsWith("$argon2id$"));
  const std::string text = testutil::ReadFile(path_);
  EXPECT_EQ(text.find("three"), std::string::npos);
  EXPECT_NE(text.find("alice:" + hash + "\n"), std::string::npos);

  ASSERT_EQ(RemoveUser(path_, "alice"), Status());
  table = ReadAccounts(path_);
  ASSERT_THAT(table, Succeeds());
  EXPECT_EQ(table->count("alice"), 0u);
  EXPECT_EQ(table->count("Zo\xc3\xab"), 1u);
  EXPECT_EQ(RemoveUser(path_, "alice"),
            Status::Error("accounts " + path_ + ": no user \"alice\""));
}

TEST_F(AccountFileTest, PasswdRefusesWhatJoinWouldRefuse) {
  EXPECT_EQ(SetPassword(path_, "eve\n", "pw"),
            Status::Error(std::string(kUserIDNotAName)));
  EXPECT_EQ(SetPassword(path_, "System", "pw"),
            Status::Error(std::string(kReservedUserID)));
  // A refused name must not even create the file.
  EXPECT_EQ(::access(path_.c_str(), F_OK), -1);
}

TEST_F(AccountFileTest, RefusesABadFileNamingTheLine) {
  Result<std::string> hash = HashPassword("pw");
  ASSERT_THAT(hash, Succeeds());
  const std::string good = "alice:" + *hash + "\n";
  struct Case {
    std::string_view name;
    std::string text, want;  // want: the text after "accounts <path>"
  };
  const Case cases[] = {
      {"no colon", good + "bob\n", ":2: want userID:hash"},
      {"not a hash", "alice:secret\n", ":1: not a password hash"},
      {"user ID with a space at its end", "\n\nbob :" + *hash + "\n",
       ":3: user ID is not a valid name"},
      {"empty user ID", ":" + *hash + "\n", ":1: user ID is empty"},
      {"user listed twice", good + good, ":2: user ID listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    EXPECT_EQ(ReadAccounts(path_).status(),
              Status::Error("accounts " + path_ + c.want));
  }
  EXPECT_EQ(
      ReadAccounts(path_ + ".none").status(),
      Status::Error("accounts " + path_ + ".none: No such file or directory"));
  // The extra line feed makes an empty second line, which is accepted.
  Write(good + "\n");
  EXPECT_THAT(ReadAccounts(path_), Succeeds());
}

}  // namespace
}  // namespace chatrpc::server
