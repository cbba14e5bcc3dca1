#include "pkg/httpclient/ip_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace kuvo::httpclient {

IPAddress IPAddress::V4(std::array<std::uint8_t, 4> bytes) {
  IPAddress a;
  a.is4_ = true;
  std::memcpy(a.bytes_.data(), bytes.data(), 4);
  return a;
}

IPAddress IPAddress::V6(std::array<std::uint8_t, 16> bytes) {
  IPAddress a;
  a.is4_ = false;
  a.bytes_ = bytes;
  return a;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf.data()) != 1) return std::nullopt;
    return V4({buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) != 1) return std::nullopt;
  return V6(buf);
}

std::optional<IPAddress> IPAddress::FromSockaddr(const void* sockaddr) {
  if (sockaddr == nullptr) return std::nullopt;
  sa_family_t family;
  std::memcpy(&family, static_cast<const char*>(sockaddr) + offsetof(struct sockaddr, sa_family),
              sizeof family);
  if (family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sockaddr, sizeof in);
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &in.sin_addr, 4);
    return V4(b);
  }
  if (family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sockaddr, sizeof in6);
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), &in6.sin6_addr, 16);
    return V6(b);
  }
  return std::nullopt;
}

bool IPAddress::Is4In6() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IPAddress IPAddress::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string_view IPAddress::Bytes() const {
  return {reinterpret_cast<const char*>(bytes_.data()), is4_ ? 4u : 16u};
}

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(is4_ ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  return buf;
}

}  // namespace kuvo::httpclient
