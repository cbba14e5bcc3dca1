#pragma once

// sys.exec: one program from the administrator's allow-list, started directly with its
// arguments (no shell), with what it printed and how it ended as the result.
//
// A program runs with a minimal environment (PATH, LANG, HOME; never the server's secrets), in
// the tool root (with accounts on, in the calling account's own folder there), with standard
// input closed, in a process group of its own and without capabilities; when the server runs as
// root, as the overflow user, which the folder it works in is handed to. When it ends, at the
// time limit or when the server stops, everything it started is killed, also what left its
// process group or session (exec_launch.hpp), so neither a leftover child nor one that holds the
// output pipes open can keep the call waiting or outlive it.

#include <cstddef>
#include <string>
#include <vector>

#include "internal/tool/builtin/builtin.hpp"
#include "internal/tool/tool.hpp"

namespace kuvo::tool::builtin {

// The most bytes of each stream a result shows; a longer stream ends with kExecCutMarker.
inline constexpr std::size_t kExecStreamLimit = 65536;
inline constexpr std::string_view kExecCutMarker = "...(kısaltıldı)";

// Definitions followed by sys.exec when ExecAllowed holds any entry (blank ones count).
std::vector<Def> DefinitionsWithExec(const Options& o);

// The handler of sys.exec for the allow-list and time limit of o (60 s when not above 0).
tool::Handler execHandler(const Options& o);

// The environment a program gets: PATH, LANG and HOME from the server's own environment (PATH
// and LANG have defaults when unset), as "NAME=value" texts.
std::vector<std::string> execEnvironment();

}  // namespace kuvo::tool::builtin
