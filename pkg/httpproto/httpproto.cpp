#include "pkg/httpproto/httpproto.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "pkg/limits/limits.hpp"

namespace kuvo::httpproto {

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed",
                                                         "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// A cursor over the text; every reader consumes on success only.
struct Scanner {
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (s.substr(0, lit.size()) != lit) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    // Longest names first would matter only if one were a prefix of another; these are not.
    for (size_t i = 0; i < N; ++i) {
      if (s.size() >= names[i].size() && equalFoldASCII(s.substr(0, names[i].size()), names[i])) {
        s.remove_prefix(names[i].size());
        if (index != nullptr) *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly n digits.
  bool Digits(int n, int* out) {
    if (s.size() < static_cast<size_t>(n)) return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    *out = v;
    return true;
  }
  // One or two digits.
  bool Day(int* out) {
    if (Digits(2, out)) return true;
    return Digits(1, out);
  }
  bool Clock(int* h, int* m, int* sec) {
    return Digits(2, h) && Lit(":") && Digits(2, m) && Lit(":") && Digits(2, sec);
  }
  bool Zone() {
    size_t n = 0;
    while (n < s.size() && std::isupper(static_cast<unsigned char>(s[n]))) ++n;
    if (n < 3) return false;
    s.remove_prefix(n);
    return true;
  }
};

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

std::optional<std::chrono::system_clock::time_point> makeTime(int y, int mon, int d, int h, int mi,
                                                              int sec) {
  if (mon < 1 || mon > 12 || d < 1 || d > daysInMonth(y, mon) || h > 23 || mi > 59 || sec > 59) {
    return std::nullopt;
  }
  int64_t secs = daysFromCivil(y, mon, d) * 86400 + h * 3600 + mi * 60 + sec;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::optional<std::chrono::system_clock::time_point> parseIMF(std::string_view text) {
  Scanner sc{text};
  int mon = 0, d = 0, y = 0, h = 0, mi = 0, sec = 0;
  if (!sc.Name(kShortDays, nullptr) || !sc.Lit(", ") || !sc.Digits(2, &d) || !sc.Lit(" ") ||
      !sc.Name(kMonths, &mon) || !sc.Lit(" ") || !sc.Digits(4, &y) || !sc.Lit(" ") ||
      !sc.Clock(&h, &mi, &sec) || !sc.Lit(" GMT") || !sc.s.empty()) {
    return std::nullopt;
  }
  return makeTime(y, mon + 1, d, h, mi, sec);
}

std::optional<std::chrono::system_clock::time_point> parseRFC850(std::string_view text) {
  Scanner sc{text};
  int mon = 0, d = 0, yy = 0, h = 0, mi = 0, sec = 0;
  if (!sc.Name(kLongDays, nullptr) || !sc.Lit(", ") || !sc.Digits(2, &d) || !sc.Lit("-") ||
      !sc.Name(kMonths, &mon) || !sc.Lit("-") || !sc.Digits(2, &yy) || !sc.Lit(" ") ||
      !sc.Clock(&h, &mi, &sec) || !sc.Lit(" ") || !sc.Zone() || !sc.s.empty()) {
    return std::nullopt;
  }
  int y = yy >= 69 ? 1900 + yy : 2000 + yy;
  return makeTime(y, mon + 1, d, h, mi, sec);
}

std::optional<std::chrono::system_clock::time_point> parseAsctime(std::string_view text) {
  Scanner sc{text};
  int mon = 0, d = 0, y = 0, h = 0, mi = 0, sec = 0;
  if (!sc.Name(kShortDays, nullptr) || !sc.Lit(" ") || !sc.Name(kMonths, &mon) || !sc.Lit(" ")) {
    return std::nullopt;
  }
  sc.Lit(" ");  // a one-digit day is padded with a blank
  if (!sc.Day(&d) || !sc.Lit(" ") || !sc.Clock(&h, &mi, &sec) || !sc.Lit(" ") ||
      !sc.Digits(4, &y) || !sc.s.empty()) {
    return std::nullopt;
  }
  return makeTime(y, mon + 1, d, h, mi, sec);
}

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text) {
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // civil_from_days
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT",
                std::string(kShortDays[weekday]).c_str(), d, std::string(kMonths[m - 1]).c_str(),
                static_cast<long long>(y), static_cast<int>(rem / 3600),
                static_cast<int>(rem % 3600 / 60), static_cast<int>(rem % 60));
  return buf;
}

namespace {

// Where the password of the URL's user information lies (from its ':' to the '@' after it), or
// nullopt. The host begins after the last '@' of the authority, as URL parsers read it.
std::optional<std::pair<std::size_t, std::size_t>> passwordAt(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  for (std::size_t i = 0; i < scheme_end; ++i) {
    const unsigned char ch = static_cast<unsigned char>(url[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return std::nullopt;
  }
  const std::size_t from = scheme_end + 3;
  const std::size_t to = std::min(url.find_first_of("/?#", from), url.size());
  const std::string_view authority = url.substr(from, to - from);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::make_pair(from + colon, from + at);
}

}  // namespace

bool HasPassword(std::string_view url) { return passwordAt(url).has_value(); }

std::string RedactURL(std::string_view url) {
  const auto pw = passwordAt(url);
  if (!pw) return std::string(url);
  std::string out(url.substr(0, pw->first));
  out += ":***";
  out += url.substr(pw->second);
  return out;
}

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && s.size() - i > 2 && hexDigit(s[i + 1]) >= 0 && hexDigit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigit(s[i + 1]) * 16 + hexDigit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_is_space && s[i] == '+' ? ' ' : s[i]);
    }
  }
  return out;
}

std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    const std::size_t amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != key) continue;
    if (eq == std::string_view::npos) return std::string();
    return PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::string AddressGroup(std::string_view address) {
  std::string host(address);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A link-local address's zone names the machine's own interface, not the client.
  if (const auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  char text[INET6_ADDRSTRLEN] = {};
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return std::string(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    return inet_ntop(AF_INET, &v4, text, sizeof text) ? text : std::string(address);
  }
  constexpr int kPrefix = limits::kConnectionAddressPrefixV6;
  static_assert(kPrefix % 8 == 0 && kPrefix <= 128);
  std::memset(v6.s6_addr + kPrefix / 8, 0, 16 - kPrefix / 8);
  if (!inet_ntop(AF_INET6, &v6, text, sizeof text)) return std::string(address);
  return std::string(text) + "/" + std::to_string(kPrefix);
}

bool SplitHostPort(std::string_view addr, std::string* host, std::string* port) {
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = addr.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string_view::npos) {
    return false;
  }
  *host = std::string(h);
  *port = std::string(addr.substr(colon + 1));
  return true;
}

}  // namespace kuvo::httpproto
