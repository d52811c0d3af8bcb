/*
 * Builds a small certificate authority by running the openssl program in one temporary directory.
 * The constructor makes the CA's key and certificate first, then a signing request and a signed
 * certificate for each host, since signing reads the CA's files. The first command to fail puts
 * its output in error_ and ends the construction, so the three pairs keep empty paths unless every
 * step succeeded.
 */
#include "tests/testutil/test_ca.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "tests/testutil/child_process.h"

namespace chatrpc::testutil {
namespace {

// openssl 3.0's "ca" command wants a configuration; this one copies the
// names a request asks for into the certificate and checks nothing else.
constexpr const char* kCaConfig = R"([ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = copy
[any]
commonName = supplied
)";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

}  // namespace

// Overwrites existing targets; a copy that fails, for instance for a missing source, throws
// filesystem_error.
void CopyPair(const CertPair& from, const CertPair& to) {
  namespace fs = std::filesystem;
  fs::copy_file(from.cert, to.cert, fs::copy_options::overwrite_existing);
  fs::copy_file(from.key, to.key, fs::copy_options::overwrite_existing);
}

const TestCa& TestCa::Get() {
  static const TestCa* ca = new TestCa();  // lives until the program ends
  return *ca;
}

// The shell takes the first argument after the script as $0, here the directory, and the rest as
// "$@", so neither needs quoting. exec puts openssl in the shell's place, so the status waited for
// is its own. args must start with the subcommand, which the error text names.
bool TestCa::Openssl(const std::vector<std::string>& args) {
  // Relative paths are the CA's directory's.
  std::vector<std::string> shellArgs = {
      "-c", "cd \"$0\" && exec openssl \"$@\"", dir()};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  ChildProcess p("/bin/sh", shellArgs);
  p.CloseStdin();
  const std::optional<int> status = p.Wait();
  // An empty optional doesn't equal 0, so a missing exit status counts as a failure.
  if (status == 0) return true;
  error_ = "openssl " + args.front() + " failed: " + p.err();
  return false;
}

TestCa::TestCa() {
  caFile_ = dir() + "/ca.pem";
  // -nodes leaves the private key unencrypted, so nothing asks for a passphrase.
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:P-256", "-nodes"};
  // Writes a new key and a request: "other" yields other.key and other.csr.
  auto request = [&](const std::string& name, const std::string& cn) {
    std::vector<std::string> args = {"req"};
    args.insert(args.end(), ecKey.begin(), ecKey.end());
    args.insert(args.end(), {"-keyout", name + ".key", "-out", name + ".csr",
                             "-subj", "/CN=" + cn});
    return Openssl(args);
  };
  // Turns name.csr into name.pem. The host names come from the extension file, as the requests
  // made above carry only a common name.
  auto sign = [&](const std::string& name, const std::string& ext) {
    WriteText(dir() + "/" + name + ".ext", "subjectAltName=" + ext + "\n");
    return Openssl({"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem",
                    "-CAkey", "ca.key", "-CAcreateserial", "-days", "30",
                    "-extfile", name + ".ext", "-out", name + ".pem"});
  };
  auto pair = [&](const std::string& name) {
    return CertPair{dir() + "/" + name + ".pem", dir() + "/" + name + ".key"};
  };

  std::vector<std::string> caArgs = {"req", "-x509"};
  caArgs.insert(caArgs.end(), ecKey.begin(), ecKey.end());
  caArgs.insert(caArgs.end(), {"-keyout", "ca.key", "-out", "ca.pem", "-days",
                               "30", "-subj", "/CN=chat test CA"});
  if (!Openssl(caArgs)) return;
  if (!request("localhost", "localhost") ||
      !sign("localhost", "DNS:localhost,IP:127.0.0.1")) {
    return;
  }
  if (!request("other", "other.example") ||
      !sign("other", "DNS:other.example")) {
    return;
  }
  // A validity wholly in the past needs "ca", which takes explicit dates.
  WriteText(dir() + "/ca.cnf", kCaConfig);
  // "ca" expects its database and serial file to exist already: an empty index means nothing
  // issued yet, and the serial is hexadecimal.
  WriteText(dir() + "/index.txt", "");
  WriteText(dir() + "/serial", "1000\n");
  WriteText(dir() + "/expired.ext",
            "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Valid for one day, from 1 to 2 January 2020. It has the same names as the localhost
  // certificate, so a host name check passes and the dates are what a client rejects. -batch drops
  // the confirmation questions, which couldn't be answered with stdin closed.
  if (!request("expired", "localhost") ||
      !Openssl({"ca", "-batch", "-config", "ca.cnf", "-cert", "ca.pem",
                "-keyfile", "ca.key", "-in", "expired.csr", "-out",
                "expired.pem", "-startdate", "20200101000000Z", "-enddate",
                "20200102000000Z", "-extfile", "expired.ext", "-notext"})) {
    return;
  }
  localhost_ = pair("localhost");
  otherHost_ = pair("other");
  expired_ = pair("expired");
}

}  // namespace chatrpc::testutil
