#pragma once

// The one HTTP client of the process, over libcurl. Every outbound HTTP request goes through a
// Client: the language-model backend, speech engines, web tools and HTTP tools. It adds to plain
// libcurl what those callers need: cancellation through a Context that aborts promptly even on
// an idle connection, bodies read as they stream, response-size caps, redirect control with a
// hook, proxies only when asked, and a dial check that sees every resolved address and pins the
// connection to the addresses it approved.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/ip_address.hpp"

namespace kuvo::httpclient {

using Duration = std::chrono::nanoseconds;

// The failures callers tell apart, found along an error's chain with errors::Is. A cancelled or
// expired Context is reported as the context's own Err() (ErrCanceled, ErrDeadlineExceeded),
// never wrapped.
inline const Error ErrConnectionRefused = errors::New("connection refused");
inline const Error ErrTimeout = errors::New("timeout");
inline const Error ErrResponseTooLarge = errors::New("httpclient: response body too large");
// The body ended before the length the server announced (or mid-chunk).
inline const Error ErrUnexpectedEOF = errors::New("unexpected EOF");
inline const Error ErrTooManyRedirects = errors::New("httpclient: too many redirects");
// The dial check refused an address, or the connection went to an address it had not seen.
inline const Error ErrDialBlocked = errors::New("httpclient: address not allowed");

// A request that cannot go out as written: a method or header name that is not an HTTP token,
// or a header value holding CR, LF or NUL, any of which could split or smuggle a request.
inline const Error ErrInvalidRequest = errors::New("httpclient: invalid request");

// True for a non-empty run of HTTP token characters (letters, digits and !#$%&'*+-.^_`|~), the
// only valid form of a method or a header name.
bool ValidToken(std::string_view s);
// False when the value holds CR, LF or NUL.
bool ValidHeaderValue(std::string_view s);

// Payload of the error a request fails with: `Get "url": <cause>` names the operation and the
// address and wraps the cause, so callers can show the cause without repeating the address.
struct URLError {
  std::string op;   // "Get", "Post", ...
  std::string url;  // with its password shown as "***"
};

// Payload of a failure to open the connection at all (name resolution, refused, unreachable,
// connect time-out): nothing was sent, so the request may safely be tried again.
struct DialError {
  std::string address;  // "host:port"
};
// True when err's chain holds a DialError.
bool IsDialError(const Error& err);

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A header name in canonical form: the first letter and each letter after "-" upper case, the
// rest lower case ("content-TYPE" -> "Content-Type").
std::string CanonicalHeaderName(std::string_view name);

// The first value of the header named name (ASCII case-insensitive), or nullopt.
std::optional<std::string> GetHeader(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url{};
  Headers headers{};
  std::string body{};
  // Limit on the whole exchange, body included; 0: none (the context still applies).
  Duration timeout{0};
  // Largest body accepted; a longer one fails the read with ErrResponseTooLarge after the
  // first max_response_bytes bytes were delivered. 0: no cap. Enforced on the bytes as they
  // arrive, so a chunked reply without a length cannot get around it.
  std::int64_t max_response_bytes = 0;
  // Headers, besides Authorization, Proxy-Authorization and Cookie, that carry credentials:
  // all of them are dropped once a redirect leaves the origin (scheme, host and port) of the
  // request, and stay dropped for the rest of the chain. Names match ASCII case-insensitively.
  std::vector<std::string> sensitive_headers{};
};

// One redirect about to be followed.
struct RedirectInfo {
  int status = 0;
  std::string from;  // the URL that answered with the redirect
  std::string to;    // the absolute target
  int hop = 0;       // 1 for the first redirect of the request
};

// Returns an error to refuse a redirect; the request then fails with that error.
using RedirectCheck = std::function<Error(const RedirectInfo&)>;
// Inspects one resolved address of host before any connection is made; an error refuses the
// request. Called for every address the name resolved to, in the resolver's order, always with
// the unmapped form of IPv4-mapped IPv6 addresses.
using DialCheck = std::function<Error(std::string_view host, const IPAddress& address)>;
// Resolves a host name to addresses. The default asks the system resolver; tests give their own.
using Resolver =
    std::function<Result<std::vector<IPAddress>>(const Context& ctx, const std::string& host)>;
// The system resolver the client uses when Options::resolver is empty: every IPv4 and IPv6
// address of host, in the resolver's order, without repeats. A cancelled context returns its
// Err() at once.
Result<std::vector<IPAddress>> SystemResolve(const Context& ctx, const std::string& host);
// Inspects the host (as the URL names it, without brackets) and port (the scheme's default
// filled in) of the request and of every redirect target before anything is resolved or
// connected; an error refuses the request.
using TargetCheck = std::function<Error(std::string_view host, int port)>;

struct Options {
  // Time to open a connection; 0: curl's default.
  Duration connect_timeout = std::chrono::seconds(30);
  // Time from the start of a request until the reply's headers are in; 0: no limit.
  Duration header_timeout{0};
  bool follow_redirects = true;
  int max_redirects = 10;
  RedirectCheck check_redirect;
  // Use http_proxy / https_proxy / no_proxy from the environment. Off by default: requests go
  // straight to their host. Requests to localhost and loopback addresses are never proxied.
  bool proxy_from_environment = false;
  // When set, every host is resolved once by `resolver`, each address is checked, and the
  // connection may only go to those addresses (a proxy is never used then).
  DialCheck check_dial;
  Resolver resolver;
  // Idle connections kept for reuse, in all; 0 keeps none.
  int max_idle_connections = 64;
  // An idle connection older than this is not reused.
  Duration idle_timeout = std::chrono::seconds(90);
  // Limit on the whole exchange of every request, body included; a request's own timeout
  // applies when it is shorter. 0: none.
  Duration request_timeout{0};
  // Idle time before TCP keep-alive probes start, and between them; 0: the system's default.
  Duration tcp_keepalive{0};
  TargetCheck check_target{};
};

class Client;
struct Transfer;

// A reply whose headers have arrived; the body is read on demand. Not safe for concurrent use.
// Destroying it (or Close) abandons what is left of the body.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int Status() const;
  const Headers& GetHeaders() const;
  std::optional<std::string> Header(std::string_view name) const;
  // The URL that answered, after redirects.
  const std::string& URL() const;

  // Copies up to n bytes of the body into buf, waiting for them as needed. Returns 0 at the
  // end of the body. Errors: the context's Err() when it ended, ErrUnexpectedEOF,
  // ErrResponseTooLarge, ErrTimeout or a receive error. An error is sticky.
  Result<size_t> Read(char* buf, size_t n);
  // The rest of the body, stopping with an error after `limit` bytes when limit > 0.
  Result<std::string> ReadAll(size_t limit = 0);
  // The rest of the body up to `limit` bytes, without error when there is more (the rest is
  // abandoned); read failures end it early with what was read.
  std::string ReadSome(size_t limit);
  void Close();

 private:
  friend class Client;
  explicit Response(std::unique_ptr<Transfer> t);
  std::unique_ptr<Transfer> t_;
};

// A whole reply.
struct FullResponse {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;
};

// Safe for concurrent use; keeps a pool of idle connections. Responses may outlive the Client.
class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns once the reply's headers have arrived (after following
  // redirects, when enabled). Failures are wrapped as `Post "url": <cause>`, except the
  // context's own error, which is returned as it is. A request with an invalid method or
  // header fails with ErrInvalidRequest before anything is resolved or sent.
  Result<std::unique_ptr<Response>> Send(const Context& ctx, Request req);

  // Send plus ReadAll.
  Result<FullResponse> Do(const Context& ctx, Request req);

  // Streams the body through on_data as it arrives. on_head sees the reply before the body;
  // either callback returns false to stop early, which is not an error.
  Error Stream(const Context& ctx, Request req, const std::function<bool(const Response&)>& on_head,
               const std::function<bool(std::string_view)>& on_data);

  const Options& options() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace kuvo::httpclient
