#pragma once

// A MongoDB wire-protocol server on loopback for the database tests: a Java process with an
// in-memory backend, started on first use and shared by every test of the binary.

#include <string>

namespace kuvo::testing {

// "mongodb://127.0.0.1:<port>" of the running server. Starts it on the first call and waits
// until it answers ping; a test binary that never calls this starts no server.
const std::string& MongoURI();

// A database name not used before in this process, so tests sharing the server stay apart.
std::string FreshDatabase();

}  // namespace kuvo::testing
