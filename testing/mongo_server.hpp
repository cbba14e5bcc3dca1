#pragma once

// A MongoDB wire-protocol server on loopback for the database tests: a Java process with an
// in-memory backend. Under ctest one server serves the whole run (the database fixture starts it
// and names it in KUVO_MONGO_URI_FILE); a test binary run on its own starts its own on first use
// and shares it between its tests.

#include <string>

namespace kuvo::testing {

// "mongodb://127.0.0.1:<port>" of the running server. On the first call it takes the server
// named by KUVO_MONGO_URI, or the one whose URI is in the file KUVO_MONGO_URI_FILE when that
// answers ping, and otherwise starts one and waits until it answers ping; a test binary that
// never calls this starts no server.
const std::string& MongoURI();

// A database name not used before on the server, so tests sharing it stay apart (test processes
// of one run share the server too).
std::string FreshDatabase();

// Drops the named database of the server, as an operator replacing it with an empty one would;
// throws when the server refuses.
void DropDatabase(const std::string& name);

// The database fixture of a test run. StartSharedServer starts a server that outlives the calling
// process, ends when the process `owner` ends (or with StopSharedServer), keeps its state in
// `dir` and writes its URI to <dir>/uri once it answers ping; it throws when the server does not
// come up. StopSharedServer stops the server started in `dir`, if it still runs.
void StartSharedServer(const std::string& dir, int owner);
void StopSharedServer(const std::string& dir);

}  // namespace kuvo::testing
