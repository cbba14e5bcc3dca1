#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "config/config.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::config {
namespace {

constexpr std::int64_t kMaxLLMTokens = 1000000;

// A real number as an error text shows it: the shortest exact digits, with an exponent only for
// very small or very large magnitudes (1.5, 0.35, 1e-05, 1e+21, NaN, +Inf).
std::string formatReal(double v) { return kuvo::json::FormatShortFloat(v, 21); }

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Every "%" must start a two-digit hex escape.
std::string badEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i)));
    }
  }
  return {};
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII characters a host name may hold besides letters and digits.
bool hostCharAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("-_.~!$&'()*+,;=:[]<>\"%", c) != nullptr;
}

Error checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return errors::New("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!validOptionalPort(port)) {
      return errors::New("invalid port " + unicode::Quote(port) + " after host");
    }
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon);
    if (!validOptionalPort(port)) {
      return errors::New("invalid port " + unicode::Quote(port) + " after host");
    }
  }
  if (std::string esc = badEscape(host); !esc.empty()) {
    return errors::New("invalid URL escape " + unicode::Quote(esc));
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x80 && !hostCharAllowed(c)) {
      return errors::New("invalid character " + unicode::Quote(std::string_view(&c, 1)) +
                         " in host name");
    }
  }
  return {};
}

// What an HTTP client accepts as a request target: an absolute URI with a scheme, or an
// absolute path. The error text names the input the way URL parse errors do.
Error parseRequestURI(std::string_view raw) {
  // The address is shown without its password: the error is printed at start-up.
  auto fail = [&](const std::string& why) {
    return errors::New("parse " + unicode::Quote(httpproto::RedactURL(raw)) + ": " + why);
  };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail("net/url: invalid control character in URL");
    }
  }
  if (raw.empty()) return fail("empty url");
  if (raw == "*") return {};

  std::string_view scheme;
  std::string_view rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) rest = rest.substr(0, q);
  if (!rest.starts_with("/")) {
    if (!scheme.empty()) return {};  // opaque form such as "mailto:x"
    return fail("invalid URI for request");
  }
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const std::size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      host = authority.substr(at + 1);
    }
    if (Error err = checkHost(host)) return fail(err.Message());
  }
  if (std::string esc = badEscape(rest); !esc.empty()) {
    return fail("invalid URL escape " + unicode::Quote(esc));
  }
  return {};
}

Error finiteReal(std::string_view key, double v) {
  if (std::isfinite(v)) return {};
  return errors::New("config: " + std::string(key) + " sonlu bir sayı olmalı (verilen " +
                     formatReal(v) + ")");
}

// The listener's own reading of its address, checked before anything relies on it.
Error checkListenAddr(std::string_view addr) {
  std::string host, port;
  const auto fail = [&](std::string_view why) {
    return errors::New("config: HTTP_ADDR geçersiz: " + unicode::Quote(addr) + " " +
                       std::string(why) + " (örnek: 127.0.0.1:8080)");
  };
  if (!httpproto::SplitHostPort(addr, &host, &port)) return fail("host:port biçiminde değil");
  unsigned long n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (!port.empty() && (ec != std::errc() || end != port.data() + port.size() || n > 65535)) {
    return fail("port 0..65535 aralığında bir sayı olmalı");
  }
  return {};
}

}  // namespace

bool IsLoopbackAddr(std::string_view addr) {
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    host = addr.substr(1, close - 1);
  } else {
    const std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return false;  // IPv6 needs brackets
  }
  if (host.empty()) return false;  // every interface
  if (unicode::EqualFold(host, "localhost")) return true;
  return IsLoopbackIP(host.substr(0, host.find('%')));  // a zone does not change the address
}

bool IsLoopbackIP(std::string_view ip) {
  // inet_pton reads a C string; an address never needs more room than its longest IPv6 text.
  char text[INET6_ADDRSTRLEN];
  if (ip.empty() || ip.size() >= sizeof text) return false;
  std::memcpy(text, ip.data(), ip.size());
  text[ip.size()] = '\0';
  unsigned char buf[16];
  if (inet_pton(AF_INET, text, buf) == 1) return buf[0] == 127;
  if (inet_pton(AF_INET6, text, buf) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    if (std::memcmp(buf, kLoop, 16) == 0) return true;
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, kMapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

Error Config::Validate() const {
  if (Error err = parseRequestURI(Ollama.BaseURL)) {
    return errors::Wrap(err, "config: OLLAMA_BASE_URL geçersiz");
  }
  if (Mongo.URI.empty() || Mongo.Database.empty()) {
    return errors::New("config: MONGO_URI ve MONGO_DATABASE zorunlu");
  }
  if (Chat.MaxHistoryMessages < 1) {
    return errors::New("config: CHAT_MAX_HISTORY_MESSAGES en az 1 olmalı");
  }
  if (HTTP.TLSCertFile.empty() != HTTP.TLSKeyFile.empty()) {
    return errors::New(
        "config: HTTP_TLS_CERT ve HTTP_TLS_KEY birlikte verilmeli (ikisi de boş = HTTP, ikisi de "
        "dolu = HTTPS)");
  }
  if (Chat.DefaultContextTokens < 512) {
    return errors::New("config: CHAT_DEFAULT_CONTEXT_TOKENS en az 512 olmalı");
  }
  if (WS.PingInterval >= WS.PongWait) {
    return errors::New("config: WS_PONG_WAIT, WS_PING_INTERVAL değerinden büyük olmalı");
  }
  if (WS.OutboundBuffer < 1) return errors::New("config: WS_OUTBOUND_BUFFER en az 1 olmalı");
  if (HTTP.MaxConnections < 0 || HTTP.MaxConnections > (1 << 20)) {
    return errors::New(
        "config: HTTP_MAX_CONNECTIONS 0 (tanımlayıcı sınırına göre) ile 1048576 arasında olmalı");
  }
  // NaN passes every range comparison and infinities have no JSON form, so neither may reach
  // the services.
  const std::pair<std::string_view, double> reals[] = {
      {"LLM_TEMPERATURE", LLM.Temperature},
      {"LLM_TOP_P", LLM.TopP},
      {"TTS_SPEED", TTS.Speed},
      {"MEMORY_RECALL_MIN_SCORE", Memory.RecallMinScore},
  };
  for (const auto& [key, v] : reals) {
    if (Error err = finiteReal(key, v)) return err;
  }
  if (LLM.Temperature < 0 || LLM.Temperature > 2) {
    return errors::New("config: LLM_TEMPERATURE 0..2 aralığında olmalı");
  }
  if (LLM.TopP < 0 || LLM.TopP > 1) return errors::New("config: LLM_TOP_P 0..1 aralığında olmalı");
  // The runtime settings refuse these too; checking here stops a start with settings that
  // would silently be dropped.
  if (LLM.MaxTokens < 0 || LLM.MaxTokens > kMaxLLMTokens) {
    return errors::New("config: LLM_MAX_TOKENS 0..1000000 aralığında olmalı");
  }
  if (LLM.ContextSize < 0 || LLM.ContextSize > kMaxLLMTokens) {
    return errors::New("config: LLM_CONTEXT_SIZE 0..1000000 aralığında olmalı");
  }
  if (Memory.RecallMinScore < 0 || Memory.RecallMinScore > 1) {
    return errors::New("config: MEMORY_RECALL_MIN_SCORE 0..1 aralığında olmalı (verilen " +
                       formatReal(Memory.RecallMinScore) + ")");
  }
  if (Memory.MaxPerUser < 0) return errors::New("config: MEMORY_MAX_PER_USER negatif olamaz");
  if (!Knowledge.VectorSearch.empty() && Knowledge.VectorSearch != "on" &&
      Knowledge.VectorSearch != "off" && Knowledge.VectorSearch != "auto") {
    return errors::New("config: KNOWLEDGE_VECTOR_SEARCH auto, on veya off olmalı (verilen " +
                       unicode::Quote(Knowledge.VectorSearch) + ")");
  }
  if (Error err = checkListenAddr(HTTP.Addr)) return err;
  // Without an API key or accounts every request is served as the local user, so such a server
  // must not be reachable from other machines.
  const bool has_auth = !unicode::TrimSpace(Auth.APIKey).empty() || Users.Enabled;
  if (!has_auth && !IsLoopbackAddr(HTTP.Addr)) {
    return errors::New("config: HTTP_ADDR " + unicode::Quote(HTTP.Addr) +
                       " yalnızca yerel adrese bağlanabilir: KUVO_API_KEY ya da "
                       "KUVO_USERS_ENABLED olmadan sunucu kimlik doğrulamasız kalır "
                       "(127.0.0.1, [::1] ya da localhost kullanın)");
  }
  return {};
}

}  // namespace kuvo::config
