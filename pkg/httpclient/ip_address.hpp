#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kuvo::httpclient {

// An IPv4 or IPv6 address as a value. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) stays IPv6
// until Unmap() turns it into the IPv4 address it stands for; the dial check is always handed
// the unmapped form, so a rule written for 127.0.0.0/8 also catches ::ffff:127.0.0.1.
class IPAddress {
 public:
  IPAddress() = default;

  static IPAddress V4(std::array<std::uint8_t, 4> bytes);
  static IPAddress V6(std::array<std::uint8_t, 16> bytes);
  // Dotted quad or IPv6 text (no brackets, no zone); nullopt for anything else.
  static std::optional<IPAddress> Parse(std::string_view text);
  // From a struct sockaddr of family AF_INET or AF_INET6; nullopt for other families.
  static std::optional<IPAddress> FromSockaddr(const void* sockaddr);

  bool Is4() const { return is4_; }
  bool Is6() const { return !is4_; }
  // True for ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The IPv4 address behind an IPv4-mapped IPv6 address; any other address unchanged.
  IPAddress Unmap() const;

  // 4 bytes for IPv4, 16 for IPv6.
  std::string_view Bytes() const;
  std::uint8_t At(std::size_t i) const { return bytes_[i]; }

  // "127.0.0.1", "::1", "::ffff:127.0.0.1".
  std::string String() const;

  friend bool operator==(const IPAddress& a, const IPAddress& b) {
    return a.is4_ == b.is4_ && a.bytes_ == b.bytes_;
  }

 private:
  bool is4_ = true;
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace kuvo::httpclient
