// web.fetch and the request machinery the three web tools share. Pages are read with a handful
// of RE2 patterns: RE2 runs in time linear in the page, so a hostile page cannot make reading it
// slow, and the body is capped before any pattern sees it.

#include "internal/tool/builtin/web.hpp"

#include <algorithm>
#include <set>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "pkg/html/html.hpp"
#include "pkg/httpclient/guard.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// The patterns that read a page, compiled once and shared read-only.
struct pagePatterns {
  RE2 hidden{
      R"((?is)<(?:script|style|noscript|svg|template)\b.*?</(?:script|style|noscript|svg|template)>|<!--.*?-->)"};
  RE2 title{R"((?is)<title[^>]*>(.*?)</title>)"};
  RE2 block{
      R"((?i)</?(?:p|div|br|li|ul|ol|tr|td|th|table|h[1-6]|section|article|header|footer|nav|pre|blockquote|hr|form|main|aside)\b[^>]*>)"};
  RE2 anyTag{R"((?s)<[^>]*>)"};
  RE2 link{R"((?is)<a\s[^>]*?href\s*=\s*["']([^"']+)["'][^>]*>(.*?)</a>)"};
  RE2 blanks{R"([ \t\f\r\x{00a0}]+)"};
};

const pagePatterns& patterns() {
  static const pagePatterns p;
  return p;
}

constexpr std::string_view kFetchAccept =
    "text/html,application/xhtml+xml,application/json;q=0.9,text/plain;q=0.8,*/*;q=0.5";
constexpr std::string_view kAcceptLanguage = "tr,en;q=0.8";
constexpr std::string_view kBadAddress = "geçerli bir http:// veya https:// adresi gerekli";

void setHeader(httpclient::Headers& headers, std::string_view name, std::string value) {
  std::string canon = httpclient::CanonicalHeaderName(name);
  std::erase_if(headers, [&](const httpclient::Header& h) { return unicode::EqualFold(h.name, canon); });
  headers.push_back({std::move(canon), std::move(value)});
}

// Bytes a URI may not hold as written (controls, space, non-ASCII and a few delimiters)
// percent-encoded, the way a browser sends a typed address; everything else is kept, so an
// address that is already valid stays as it is. With only_non_ascii, letters beyond ASCII are
// the one thing encoded.
std::string escapeLoose(std::string_view s, bool only_non_ascii = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool escape = c >= 0x80 || (!only_non_ascii && (c <= 0x20 || c == 0x7F || c == '"' ||
                                                    c == '<' || c == '>' || c == '\\' || c == '^' ||
                                                    c == '`' || c == '{' || c == '|' || c == '}'));
    if (escape) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Where the authority of an absolute address ends ("scheme://authority"), or 0 when it has
// none. The scheme ends at the first ':' only when no '/', '?' or '#' comes before it.
std::size_t authorityEnd(std::string_view s) {
  const std::size_t scheme_end = s.find_first_of(":/?#");
  if (scheme_end == std::string_view::npos || s[scheme_end] != ':') return 0;
  const std::size_t authority = scheme_end + 1;
  if (s.substr(authority, 2) != "//") return 0;
  return std::min(s.find_first_of("/?#", authority + 2), s.size());
}

bool webScheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// href resolved against base: an http(s) address without fragment, or nothing.
std::optional<std::string> resolveLink(const boost::urls::url_view& base, std::string_view href) {
  std::string ref = escapeLoose(unicode::TrimSpace(html::UnescapeString(href)));
  auto parsed = boost::urls::parse_uri_reference(ref);
  if (!parsed) return std::nullopt;
  boost::urls::url dest;
  if (!boost::urls::resolve(base, *parsed, dest)) return std::nullopt;
  dest.normalize_scheme();
  // "http:x" resolves to itself: a web scheme, but nothing a later fetch could reach.
  if (!webScheme(dest.scheme()) || dest.encoded_host().empty()) return std::nullopt;
  dest.remove_fragment();
  return std::string(dest.buffer());
}

// The media type of a reply: the header's type, or the body's sniffed one when there is no
// header; parameters dropped, lower case.
std::string mediaType(const webReply& r) {
  std::string_view type = r.contentType;
  if (unicode::TrimSpace(type).empty()) {
    type = httpproto::DetectContentType(std::string_view(r.body).substr(0, 512));
  }
  type = type.substr(0, type.find(';'));
  return unicode::ToLower(unicode::TrimSpace(type));
}

Def fetchDef(const Options& o) {
  Def d;
  d.Tool.Name = "web.fetch";
  d.Tool.Title = "Web sayfası oku";
  d.Tool.Description =
      "Bir http/https adresindeki sayfayı indirip okunabilir metne çevirir (başlık, metin, "
      "bağlantılar). Bir arama sonucunun içeriğini okumak veya verilen bir bağlantıyı özetlemek "
      "için kullan.";
  d.Tool.UI = "file";
  d.Tool.Risk = tool::kRiskMedium;
  d.Tool.TimeoutMs = 30000;
  d.Tool.Permissions = {"read"};
  d.Tool.Tags = {"web", "internet"};
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"url",
         {{"type", "string"}, {"description", "http:// veya https:// adresi"}, {"maxLength", 2048}}},
        {"maxChars",
         {{"type", "integer"},
          {"description", "Dönen metnin en çok karakter sayısı"},
          {"default", 12000},
          {"minimum", 500},
          {"maximum", 50000}}}}},
      {"required", {"url"}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties",
       {{"url", {{"type", "string"}, {"description", "Yönlendirmelerden sonraki son adres"}}},
        {"status", {{"type", "integer"}}},
        {"title", {{"type", "string"}, {"description", "Sayfa başlığı"}}},
        {"text", {{"type", "string"}, {"description", "Okunabilir metin"}}},
        {"links", {{"type", "array"}, {"items", {{"type", "object"}}}}},
        {"truncated", {{"type", "boolean"}}}}}};
  d.Handler = [o](const Context& ctx, const tool::Tool& t, const json& input) {
    return webFetch(o, ctx, t, input);
  };
  return d;
}

}  // namespace

std::pair<std::string, bool> truncateRunes(std::string_view s, std::size_t n) {
  std::string cut = unicode::TruncateRunes(s, n);
  const bool was_cut = cut.size() < s.size();
  return {std::move(cut), was_cut};
}

std::string webErrText(const Error& err) {
  for (Error e = err; e; e = e.Cause()) {
    const std::any* p = e.Payload();
    if (p != nullptr && std::any_cast<httpclient::URLError>(p) != nullptr && e.Cause()) {
      return e.Cause().Message();
    }
  }
  return err.Message();
}

Error webErr(std::string_view tool_name, const Error& err) {
  if (errors::Is(err, tool::ErrBlockedTarget)) {
    return Fail(tool_name, "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)");
  }
  if (errors::Is(err, ErrDeadlineExceeded) || errors::Is(err, httpclient::ErrTimeout)) {
    return Fail(tool_name, "istek zaman aşımına uğradı");
  }
  return Fail(tool_name, "istek başarısız: %s", webErrText(err));
}

kuvo::Result<webReply> webGet(const Context& ctx, httpclient::Client* client,
                              std::string_view tool_name, const std::string& address,
                              const httpclient::Headers& extra, std::size_t limit,
                              std::vector<std::string> sensitive) {
  if (client == nullptr) return kuvo::Fail(Fail(tool_name, "HTTP istemcisi yapılandırılmamış"));
  if (!boost::urls::parse_uri(address)) return kuvo::Fail(Fail(tool_name, "geçersiz adres"));

  httpclient::Request req;
  req.method = "GET";
  req.url = address;
  setHeader(req.headers, "User-Agent", std::string(kWebUserAgent));
  for (const auto& h : extra) setHeader(req.headers, h.name, h.value);
  req.sensitive_headers = std::move(sensitive);

  auto sent = client->Send(ctx, std::move(req));
  if (!sent) return kuvo::Fail(webErr(tool_name, sent.error()));
  httpclient::Response& resp = **sent;

  webReply out;
  out.status = resp.Status();
  out.url = resp.URL();
  out.contentType = resp.Header("Content-Type").value_or("");
  // One byte past the limit tells a body of exactly the limit from a longer one.
  const std::size_t want = limit + 1;
  char buf[16384];
  while (out.body.size() < want) {
    auto n = resp.Read(buf, std::min(sizeof buf, want - out.body.size()));
    if (!n) return kuvo::Fail(Fail(tool_name, "gövde okunamadı: %s", webErrText(n.error())));
    if (*n == 0) break;
    out.body.append(buf, *n);
  }
  resp.Close();
  if (out.body.size() > limit) {
    out.body.resize(limit);
    out.truncated = true;
  }
  return out;
}

kuvo::Result<boost::urls::url> parseWebURL(std::string_view text) {
  const std::string given = unicode::TrimSpace(text);
  // A control character is no part of any address, wherever it stands.
  if (std::any_of(given.begin(), given.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return kuvo::Fail(errors::New(std::string(kBadAddress)));
  }
  // The user information, host and port are read as given, letters beyond ASCII aside (names
  // in other scripts): escaped, a blank or a delimiter would pass here as part of a host name
  // and fail only in the client, in the client's words.
  const std::size_t end = authorityEnd(given);
  const std::string escaped = escapeLoose(std::string_view(given).substr(0, end), true) +
                              escapeLoose(std::string_view(given).substr(end));
  auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return kuvo::Fail(errors::New(std::string(kBadAddress)));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  // What the client cannot send either: a host that is an escaped blank or delimiter, a port
  // past 65535.
  if (u.encoded_host().empty() || !webScheme(u.scheme()) || !httpclient::SplitURL(u.buffer())) {
    return kuvo::Fail(errors::New(std::string(kBadAddress)));
  }
  if (u.has_userinfo()) return kuvo::Fail(errors::New("adreste kullanıcı adı/parola olamaz"));
  return u;
}

std::string textOf(std::string_view fragment) {
  std::string s(fragment);
  RE2::GlobalReplace(&s, patterns().anyTag, "");
  std::string out;
  for (const std::string& w : unicode::Fields(html::UnescapeString(s))) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

std::string tidy(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, patterns().blanks, " ");
  std::string out;
  bool kept_any = false;
  bool prev_empty = false;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    std::string line = unicode::TrimSpace(std::string_view(s).substr(start, end - start));
    if (!line.empty()) {
      if (kept_any) out.push_back('\n');
      out += line;
      kept_any = true;
      prev_empty = false;
    } else if (kept_any && !prev_empty) {
      out.push_back('\n');  // the empty line itself; joined by the next kept line's break
      prev_empty = true;
    }
    start = end + 1;
  }
  return unicode::TrimSpace(out);
}

pageText extractHTML(std::string_view html, const boost::urls::url_view& base, std::size_t most) {
  const pagePatterns& p = patterns();
  pageText out;
  std::string inner;
  if (RE2::PartialMatch(html, p.title, &inner)) out.title = textOf(inner);

  std::string s(html);
  RE2::GlobalReplace(&s, p.hidden, "");
  RE2::GlobalReplace(&s, p.title, "");

  std::set<std::string> seen;
  re2::StringPiece rest(s);
  re2::StringPiece href;
  re2::StringPiece label;
  while (out.links.size() < most && RE2::FindAndConsume(&rest, p.link, &href, &label)) {
    auto url = resolveLink(base, std::string_view(href.data(), href.size()));
    if (!url) continue;
    std::string text = textOf(std::string_view(label.data(), label.size()));
    if (text.empty() || seen.contains(*url)) continue;
    seen.insert(*url);
    out.links.push_back({std::move(text), std::move(*url)});
  }

  RE2::GlobalReplace(&s, p.block, "\n");
  RE2::GlobalReplace(&s, p.anyTag, "");
  out.text = tidy(html::UnescapeString(s));
  return out;
}

std::string formQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  auto escape = [](std::string& out, std::string_view s) {
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
          c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(ch);
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
  };
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    escape(out, k);
    out.push_back('=');
    escape(out, v);
  }
  return out;
}

kuvo::Result<json> webFetch(const Options& o, const Context& ctx, const tool::Tool& t,
                            const json& input) {
  auto [raw, ok] = inputString(input, "url");
  (void)ok;
  auto address = parseWebURL(raw);
  if (!address) return kuvo::Fail(Fail(t.Name, "%s", address.error().Message()));
  const auto max_chars = static_cast<std::size_t>(intInput(input, "maxChars", 12000, 500, 50000));

  auto reply = webGet(ctx, o.HTTPClient.get(), t.Name, std::string(address->buffer()),
                      {{"Accept", std::string(kFetchAccept)},
                       {"Accept-Language", std::string(kAcceptLanguage)}},
                      kPageLimit);
  if (!reply) return kuvo::Fail(reply.error());
  if (reply->status >= 400) return kuvo::Fail(Fail(t.Name, "sayfa HTTP %d döndürdü", reply->status));

  const std::string type = mediaType(*reply);
  boost::urls::url final_url = *address;
  if (auto answered = boost::urls::parse_uri(reply->url); answered && !reply->url.empty()) {
    final_url = *answered;
  }
  const std::string body = unicode::ToValidUTF8(reply->body);

  pageText page;
  if (type.find("html") != std::string::npos) {
    page = extractHTML(body, final_url, 25);
  } else if (type.starts_with("text/") || type.find("json") != std::string::npos ||
             type.find("xml") != std::string::npos) {
    page.text = unicode::TrimSpace(body);
  } else {
    return kuvo::Fail(
        Fail(t.Name, "desteklenmeyen içerik türü %q (yalnızca HTML, metin, JSON, XML)", type));
  }
  auto [text, cut] = truncateRunes(page.text, max_chars);

  json links = json::array();
  for (const pageLink& l : page.links) links.push_back({{"text", l.Text}, {"url", l.URL}});
  return json{{"url", std::string(final_url.buffer())},
              {"status", reply->status},
              {"contentType", type},
              {"title", page.title},
              {"text", std::move(text)},
              {"links", std::move(links)},
              {"truncated", reply->truncated || cut},
              {"notice", kUntrustedNotice}};
}

std::vector<Def> webDefinitions(const Options& o) {
  std::vector<Def> defs;
  defs.push_back(fetchDef(o));
  defs.push_back(searchDef(o));
  defs.push_back(exchangeRateDef(o));
  return defs;
}

}  // namespace kuvo::tool::builtin
