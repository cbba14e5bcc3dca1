#include "pkg/httpclient/guard.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <unordered_set>
#include <utility>

namespace kuvo::httpclient {

namespace {

using namespace std::chrono_literals;

constexpr Duration kDialTimeout = 10s;
constexpr Duration kKeepAlive = 30s;
constexpr Duration kDefaultTimeout = 30s;
constexpr int kPinnedRedirects = 2;

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trimASCII(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// IPv4 ranges that are not globally reachable unicast, from the IANA special-purpose registry
// plus multicast and the reserved 240.0.0.0/4 (which holds the broadcast address).
struct Net4 {
  std::uint32_t net;
  int bits;
};
constexpr std::array<Net4, 15> kBlocked4 = {{
    {0x00000000, 8},   // 0.0.0.0/8 "this network"
    {0x0A000000, 8},   // 10.0.0.0/8 private
    {0x64400000, 10},  // 100.64.0.0/10 shared address space
    {0x7F000000, 8},   // 127.0.0.0/8 loopback
    {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
    {0xAC100000, 12},  // 172.16.0.0/12 private
    {0xC0000000, 24},  // 192.0.0.0/24 IETF protocol assignments
    {0xC0000200, 24},  // 192.0.2.0/24 documentation
    {0xC0586300, 24},  // 192.88.99.0/24 deprecated 6to4 relay anycast
    {0xC0A80000, 16},  // 192.168.0.0/16 private
    {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
    {0xC6336400, 24},  // 198.51.100.0/24 documentation
    {0xCB007100, 24},  // 203.0.113.0/24 documentation
    {0xE0000000, 4},   // 224.0.0.0/4 multicast
    {0xF0000000, 4},   // 240.0.0.0/4 reserved, 255.255.255.255 broadcast
}};

bool blocked4(std::uint32_t a) {
  for (const Net4& n : kBlocked4) {
    std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.net) return true;
  }
  return false;
}

std::uint32_t word(const IPAddress& a, std::size_t at) {
  return (std::uint32_t{a.At(at)} << 24) | (std::uint32_t{a.At(at + 1)} << 16) |
         (std::uint32_t{a.At(at + 2)} << 8) | std::uint32_t{a.At(at + 3)};
}

bool zeros(const IPAddress& a, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    if (a.At(i) != 0) return false;
  }
  return true;
}

// Whether the first `bits` bits of a equal those of prefix (given as up to 16 bytes).
bool inPrefix6(const IPAddress& a, std::initializer_list<std::uint8_t> prefix, int bits) {
  std::size_t i = 0;
  for (std::uint8_t p : prefix) {
    if (bits <= 0) break;
    std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a.At(i) & mask) != (p & mask)) return false;
    bits -= 8;
    ++i;
  }
  return true;
}

bool blocked6(const IPAddress& a) {
  // IPv4-mapped: the IPv4 address is what gets connected to.
  if (zeros(a, 0, 10) && a.At(10) == 0xff && a.At(11) == 0xff) return blocked4(word(a, 12));
  // IPv4-compatible (::/96, which holds :: and ::1 too): deprecated, never global.
  if (zeros(a, 0, 12)) return true;
  // Well-known NAT64 prefix: the translator connects to the embedded IPv4 address.
  if (inPrefix6(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) {
    return blocked4(word(a, 12));
  }
  // Everything outside 2000::/3 is not global unicast: the rest of ::/8, 64:ff9b:1::/48,
  // 100::/64, 5f00::/16, fc00::/7, fe80::/10, fec0::/10, ff00::/8 and the unassigned space.
  if ((a.At(0) & 0xe0) != 0x20) return true;
  // 6to4 carries the IPv4 address of the site in bits 16..47.
  if (inPrefix6(a, {0x20, 0x02}, 16)) return blocked4(word(a, 2));
  // Teredo carries the client's IPv4 address, bit-inverted, in the last 32 bits.
  if (inPrefix6(a, {0x20, 0x01, 0x00, 0x00}, 32)) return blocked4(~word(a, 12));
  if (inPrefix6(a, {0x20, 0x01, 0x00, 0x02, 0x00, 0x00}, 48)) return true;  // benchmarking
  if (inPrefix6(a, {0x20, 0x01, 0x00, 0x10}, 28)) return true;  // deprecated ORCHID
  if (inPrefix6(a, {0x20, 0x01, 0x0d, 0xb8}, 32)) return true;  // documentation
  if (inPrefix6(a, {0x3f, 0xff}, 20)) return true;              // documentation
  return false;
}

// One part of a lenient IPv4 literal: decimal, octal (leading 0) or hexadecimal (0x).
std::optional<std::uint64_t> parsePart(std::string_view p) {
  if (p.empty() || p.size() > 12) return std::nullopt;
  int base = 10;
  if (p.size() > 1 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
    if (p.empty()) return std::nullopt;
  } else if (p.size() > 1 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  std::uint64_t v = 0;
  for (char c : p) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  return v;
}

Error blockedError(const Error& sentinel, std::string_view what, std::string_view detail) {
  return errors::WithCause(
      sentinel.Message() + ": " + std::string(what) + " (" + std::string(detail) + ")", sentinel);
}

RedirectCheck redirectCap(int cap) {
  return [cap](const RedirectInfo& info) -> Error {
    if (info.hop > cap) {
      return errors::WithCause(std::string(kTooManyRedirects), ErrTooManyRedirects);
    }
    return {};
  };
}

// The connection settings both clients share.
Options baseOptions(Duration timeout) {
  Options opts;
  opts.connect_timeout = kDialTimeout;
  opts.tcp_keepalive = kKeepAlive;
  opts.request_timeout = timeout > Duration::zero() ? timeout : kDefaultTimeout;
  opts.proxy_from_environment = false;
  opts.follow_redirects = true;
  return opts;
}

std::string hostPort(std::string_view host, std::string_view port) {
  std::string h = lowerASCII(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::string(port);
}

}  // namespace

bool IsBlockedIP(const IPAddress& address) {
  if (address.Is4()) return blocked4(word(address, 0));
  return blocked6(address);
}

std::optional<IPAddress> ParseIPv4Lenient(std::string_view host) {
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  std::array<std::uint64_t, 4> parts{};
  std::size_t n = 0;
  for (;;) {
    if (n == 4) return std::nullopt;
    std::size_t dot = host.find('.');
    auto v = parsePart(host.substr(0, dot));
    if (!v) return std::nullopt;
    parts[n++] = *v;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  // Leading parts are one byte each; the last fills what is left.
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (parts[i] > 0xff) return std::nullopt;
  }
  const int last_bits = 8 * static_cast<int>(5 - n);
  if (parts[n - 1] >= (std::uint64_t{1} << last_bits)) return std::nullopt;
  std::uint32_t value = static_cast<std::uint32_t>(parts[n - 1]);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    value |= static_cast<std::uint32_t>(parts[i]) << (24 - 8 * i);
  }
  return IPAddress::V4({static_cast<std::uint8_t>(value >> 24),
                        static_cast<std::uint8_t>(value >> 16),
                        static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
}

Result<URLParts> SplitURL(std::string_view url) {
  if (url.find('\0') != std::string_view::npos) {
    return Fail(errors::New("httpclient: invalid URL: NUL byte"));
  }
  // An authority must follow the scheme; curl would otherwise take "http:/x" or "http:///x"
  // as the host x.
  std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://" ||
      url.size() <= colon + 3 || url[colon + 3] == '/' || url[colon + 3] == '\\') {
    return Fail(errors::New("httpclient: invalid URL: no host"));
  }
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(errors::New("httpclient: out of memory"));
  std::string text(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Fail(errors::New(std::string("httpclient: invalid URL: ") + curl_url_strerror(rc)));
  }
  URLParts out;
  auto get = [&](CURLUPart part, std::string& into) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) == CURLUE_OK && value != nullptr) {
      into = value;
      curl_free(value);
    }
  };
  get(CURLUPART_SCHEME, out.scheme);
  get(CURLUPART_HOST, out.host);
  get(CURLUPART_PORT, out.port);
  get(CURLUPART_URL, out.url);
  curl_url_cleanup(u);
  out.scheme = lowerASCII(out.scheme);
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  if (out.host.empty()) return Fail(errors::New("httpclient: invalid URL: no host"));
  return out;
}

std::shared_ptr<Client> NewGuardedClient(GuardOptions o) {
  Options opts = baseOptions(o.timeout);
  const int cap = std::clamp(o.max_redirects, 0, INT_MAX - 1);
  // The client's own stop sits one past the cap, so the refusal always carries our text.
  opts.max_redirects = cap + 1;
  opts.check_redirect = redirectCap(cap);
  Resolver inner = std::move(o.resolver);
  opts.resolver = [inner](const Context& ctx,
                          const std::string& host) -> Result<std::vector<IPAddress>> {
    if (auto ip = ParseIPv4Lenient(host)) return std::vector<IPAddress>{*ip};
    auto addrs = inner ? inner(ctx, host) : SystemResolve(ctx, host);
    if (!addrs && !ctx.Done()) return Fail(errors::Wrap(addrs.error(), "adres çözümlenemedi"));
    return addrs;
  };
  // The check stays in place when private targets are allowed: the host is still resolved
  // only once and the connection still pinned to what was resolved.
  std::function<bool(const IPAddress&)> is_blocked =
      o.is_blocked ? std::move(o.is_blocked) : std::function<bool(const IPAddress&)>(IsBlockedIP);
  opts.check_dial = [allow = o.allow_private, is_blocked, sentinel = o.blocked](
                        std::string_view host, const IPAddress& address) -> Error {
    if (allow || !is_blocked(address)) return {};
    return blockedError(sentinel, host, address.String());
  };
  return std::make_shared<Client>(std::move(opts));
}

std::string PinnedHost(std::string_view url) {
  auto parts = SplitURL(trimASCII(url));
  if (!parts) return {};
  std::string port = parts->port;
  if (port.empty()) port = parts->scheme == "https" ? "443" : "80";
  return hostPort(parts->host, port);
}

std::shared_ptr<Client> NewPinnedClient(PinnedOptions o) {
  auto allowed = std::make_shared<std::unordered_set<std::string>>();
  for (const std::string& h : o.hosts) {
    std::string entry = lowerASCII(trimASCII(h));
    if (!entry.empty()) allowed->insert(std::move(entry));
  }
  Options opts = baseOptions(o.timeout);
  opts.max_redirects = kPinnedRedirects + 1;
  opts.check_redirect = redirectCap(kPinnedRedirects);
  opts.check_target = [allowed, sentinel = o.blocked](std::string_view host, int port) -> Error {
    std::string key = hostPort(host, std::to_string(port));
    if (allowed->contains(key)) return {};
    return blockedError(sentinel, key, "izinli arama adresi değil");
  };
  if (o.resolver) {
    opts.resolver = std::move(o.resolver);
    opts.check_dial = [](std::string_view, const IPAddress&) { return Error(); };
  }
  return std::make_shared<Client>(std::move(opts));
}

}  // namespace kuvo::httpclient
