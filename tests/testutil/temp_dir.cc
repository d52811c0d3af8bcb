/*
 * Wraps mkdtemp and remove_all, with an empty path standing for a directory that was never made.
 */
#include "tests/testutil/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace chatrpc::testutil {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "chat-test-XXXXXX").string();
  // mkdtemp fills in the X's in place, so it needs a writable buffer.
  if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  // Passing an error code keeps remove_all from throwing filesystem errors out of the destructor.
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace chatrpc::testutil
