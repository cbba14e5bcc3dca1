#pragma once

// The two doors through which the server reaches the network on behalf of a user or the model.
// The guarded client judges every address a host resolves to and refuses anything that is not
// a globally reachable unicast address, so neither a tool definition nor a web page can aim it
// at this machine or its network unless the administrator allowed that. The pinned client
// judges nothing but trusts exactly the host-and-port pairs it was built with, for an endpoint
// the administrator configured on purpose (which may well be local).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.hpp"
#include "pkg/httpclient/httpclient.hpp"
#include "pkg/httpclient/ip_address.hpp"

namespace kuvo::httpclient {

// The text of the refusal of a redirect past a client's cap; the error also wraps
// ErrTooManyRedirects.
inline constexpr std::string_view kTooManyRedirects = "çok fazla yönlendirme";

// True for every address that is not a globally reachable unicast address: unspecified,
// "this network", loopback, private, shared (CGNAT), link-local, site-local, unique-local,
// multicast, broadcast, reserved, benchmarking and documentation ranges, and the other
// special-purpose blocks that are not globally reachable. An IPv4 address carried inside IPv6
// (IPv4-mapped, NAT64 64:ff9b::/96, 6to4, Teredo) is judged by the IPv4 address it carries;
// IPv4-compatible (::/96) and local-use NAT64 (64:ff9b:1::/48) addresses are always refused.
bool IsBlockedIP(const IPAddress& address);

// An IPv4 address written in any numeric form the system's address parser accepts (one to
// four parts, each decimal, octal with a leading 0 or hexadecimal with 0x; the last part fills
// the remaining bytes; one trailing dot allowed): "0177.0.0.1", "2130706433", "0x7f.1" and
// "127.1" are all 127.0.0.1. nullopt for anything else. Such a host is judged as the address it
// stands for and never goes to a name resolver.
std::optional<IPAddress> ParseIPv4Lenient(std::string_view host);

// An absolute URL as the client reads it.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // without brackets; numeric IPv4 forms normalised to the dotted quad
  std::string port;    // as written; empty when absent
  std::string url;     // the URL written out again
};

// Parses an absolute URL with a host ("scheme://host..."). Any scheme is accepted here;
// callers decide which ones they serve.
Result<URLParts> SplitURL(std::string_view url);

// What a guarded client allows.
struct GuardOptions {
  // Skip the address check (every resolved address is still the one connected to).
  bool allow_private = false;
  // Redirects followed at most; a further one fails with kTooManyRedirects. Negative: 0.
  int max_redirects = 0;
  // Limit on a whole request, body included; 0 or less: 30 s.
  Duration timeout{0};
  // The error a refused address is reported with, as "<blocked>: host (address)" wrapping it.
  Error blocked = ErrDialBlocked;
  // Name resolution; empty: the system resolver. Tests answer with their own addresses.
  Resolver resolver{};
  // Which addresses are refused; empty: IsBlockedIP. Tests narrow it so that loopback fakes
  // can stand for public hosts.
  std::function<bool(const IPAddress&)> is_blocked{};
};

// A client that resolves each host (of the request and of every redirect) once, refuses the
// request when any of the addresses is blocked, and connects only to those addresses. Dial
// limit 10 s, TCP keep-alive 30 s, no proxy. Safe for concurrent use; keeps a connection pool.
std::shared_ptr<Client> NewGuardedClient(GuardOptions opts);

// The host-and-port text of a URL for a pinned client's allow-set: the lower-cased host
// (IPv6 in square brackets), ":" and the port (the explicit one, else 443 for https and 80 for
// any other scheme). Empty when the URL does not parse or has no host.
std::string PinnedHost(std::string_view url);

// What a pinned client allows.
struct PinnedOptions {
  // Host-and-port texts as PinnedHost writes them; trimmed and lower-cased, empty ones dropped.
  std::vector<std::string> hosts{};
  // Limit on a whole request, body included; 0 or less: 30 s.
  Duration timeout{0};
  // The error a refused host and port is reported with, as "<blocked>: host:port (izinli arama
  // adresi değil)" wrapping it.
  Error blocked = ErrDialBlocked;
  // Name resolution; empty: the system resolver, used by name with no address check.
  Resolver resolver{};
};

// A client that connects only to the given host-and-port pairs, of the request and of every
// redirect, whatever their addresses; it follows at most 2 redirects. Dial limit 10 s, TCP
// keep-alive 30 s, no proxy. Safe for concurrent use; keeps a connection pool.
std::shared_ptr<Client> NewPinnedClient(PinnedOptions opts);

}  // namespace kuvo::httpclient
