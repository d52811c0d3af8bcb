#pragma once
// TempDir: a fresh directory for one test's files, removed with everything
// in it at the end of scope.

#include <string>

namespace chatrpc::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Empty when no directory could be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A whole file's contents; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace chatrpc::testutil
