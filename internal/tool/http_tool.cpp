#include "internal/tool/http_tool.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include "pkg/httpclient/guard.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

constexpr std::int64_t kDefaultMaxBytes = 1048576;
constexpr int kDefaultRedirects = 2;
constexpr int kWebRedirects = 5;

constexpr std::string_view kBadURL = "geçerli bir http:// veya https:// adresi olmalı";
constexpr std::string_view kLineBreakInHeader = "başlıkta satır sonu olamaz";
constexpr std::string_view kNulInHeader = "başlıkta NUL karakteri olamaz";

// Headers that say where one request ends and the next begins, or which server it is for. The
// client writes them from the body it sends and the URL it connects to; a configured one would
// go out in their place (libcurl sends a caller's Host and Content-Length instead of its own), so
// an input could make a keep-alive peer read the rest of a body as a second request.
constexpr std::array<std::string_view, 9> kFramingHeaders = {
    "Content-Length", "Transfer-Encoding", "Host",    "Connection",       "Keep-Alive",
    "TE",             "Trailer",           "Upgrade", "Proxy-Connection"};

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::string invalidMethod(std::string_view method) {
  return "geçersiz HTTP yöntemi " + unicode::Quote(method);
}
std::string invalidHeaderName(std::string_view name) {
  return "geçersiz başlık adı " + unicode::Quote(name);
}
std::string framingHeader(std::string_view name) {
  return "istek çerçevesini istemci yazar; bu başlık verilemez: " + unicode::Quote(name);
}

bool writesFraming(std::string_view name) {
  return std::ranges::any_of(kFramingHeaders,
                             [&](std::string_view f) { return unicode::EqualFold(name, f); });
}

// libcurl leaves out a header line whose value is only white space, while an empty value goes
// out as an empty header; a blank value is sent empty too, which is what a peer reads it as.
bool isBlank(std::string_view s) {
  return s.find_first_not_of(" \t\v\f") == std::string_view::npos;
}

std::string normalizeMethod(std::string_view method) {
  std::string m = unicode::ToUpper(unicode::TrimSpace(method));
  return m.empty() ? "GET" : m;
}

// The template with each placeholder handed to fill(out, inner), inner being the text between
// its braces as written, everything else copied. One reading of "{{ key }}" for the check when a
// tool is stored, for every run and for what the tool is shown as, so they can never disagree
// about where a placeholder ends.
template <class Fill>
std::string fillPlaceholders(std::string_view tmpl, Fill fill) {
  std::string out;
  out.reserve(tmpl.size());
  for (;;) {
    const std::size_t open = tmpl.find("{{");
    if (open == std::string_view::npos) break;
    const std::size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) break;
    out.append(tmpl.substr(0, open));
    fill(out, tmpl.substr(open + 2, close - open - 2));
    tmpl.remove_prefix(close + 2);
  }
  out.append(tmpl);
  return out;
}

// Whether a URL template can ever be sent, judged before its placeholders are filled: it must
// read as an absolute http(s) URL once its placeholders are emptied, since the rendered URL has
// to keep that origin (so placeholders can stand only in the user information, the path, the
// query and the fragment), and a port it names must be one a connection can use.
bool sendableURL(std::string_view tmpl) {
  auto url = httpclient::SplitURL(blankPlaceholders(tmpl));
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  if (url->port.empty()) return true;
  int port = 0;
  const char* end = url->port.data() + url->port.size();
  auto [last, ec] = std::from_chars(url->port.data(), end, port);
  return ec == std::errc() && last == end && port >= 1 && port <= 65535;
}

Error typeError(const nlohmann::json& v, std::string_view where, std::string_view type) {
  return errors::New("json: cannot unmarshal " + std::string(kuvo::json::KindName(v)) + " into " +
                     std::string(where) + " of type " + std::string(type));
}

// How a member of the configuration is shown to an account that is not an administrator.
enum class shown { kAsStored, kURLMasked, kHeaderValuesMasked };

// A member the configuration is read from: its name, as decodeConfig matches it (json::Field:
// the name itself, else one equal to it under case folding), and how it is shown.
struct configMember {
  std::string_view name;
  shown how;
};

constexpr configMember kMethodMember{"method", shown::kAsStored};
constexpr configMember kURLMember{"url", shown::kURLMasked};
constexpr configMember kHeadersMember{"headers", shown::kHeaderValuesMasked};
constexpr configMember kBodyTemplateMember{"bodyTemplate", shown::kAsStored};
constexpr configMember kResultMember{"result", shown::kAsStored};
constexpr configMember kSecretHeadersMember{"secretHeaders", shown::kAsStored};

// Every member decodeConfig reads: one it read from outside this list would be shown unmasked.
constexpr std::array kConfigMembers = {kMethodMember,       kURLMember,    kHeadersMember,
                                       kBodyTemplateMember, kResultMember, kSecretHeadersMember};

constexpr std::string_view kMasked = "***";

// The configuration as read, with each member it could not read: the first in a decoder's words
// (what a run that meets it reports), and every one named by its field (what a save refuses).
struct decodedConfig {
  HTTPConfig config;
  Error err;
  std::vector<FieldError> fields;
};

// The members as they are stored, the way a struct decoder reads them: names matched without
// regard to case, unknown members ignored, a member of the wrong type an error. No defaults. A
// header value written as a number or a boolean is read as its JSON text: a header carries text,
// and 5 there can mean only "5".
decodedConfig decodeConfig(const nlohmann::json& cfg) {
  decodedConfig d;
  auto refuse = [&d](Error err, std::string field, std::string message) {
    if (!d.err) d.err = std::move(err);
    d.fields.push_back({std::move(field), std::move(message)});
  };
  if (cfg.is_null()) return d;
  if (!cfg.is_object()) {
    refuse(typeError(cfg, "value", "HTTPConfig"), "config", "nesne olmalı");
    return d;
  }
  HTTPConfig& c = d.config;
  for (auto [member, into] : {std::pair<configMember, std::string*>{kMethodMember, &c.Method},
                              {kURLMember, &c.URL},
                              {kBodyTemplateMember, &c.BodyTemplate},
                              {kResultMember, &c.Result}}) {
    if (Error err = kuvo::json::Read(cfg, member.name, *into)) {
      refuse(std::move(err), "config." + std::string(member.name), "metin olmalı");
    }
  }
  if (Error err = kuvo::json::Read(cfg, kSecretHeadersMember.name, c.SecretHeaders)) {
    refuse(std::move(err), "config.secretHeaders", "başlık adlarının listesi olmalı");
  }
  const nlohmann::json* headers = kuvo::json::Field(cfg, kHeadersMember.name);
  if (headers == nullptr || headers->is_null()) return d;
  if (!headers->is_object()) {
    refuse(typeError(*headers, "field \"headers\"", "map[string]string"), "config.headers",
           "başlık adından değere bir nesne olmalı");
    return d;
  }
  for (const auto& [name, value] : headers->items()) {
    if (value.is_null()) {
      c.Headers[name] = "";
    } else if (value.is_string()) {
      c.Headers[name] = value.get<std::string>();
    } else if (value.is_number() || value.is_boolean()) {
      c.Headers[name] = kuvo::json::PlainText(value);
    } else {
      refuse(typeError(value, "field \"headers\"", "string"), "config.headers",
             "başlık değeri metin olmalı (sayı ve true/false da yazılabilir): " +
                 unicode::Quote(name));
    }
  }
  return d;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void appendEscaped(std::string& out, std::string_view value, Place place) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  switch (place) {
    case Place::kURL:
      for (unsigned char c : value) {
        if (isUnreserved(c)) {
          out += static_cast<char>(c);
        } else {
          out += '%';
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        }
      }
      return;
    case Place::kBody:
      for (unsigned char c : value) {
        switch (c) {
          case '"':
            out += "\\\"";
            break;
          case '\\':
            out += "\\\\";
            break;
          case '\n':
            out += "\\n";
            break;
          case '\r':
            out += "\\r";
            break;
          case '\t':
            out += "\\t";
            break;
          default:
            if (c < 0x20) {
              out += "\\u00";
              out += kLowerHex[c >> 4];
              out += kLowerHex[c & 0xf];
            } else {
              out += static_cast<char>(c);
            }
        }
      }
      return;
    case Place::kHeader:
      out += value;
      return;
  }
}

// The template with the text inside each placeholder's braces replaced by as many "x", at the
// same offsets: the separators of the URL a run sends, since a placeholder's value goes out
// escaped and the characters of its key never go out at all.
std::string separatorsOf(std::string_view tmpl) {
  return fillPlaceholders(tmpl, [](std::string& out, std::string_view inner) {
    out += "{{";
    out.append(inner.size(), 'x');
    out += "}}";
  });
}

// One part of a query or fragment as shown (shape: the part as separatorsOf reads it): the name
// with its value hidden, "name=***", or "name=" when there is none. A part that is no name and
// value is hidden whole, since many services take a key bare ("?KEY"), and so is one whose name
// some server could split further (at ";", or at an "=", "&" or ";" it decodes first).
void appendMaskedPart(std::string& out, std::string_view part, std::string_view shape) {
  if (part.empty()) return;
  const std::size_t eq = shape.find('=');
  if (eq == std::string_view::npos ||
      httpproto::PercentDecode(shape.substr(0, eq), false).find_first_of("=&;") !=
          std::string::npos) {
    out += kMasked;
    return;
  }
  out.append(part.substr(0, eq + 1));
  if (eq + 1 < part.size()) out += kMasked;
}

// A query or fragment with each of its "&"-separated parts masked.
void appendMaskedParts(std::string& out, std::string_view text, std::string_view shape) {
  for (;;) {
    const std::size_t amp = shape.find('&');
    appendMaskedPart(out, text.substr(0, amp), shape.substr(0, amp));
    if (amp == std::string_view::npos) return;
    out += '&';
    text.remove_prefix(amp + 1);
    shape.remove_prefix(amp + 1);
  }
}

Error remoteUnavailable(std::string_view detail) {
  return errors::WithCause(ErrRemoteUnavailable.Message() + ": " + std::string(detail),
                           ErrRemoteUnavailable);
}

void setHeader(httpclient::Headers& headers, std::string name, std::string value) {
  std::erase_if(headers,
                [&](const httpclient::Header& h) { return unicode::EqualFold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

kuvo::Result<HTTPConfig> ReadHTTPConfig(const Tool* t) {
  if (t == nullptr) return Fail(errors::New("tool tanımı yok"));
  decodedConfig d = decodeConfig(t->Config);
  if (d.err) return Fail(errors::Wrap(d.err, "config okunamadı"));
  HTTPConfig& c = d.config;
  c.Method = normalizeMethod(c.Method);
  c.URL = unicode::TrimSpace(c.URL);
  if (c.URL.empty()) return Fail(errors::New("config.url zorunlu"));
  return std::move(c);
}

int maxRedirects(const HTTPPolicy& p) {
  return p.MaxRedirects > 0 ? p.MaxRedirects : kDefaultRedirects;
}

std::shared_ptr<httpclient::Client> newSafeHTTPClient(const HTTPPolicy& p,
                                                      httpclient::Resolver resolver) {
  return httpclient::NewGuardedClient({.allow_private = p.AllowPrivate,
                                       .max_redirects = maxRedirects(p),
                                       .timeout = p.Timeout,
                                       .blocked = ErrBlockedTarget,
                                       .resolver = std::move(resolver),
                                       .is_blocked = {}});
}

std::shared_ptr<httpclient::Client> NewSafeClient(bool allow_private, timefmt::Duration timeout) {
  return newSafeHTTPClient(
      {.AllowPrivate = allow_private, .MaxRedirects = kWebRedirects, .Timeout = timeout});
}

std::string PinnedHost(std::string_view url) {
  return httpclient::PinnedHost(unicode::TrimSpace(url));
}

std::shared_ptr<httpclient::Client> NewPinnedClient(const std::vector<std::string>& hosts,
                                                    const HTTPPolicy& p) {
  std::vector<std::string> trimmed;
  for (const auto& h : hosts) trimmed.push_back(unicode::TrimSpace(h));
  return httpclient::NewPinnedClient(
      {.hosts = std::move(trimmed), .timeout = p.Timeout, .blocked = ErrBlockedTarget,
       .resolver = {}});
}

std::vector<FieldError> HTTPConfigErrors(const Tool& t) {
  if (t.Kind != kKindHTTP) return {};
  // A member the request could never be read from is refused by its field, and the members
  // that were read are judged as a run would use them.
  decodedConfig d = decodeConfig(t.Config);
  const HTTPConfig& c = d.config;
  std::vector<FieldError> errs = std::move(d.fields);
  // An absent URL leaves a draft that cannot run yet; one that can never be sent is refused.
  if (std::string url = unicode::TrimSpace(c.URL); !url.empty() && !sendableURL(url)) {
    errs.push_back({"config.url", std::string(kBadURL)});
  }
  std::string method = normalizeMethod(c.Method);
  if (!httpclient::ValidToken(method)) errs.push_back({"config.method", invalidMethod(method)});
  for (const auto& [name, value] : c.Headers) {
    if (hasLineBreak(name) || hasLineBreak(value)) {
      errs.push_back({"config.headers", std::string(kLineBreakInHeader)});
      continue;
    }
    std::string trimmed = unicode::TrimSpace(name);
    if (!httpclient::ValidToken(trimmed)) {
      errs.push_back({"config.headers", invalidHeaderName(trimmed)});
    } else if (writesFraming(trimmed)) {
      errs.push_back({"config.headers", framingHeader(trimmed)});
    }
    if (hasNul(value)) errs.push_back({"config.headers", std::string(kNulInHeader)});
  }
  return errs;
}

kuvo::Result<Handler> NewHTTPHandler(const Tool& t, const HTTPPolicy& p) {
  auto cfg = ReadHTTPConfig(&t);
  if (!cfg) return Fail(NewValidationError({{"config", cfg.error().Message()}}));
  if (!sendableURL(cfg->URL)) {
    return Fail(NewValidationError({{"config.url", std::string(kBadURL)}}));
  }
  std::shared_ptr<httpclient::Client> client = p.DefaultClient ? p.DefaultClient
                                                               : newSafeHTTPClient(p);
  return Handler([client, cfg = std::move(*cfg), max_bytes = p.MaxBytes](
                     const Context& ctx, const Tool&, const nlohmann::json& input) {
    return callHTTP(ctx, *client, input, cfg, max_bytes);
  });
}

std::string lookupString(const nlohmann::json& input, std::string_view key) {
  if (!input.is_object()) return {};
  auto it = input.find(std::string(key));
  if (it == input.end()) return {};
  return kuvo::json::PlainText(*it);
}

std::string renderTemplate(std::string_view tmpl, const nlohmann::json& input, Place place) {
  return fillPlaceholders(tmpl, [&](std::string& out, std::string_view inner) {
    appendEscaped(out, lookupString(input, unicode::TrimSpace(inner)), place);
  });
}

std::string blankPlaceholders(std::string_view tmpl) {
  return fillPlaceholders(tmpl, [](std::string& out, std::string_view) { out += "{{}}"; });
}

std::string maskURL(std::string_view url) {
  const std::string shape_text = separatorsOf(url);
  const std::string_view shape = shape_text;
  std::string out;
  std::size_t rest = 0;
  // The authority follows the scheme's "//" (or a leading one) and ends at the path, the query
  // or the fragment; the user information is all of it before its last "@".
  const std::size_t slash = shape.find_first_of("/?#");
  if (slash != std::string_view::npos && shape.substr(slash, 2) == "//" &&
      (slash == 0 || shape[slash - 1] == ':')) {
    const std::size_t host = slash + 2;
    const std::size_t end = std::min(shape.find_first_of("/?#", host), shape.size());
    const std::size_t at = shape.substr(0, end).rfind('@');
    out.append(url.substr(0, host));
    rest = host;
    if (at != std::string_view::npos && at >= host) {
      out += kMasked;
      rest = at;
    }
  }
  // A run sends no fragment, but one can hold a key as well as a query can.
  const std::size_t frag = std::min(shape.find('#', rest), shape.size());
  const std::size_t query = std::min(shape.find('?', rest), frag);
  out.append(url.substr(rest, query - rest));
  if (query < frag) {
    out += '?';
    appendMaskedParts(out, url.substr(query + 1, frag - query - 1),
                      shape.substr(query + 1, frag - query - 1));
  }
  if (frag < shape.size()) {
    out += '#';
    appendMaskedParts(out, url.substr(frag + 1), shape.substr(frag + 1));
  }
  return out;
}

void MaskHTTPConfig(nlohmann::json& config) {
  if (!config.is_object()) return;
  // Every member under a name the reader matches, not only the one it would pick among several
  // spellings: which one that is depends on the order the members are stored in.
  for (auto& [key, value] : config.items()) {
    for (const configMember& member : kConfigMembers) {
      if (!unicode::EqualFold(key, member.name)) continue;
      switch (member.how) {
        case shown::kAsStored:
          break;
        case shown::kURLMasked:
          if (value.is_string()) value = maskURL(value.get<std::string>());
          break;
        case shown::kHeaderValuesMasked:
          if (!value.is_object()) break;
          for (auto& header : value) {
            if (!header.is_null()) header = std::string(kMasked);
          }
          break;
      }
    }
  }
}

std::string originOf(std::string_view url) {
  auto parts = httpclient::SplitURL(url);
  if (!parts) return {};
  std::string out = parts->scheme + "://";
  const bool v6 = parts->host.find(':') != std::string::npos;
  if (v6) out += '[';
  for (char ch : parts->host) {
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  if (v6) out += ']';
  out += ':';
  out += !parts->port.empty() ? parts->port : parts->scheme == "https" ? "443" : "80";
  return out;
}

kuvo::Result<nlohmann::json> callHTTP(const Context& ctx, httpclient::Client& client,
                                      const nlohmann::json& input, const HTTPConfig& cfg,
                                      std::int64_t max_bytes) {
  auto url = httpclient::SplitURL(renderTemplate(cfg.URL, input, Place::kURL));
  if (!url) return Fail(errors::New("geçersiz url"));
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail(errors::WithCause(
        ErrBlockedTarget.Message() + ": şema " + unicode::Quote(url->scheme) + " desteklenmiyor",
        ErrBlockedTarget));
  }
  // The template was checked before its placeholders were filled; whatever they hold, the
  // request goes to the server the template names, or nowhere.
  const std::string want = originOf(blankPlaceholders(cfg.URL));
  const std::string got = originOf(url->url);
  if (want.empty() || got != want) {
    return Fail(errors::WithCause(ErrBlockedTarget.Message() + ": doldurulan adres " +
                                      unicode::Quote(got) + " şablondaki " +
                                      unicode::Quote(want) + " sunucusundan farklı",
                                  ErrBlockedTarget));
  }

  httpclient::Request req;
  req.method = cfg.Method.empty() ? "GET" : cfg.Method;
  if (!httpclient::ValidToken(req.method)) return Fail(errors::New(invalidMethod(req.method)));
  req.url = url->url;
  if (!cfg.BodyTemplate.empty()) req.body = renderTemplate(cfg.BodyTemplate, input, Place::kBody);
  if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  for (const auto& [name_tmpl, value_tmpl] : cfg.Headers) {
    if (hasLineBreak(name_tmpl) || hasLineBreak(value_tmpl)) {
      return Fail(errors::New(std::string(kLineBreakInHeader)));
    }
    std::string name = unicode::TrimSpace(name_tmpl);
    if (!httpclient::ValidToken(name)) return Fail(errors::New(invalidHeaderName(name)));
    // Refused when a tool is stored; one stored before that still runs, with the client's own
    // framing.
    if (writesFraming(name)) continue;
    name = httpclient::CanonicalHeaderName(name);
    std::string value = renderTemplate(value_tmpl, input, Place::kHeader);
    if (hasLineBreak(value)) return Fail(errors::New(std::string(kLineBreakInHeader)));
    if (hasNul(value)) return Fail(errors::New(std::string(kNulInHeader)));
    if (isBlank(value)) value.clear();
    setHeader(req.headers, std::move(name), std::move(value));
  }
  for (const auto& secret : cfg.SecretHeaders) {
    req.sensitive_headers.push_back(unicode::TrimSpace(secret));
  }

  auto resp = client.Send(ctx, std::move(req));
  if (!resp) {
    if (errors::Is(resp.error(), ErrBlockedTarget)) return Fail(resp.error());
    return Fail(remoteUnavailable(resp.error().Message()));
  }

  const int status = (*resp)->Status();
  // One byte past the cap only tells whether the answer was cut.
  const std::uint64_t cap =
      static_cast<std::uint64_t>(max_bytes > 0 ? max_bytes : kDefaultMaxBytes);
  std::string body;
  char buf[16384];
  while (body.size() <= cap) {
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(sizeof buf, cap + 1 - body.size()));
    auto n = (*resp)->Read(buf, want);
    if (!n) {
      (*resp)->Close();
      return Fail(remoteUnavailable("gövde okunamadı: " + n.error().Message()));
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  (*resp)->Close();

  nlohmann::json out = nlohmann::json::object();
  out["status"] = status;
  if (body.size() > cap) {
    body.resize(static_cast<std::size_t>(cap));
    out["truncated"] = true;
  }
  if (cfg.Result != "text") {
    if (auto parsed = kuvo::json::Parse(body)) out["json"] = std::move(*parsed);
  }
  out["body"] = std::move(body);

  if (status >= 200 && status <= 299) return out;
  const std::string code = "HTTP " + std::to_string(status);
  if (status >= 500) {
    return Fail(RetryableError(
        errors::WithCause(ErrRemoteUnavailable.Message() + ": " + code, ErrRemoteUnavailable)));
  }
  return Fail(
      errors::WithCause(ErrRemoteRejected.Message() + ": " + code, ErrRemoteRejected));
}

}  // namespace kuvo::tool
