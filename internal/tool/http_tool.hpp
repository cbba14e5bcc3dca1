#pragma once

// User-defined HTTP tools and the clients through which tools reach the network. A tool of kind
// "http" describes one request in its configuration; its URL, body and header values hold
// "{{key}}" placeholders filled from the call's input. The request goes through a guarded
// client that refuses local, private and other non-public addresses unless the policy allows
// them. The built-in web tools share one guarded client (NewSafeClient) and, for a configured
// local search endpoint, a pinned client (NewPinnedClient).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tool/registry.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::tool {

// The request an "http" tool sends, read from its configuration.
struct HTTPConfig {
  std::string Method;                         // "method": trimmed, upper-cased, "GET" when empty
  std::string URL;                            // "url": URL template, trimmed, required
  std::map<std::string, std::string> Headers;  // "headers": name -> value template
  std::string BodyTemplate;                   // "bodyTemplate": empty means no body
  std::string Result;                         // "result": exactly "text" turns off JSON parsing
  // "secretHeaders": configured headers that carry credentials besides Authorization,
  // Proxy-Authorization and Cookie; none of them follows a redirect to another origin.
  std::vector<std::string> SecretHeaders;
};

// The configuration of t. Errors: "tool tanımı yok" (no tool), "config okunamadı: ..." (a
// member of the wrong type), "config.url zorunlu".
kuvo::Result<HTTPConfig> ReadHTTPConfig(const Tool* t);

// The handler of one call of an "http" tool; the registry calls it on every resolve (plug it in
// with Registry::SetHTTPHandlerFactory). An unreadable configuration or a URL template that
// HTTPConfigErrors refuses gives a ValidationError ("config" or "config.url").
kuvo::Result<Handler> NewHTTPHandler(const Tool& t, const HTTPPolicy& p);

// The guarded client of the built-in web tools: private targets allowed or not, a whole-request
// limit (0 or less: 30 s), at most 5 redirects. Refusals wrap ErrBlockedTarget.
std::shared_ptr<httpclient::Client> NewSafeClient(bool allow_private, timefmt::Duration timeout);

// The host-and-port text of url for NewPinnedClient ("host:port", IPv6 in brackets, host
// lower-cased, the scheme's default port filled in); empty when url has no usable host.
std::string PinnedHost(std::string_view url);

// A client that connects only to the given host-and-port pairs, whatever their addresses, with
// the policy's Timeout (0 or less: 30 s) and at most 2 redirects. A request elsewhere fails
// with "<ErrBlockedTarget>: host:port (izinli arama adresi değil)" wrapping ErrBlockedTarget.
std::shared_ptr<httpclient::Client> NewPinnedClient(const std::vector<std::string>& hosts,
                                                    const HTTPPolicy& p);

// The field errors of an "http" record whose request could never be read, sent, or could be
// split or smuggled: a member of the wrong JSON type, named by its field ("config.url" for
// "url": 5, "config.headers" for a header value that is a list or an object; a number or
// boolean header value is read as its text), a URL template that is not an absolute http(s) URL
// with its placeholders emptied (blankPlaceholders) or names a port outside 1..65535
// ("config.url"), a method or header name that is not an HTTP token, a header holding CR, LF or
// NUL, a header the client writes itself from the body and the URL (Content-Length,
// Transfer-Encoding, Host, Connection, Keep-Alive, TE, Trailer, Upgrade, Proxy-Connection, in
// any case: "config.headers"). Empty for other kinds and for a configuration with no URL yet (a
// draft, which fails when the tool is resolved).
std::vector<FieldError> HTTPConfigErrors(const Tool& t);

// Hides the keys an "http" tool's configuration carries, for an account that is not an
// administrator: under every member name a run reads the URL from (any spelling that folds to
// "url"), the URL becomes maskURL of it; under every one it reads headers from, each header
// value that is not null becomes "***". Other members stay as stored, and a configuration that
// is no object is left alone.
void MaskHTTPConfig(nlohmann::json& config);

// The building blocks, open to this package's tests.

// The URL template with what could carry a key hidden as "***", read with the separators a run
// sends (the characters of a placeholder's key are none): the user information; in the query
// and the fragment, each value after its "name=", and the whole of a part with no name ("?KEY")
// or with a name some server could split further (";", or "=", "&", ";" percent-encoded).
std::string maskURL(std::string_view url);

// Redirects a policy lets a client follow: MaxRedirects when above 0, else 2.
int maxRedirects(const HTTPPolicy& p);

// The guarded client for a policy; resolver empty means the system resolver.
std::shared_ptr<httpclient::Client> newSafeHTTPClient(const HTTPPolicy& p,
                                                      httpclient::Resolver resolver = {});

// Where a placeholder's value goes, which decides how it is escaped.
enum class Place { kURL, kBody, kHeader };

// The template with every placeholder replaced by lookupString of its top-level key, escaped
// for the place. A placeholder runs from "{{" to the next "}}"; its key is the text between,
// with the Unicode white space around it trimmed, whatever else it holds ("{{ ad soyad }}" is
// the key "ad soyad"). Substituted text is never read again; an unclosed "{{" and everything
// after it stay as written.
std::string renderTemplate(std::string_view tmpl, const nlohmann::json& input, Place place);

// The template with every placeholder emptied to "{{}}": how a URL template is judged, when it
// is stored and when it runs, whatever its keys hold. Braces cannot stand in a host or a port,
// and no percent-encoded value carries URL syntax, so every rendering of a template that reads
// as a URL this way names the same origin.
std::string blankPlaceholders(std::string_view tmpl);

// "scheme://host:port" of an absolute URL: scheme and host lower-cased, IPv6 in brackets, the
// scheme's default port filled in; "" when it does not parse.
std::string originOf(std::string_view url);

// The text of input[key]: "" when absent, else json::PlainText of it (null too gives "").
std::string lookupString(const nlohmann::json& input, std::string_view key);

// Sends the request a configuration describes for one input and turns the answer into the
// tool's output {"status", "body", "truncated" (only when cut), "json" (when parsed)}. A
// rendered URL whose origin is not the template's is refused (ErrBlockedTarget) unsent. A
// configured header the client writes itself (as HTTPConfigErrors lists) is not sent, and a
// header value that renders as only blanks is sent empty.
kuvo::Result<nlohmann::json> callHTTP(const Context& ctx, httpclient::Client& client,
                                      const nlohmann::json& input, const HTTPConfig& cfg,
                                      std::int64_t max_bytes);

}  // namespace kuvo::tool
