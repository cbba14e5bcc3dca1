#pragma once

// The file tools: read, write, delete, list, search and stat of text files below the tool
// root. Every path a caller gives is relative to the root; the lexical path rule refuses what
// climbs out, and every file-system step then goes through the root's descriptor
// (fsguard::Root), so a symbolic link below the root leads nowhere outside it and a pipe or
// device is never opened for reading or writing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/builtin/builtin.hpp"
#include "pkg/fsguard/fsguard.hpp"

namespace kuvo::tool::builtin {

// Rows a search visits at most before it stops, and returns at most.
inline constexpr std::int64_t kSearchMaxVisits = 5000;
inline constexpr std::int64_t kSearchMaxRows = 500;

// fs.read_text, fs.write_text and fs.delete, in this order.
std::vector<Def> fsCoreDefinitions(const Options& o);
// fs.list, fs.search and fs.stat, in this order.
std::vector<Def> fsDefinitions(const Options& o);

// The folder that holds the accounts' own folders below the tool root.
inline constexpr std::string_view kAccountsFolder = "users";

// The name of an account's folder below kAccountsFolder, safe by construction: a user id of the
// form "usr_" and 24 lower-case hexadecimal digits stands for itself; any other id becomes "id_"
// and the first 32 hexadecimal digits of its SHA-256 digest.
std::string accountFolder(std::string_view user_id);

// The user id the executor handed over with the tool, or "".
std::string callerOf(const tool::Tool& t);
// The client address group the executor handed over with the tool, or "" when unknown.
std::string addressGroupOf(const tool::Tool& t);

// The refusal of a call that carries no user while accounts are on; nothing otherwise.
std::optional<Error> withoutAccount(const Options& o, const tool::Tool& t);

// The root a call works in: the tool root, or with AccountFolders the calling account's folder
// below it (kAccountsFolder/accountFolder), made with permission bits 0700 on first use. The
// account's folder and the one holding it are never reached through a link.
kuvo::Result<fsguard::Root> callRoot(const Options& o, const tool::Tool& t);

// The operating system's reason of a file-system error without the path in it.
std::string baseErr(const Error& err);

// The path rule: the requested path, trimmed and cleaned with "/" as the separator, relative
// to the root ("." for the root itself); nothing when it is blank, absolute or climbs out.
std::optional<std::string> resolvePath(std::string_view requested);

// A whole number of the input: a float's fraction dropped, an integer unchanged; anything
// else is not one.
std::optional<std::int64_t> toInt(const nlohmann::json& value);

// text when it holds at most n bytes, else its first n bytes and "...(kısaltıldı)".
std::string cap(std::string_view text, std::size_t n);

// The handlers, exposed for tests. Those that write ask BeginChange of ctx before they do.
kuvo::Result<nlohmann::json> readTextHandler(const Context& ctx, const Options& o,
                                             const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> writeTextHandler(const Context& ctx, const Options& o,
                                              const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> deleteHandler(const Context& ctx, const Options& o,
                                           const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> listHandler(const Context& ctx, const Options& o,
                                         const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> searchHandler(const Context& ctx, const Options& o,
                                           const tool::Tool& t, const nlohmann::json& input);
kuvo::Result<nlohmann::json> statHandler(const Context& ctx, const Options& o,
                                         const tool::Tool& t, const nlohmann::json& input);

}  // namespace kuvo::tool::builtin
