#pragma once

// The built-in tool set: the options that configure it, the definition record every tool
// family produces, the helpers the handlers share, and the one registration routine that hands
// every definition to the registry.
//
// Inside this namespace `Result` names the executor's result (tool::Result); the expected type
// is written `kuvo::Result<...>` in full.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/registry.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/log/log.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::tool::builtin {

// The root of the file tools when none is configured: "tools" inside "data".
inline constexpr std::string_view kDefaultFSRoot = "data/tools";
// The read and write limit of the file tools when none is configured.
inline constexpr std::int64_t kDefaultMaxBytes = 1048576;

// The addresses of the fixed outside services of the web tools. Only code sets them (tests
// point them at local fakes); no setting reaches them.
struct WebEndpoints {
  std::string DuckDuckGo = "https://html.duckduckgo.com/html/";
  std::string Brave = "https://api.search.brave.com/res/v1/web/search";
  std::string CentralBank = "https://www.tcmb.gov.tr/kurlar/today.xml";
};

// The configuration of the set. Passed by value: every definitions function keeps its own copy
// in its handlers, so later changes to the caller's record never reach a handler. Zero values
// mean the set's own defaults.
struct Options {
  std::string FSRoot{};                    // root of the file tools
  // Accounts are on: each user's file tools and programs work in a folder of its own below
  // the root, and a call without a user is refused.
  bool AccountFolders = false;
  std::vector<std::string> ExecAllowed{};  // programs sys.exec may start; empty: no sys.exec
  std::int64_t MaxReadBytes = 0;           // read limit of the file tools
  std::int64_t MaxWriteBytes = 0;          // write limit of fs.write_text
  timefmt::Duration ExecTimeout{0};        // time limit of one program run
  // Programs still running when it ends are killed, and none starts after: the server's
  // shutdown. Never ends by default.
  Context ExecStop = Context::Background();
  std::shared_ptr<const timefmt::Clock> Clock{};  // null: the system clock
  bool WebEnabled = false;                        // the web tools are wanted
  std::shared_ptr<httpclient::Client> HTTPClient{};       // client of the web tools
  std::shared_ptr<httpclient::Client> WebSearchClient{};  // client for a local search instance
  std::string WebSearchProvider{};
  std::string WebSearchURL{};
  std::string WebSearchKey{};  // credential of the search API; sent only as a request header
  bool BizEnabled = false;     // the business-record tools are wanted
  std::string BizPath{};       // the business-records file
  std::string ConfirmMode{};   // carried for callers; no built-in tool reads it
  std::shared_ptr<log::Logger> Logger{};  // registration warnings; null: nothing is logged
  WebEndpoints Endpoints{};               // never from configuration

  // FSRoot lexically cleaned, or the default root when it is blank. May be relative.
  std::string fsRoot() const;
  // MaxReadBytes when above 0, else 1048576.
  std::int64_t maxRead() const;
  // MaxWriteBytes when above 0, else 1048576.
  std::int64_t maxWrite() const;
  // Clock's time when a clock is set, else the current time.
  timefmt::Time clock() const;
  // One warning through Logger; nothing without one.
  void log(std::string_view msg, std::initializer_list<log::Attr> attrs = {}) const;
};

// One built-in tool: its record (name, title, description, schemas, ui, permissions, risk,
// time limit and tags; registration fills the rest), its handler and whether a newly stored
// record starts enabled.
struct Def {
  tool::Tool Tool;
  tool::Handler Handler;
  bool Enabled = true;
};

// Path p cleaned lexically: repeated separators, "." elements and ".." elements that follow a
// name are removed, a trailing separator is dropped; "" becomes ".".
std::string cleanPath(std::string_view p);

namespace detail {

// One argument of Fail's format.
using FormatArg = std::variant<std::string, std::int64_t, std::uint64_t, double, bool>;

template <class T>
FormatArg toFormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) {
    return v;
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) {
    return static_cast<std::int64_t>(v);
  } else if constexpr (std::is_integral_v<U>) {
    return static_cast<std::uint64_t>(v);
  } else if constexpr (std::is_floating_point_v<U>) {
    return static_cast<double>(v);
  } else {
    return std::string(std::string_view(v));
  }
}

// The format with its verbs filled in order: %s text, %q quoted text (a number: a quoted
// character), %d integer, %v any value, %g shortest number, %.Nf fixed decimals, %% a percent
// sign. A verb without an argument writes "%!v(MISSING)".
std::string formatArgs(std::string_view format, std::span<const FormatArg> args);

// v in the shortest form that reads back to the same double: plain decimals, or exponent form
// (1e+06, 1.5e-05) when the decimal exponent is below -4 or at least 6.
std::string formatG(double v);

}  // namespace detail

// A FailedError of the tool with the reason made from the format and the arguments. It wraps
// no cause, so it is never retried.
template <class... Args>
Error Fail(std::string_view tool_name, std::string_view format, const Args&... args) {
  const detail::FormatArg list[] = {detail::toFormatArg(args)..., detail::FormatArg{false}};
  std::span<const detail::FormatArg> used(list, sizeof...(Args));
  return tool::NewFailedError(std::string(tool_name), detail::formatArgs(format, used));
}

// The text under key exactly as supplied (empty when the value is not text), and whether it is
// not blank after trimming white space.
std::pair<std::string, bool> inputString(const nlohmann::json& input, std::string_view key);

// An optional whole number of the input: a number under key (a fraction cut toward zero); any
// other value, or none, gives def. The result is then held within [min, max].
std::int64_t intInput(const nlohmann::json& input, std::string_view key, std::int64_t def,
                      std::int64_t min, std::int64_t max);

// value rounded half away from zero to `places` decimals. A value that rounds to zero keeps
// its sign.
double round(double value, int places);

// The core tools kuvo.echo and kuvo.now, in this order.
std::vector<Def> Definitions(const Options& o);

// Every definition of the set, in registration order.
kuvo::Result<std::vector<Def>> allDefinitions(const Options& o);

// Registers the whole set: EnsureBuiltin and then SyncBuiltinFields for each definition in
// order, one warning naming the tools that are off. An error of allDefinitions registers
// nothing; an error of EnsureBuiltin stops at once (tools before it stay).
Error Register(const Context& ctx, tool::Registry& registry, const Options& o);

// The handlers of the core tools, exposed for tests.
kuvo::Result<nlohmann::json> echoHandler(const Context& ctx, const tool::Tool& t,
                                         const nlohmann::json& input);
kuvo::Result<nlohmann::json> nowHandler(const Options& o, const Context& ctx,
                                        const tool::Tool& t, const nlohmann::json& input);

}  // namespace kuvo::tool::builtin
