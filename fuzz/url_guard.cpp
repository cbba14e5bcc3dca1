// Addresses and URLs that tools, web pages and redirects hand the guarded client. Parsing must
// finish on any text. An address reads back from its own text; an IPv4 address is judged the
// same when it hides inside IPv6 (mapped or NAT64); a numeric host in any form is judged as the
// dotted quad it stands for; a URL that parses has a host and a lower-case scheme.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/httpclient/guard.hpp"
#include "pkg/httpclient/ip_address.hpp"

namespace h = kuvo::httpclient;

namespace {

void checkAddress(const h::IPAddress& ip) {
  const bool blocked = h::IsBlockedIP(ip);
  auto back = h::IPAddress::Parse(ip.String());
  if (!back || *back != ip) __builtin_trap();
  if (!ip.Is4()) return;
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::array<std::uint8_t, 16> nat64{0x00, 0x64, 0xff, 0x9b};
  for (int i = 0; i < 4; ++i) mapped[12 + i] = nat64[12 + i] = ip.At(i);
  if (h::IsBlockedIP(h::IPAddress::V6(mapped)) != blocked) __builtin_trap();
  if (h::IsBlockedIP(h::IPAddress::V6(nat64)) != blocked) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ip = h::IPAddress::Parse(text)) checkAddress(*ip);
  if (auto ip = h::ParseIPv4Lenient(text)) {
    if (!ip->Is4()) __builtin_trap();
    checkAddress(*ip);
  }
  if (size >= 16) {
    std::array<std::uint8_t, 16> raw;
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = data[i];
    checkAddress(h::IPAddress::V6(raw));
    checkAddress(h::IPAddress::V4({raw[0], raw[1], raw[2], raw[3]}));
  }

  if (auto url = h::SplitURL(text)) {
    if (url->host.empty()) __builtin_trap();
    for (char c : url->scheme) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
    (void)h::PinnedHost(text);
    if (auto ip = h::ParseIPv4Lenient(url->host)) checkAddress(*ip);
  }
  return 0;
}
