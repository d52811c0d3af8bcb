#pragma once
// TestCa: a throwaway certificate authority and the certificates the TLS
// tests present, made with the openssl program in a directory of their own:
// one for localhost and 127.0.0.1, one for another host name, one for
// localhost that expired in 2020. Made once per test program (EC keys, a
// fraction of a second) and shared; the files stay until the program ends.

#include <string>
#include <vector>

#include "tests/testutil/temp_dir.h"

namespace chatrpc::testutil {

struct CertPair {
  std::string cert;  // PEM certificate path
  std::string key;   // PEM private key path
};

// Copies from's two files over to's, as a renewal would.
void CopyPair(const CertPair& from, const CertPair& to);

class TestCa {
 public:
  // The shared one; ok() is false (with the reason in error()) when openssl
  // failed.
  static const TestCa& Get();

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& dir() const { return dir_.path(); }
  // The CA's certificate: the file a client is told to trust.
  const std::string& caFile() const { return caFile_; }
  const CertPair& localhost() const { return localhost_; }
  const CertPair& otherHost() const { return otherHost_; }
  const CertPair& expired() const { return expired_; }

 private:
  TestCa();
  // Runs openssl with args in dir_; on failure records its output.
  bool Openssl(const std::vector<std::string>& args);

  TempDir dir_;
  std::string error_;
  std::string caFile_;
  CertPair localhost_, otherHost_, expired_;
};

}  // namespace chatrpc::testutil
