#pragma once
// What the consumer checks, in a shared library of its own.

#include <string_view>

// Checks that the headers carry expectedVersion (the version the package
// was found with), writes a record to a value stream and reads it back, then
// serves one procedure on a loopback port with rpc::Server and calls it over
// TCP. Prints "consumer: ok (chatrpc X.Y.Z)" and returns 0 when everything
// matched, else prints what went wrong and returns 1.
int RunChecks(std::string_view expectedVersion);
