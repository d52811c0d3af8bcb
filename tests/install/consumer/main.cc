// A program outside the tree that uses the installed headers and libraries
// the way another project would, through a shared library of its own
// (checks.cc). FOUND_CHATRPC_VERSION is the version its build found the
// package with (CMake's package version, or pkg-config's).
#include "checks.h"

int main() { return RunChecks(FOUND_CHATRPC_VERSION); }
