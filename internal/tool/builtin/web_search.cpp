// web.search: one query to the configured search service (the search engine's HTML result
// page, a local instance of the metasearch service through its pinned client, or the search
// API with its key) and a short list of results.

#include <optional>

#include <boost/url/parse.hpp>
#include <re2/re2.h>

#include "internal/tool/builtin/web.hpp"
#include "pkg/html/html.hpp"
#include "pkg/httpproto/httpproto.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// The search engine's own domain: its result links lead through a redirect there.
constexpr std::string_view kDDGDomain = "duckduckgo.com";

// The link pattern captures the tag's attributes and its inner HTML; href is searched in those
// attributes afterwards, so it may stand before or after class. The word boundaries keep
// "result__a" from matching "result__ad". The lazy (.*?) stops at the first closing tag, and the s
// flag lets it run over line breaks.
struct resultPatterns {
  RE2 link{R"re((?is)<a\b([^>]*\bclass="[^"]*\bresult__a\b[^"]*"[^>]*)>(.*?)</a>)re"};
  RE2 snippet{
      R"re((?is)<(?:a|td|div)\b[^>]*\bclass="[^"]*\bresult__snippet\b[^"]*"[^>]*>(.*?)</(?:a|td|div)>)re"};
  RE2 href{R"re((?i)\bhref="([^"]*)")re"};
};

// Built on the first call and shared from then on; the patterns are costly to compile and matching
// does not change them.
const resultPatterns& resultRe() {
  static const resultPatterns p;
  return p;
}

using searchFn = kuvo::Result<std::vector<searchHit>> (*)(const Context&, std::string_view,
                                                          const std::string&, std::int64_t,
                                                          const Options&);

// The limit is not sent to the service: the whole page is fetched and parseDuckDuckGo stops once
// it has kept enough results.
kuvo::Result<std::vector<searchHit>> searchDuckDuckGo(const Context& ctx, std::string_view tool,
                                                      const std::string& query,
                                                      std::int64_t limit, const Options& o) {
  const std::string address =
      o.Endpoints.DuckDuckGo + "?" + formQuery({{"kl", "tr-tr"}, {"q", query}});
  auto reply = webGet(ctx, o.HTTPClient.get(), tool, address,
                      {{"Accept", "text/html"}, {"Accept-Language", "tr,en;q=0.8"}}, kAnswerLimit);
  if (!reply) return kuvo::Fail(reply.error());
  if (reply->status != 200) {
    return kuvo::Fail(Fail(tool,
                           "DuckDuckGo HTTP %d döndürdü (kısa süre sonra dene ya da "
                           "WEB_SEARCH_PROVIDER=searxng/brave kullan)",
                           reply->status));
  }
  // Broken bytes are replaced before matching, since RE2 reads the text as UTF-8 and "." does not
  // match an invalid byte. The titles also end up in JSON, which must be valid UTF-8.
  return parseDuckDuckGo(unicode::ToValidUTF8(reply->body), static_cast<std::size_t>(limit));
}

// The member named key, matched exactly first and then without regard to letter case.
const json* member(const json& obj, std::string_view key) {
  // A non-object has no members, so a top-level null reads as "key absent". The returned pointer
  // leads into obj and is valid only as long as obj is.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  // Reached only without an exact match, for example "RESULTS" when "results" is asked for. If
  // several keys differ only in case, the first in the object's own order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (unicode::EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// A text member: its value, "" when absent or null; nullopt when it holds another type, which
// makes the whole answer unreadable.
std::optional<std::string> textMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The results of a JSON service's list (absent or null: none), at most limit, skipping entries
// without a usable address or title; nullopt when the list does not read.
std::optional<std::vector<searchHit>> jsonHits(const json* list, std::string_view snippet_key,
                                               std::int64_t limit) {
  std::vector<searchHit> out;
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return std::nullopt;
  for (const json& entry : *list) {
    // Checked before the entry is looked at, so a malformed entry after the last wanted one does
    // not spoil the answer. The limit counts kept hits: skipped entries do not use it up.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    if (entry.is_null()) continue;
    // A null entry is passed over, but a number or text in the list makes the whole list
    // unreadable.
    if (!entry.is_object()) return std::nullopt;
    auto title = textMember(entry, "title");
    auto url = textMember(entry, "url");
    auto snippet = textMember(entry, snippet_key);
    // Types are checked before the entry may be skipped, so a title of 1 fails the list even when
    // that entry's address would have been dropped anyway.
    if (!title || !url || !snippet) return std::nullopt;
    if (!parseWebURL(*url) || unicode::TrimSpace(*title).empty()) continue;
    // The address is kept as the service wrote it; parseWebURL above serves only as a check here.
    out.push_back({textOf(*title), *url, textOf(*snippet)});
  }
  return out;
}

// The answer's top-level object (null counts as an empty one); nullopt when it is not JSON.
std::optional<json> jsonAnswer(const std::string& body) {
  // The false turns exceptions off: bad JSON yields a discarded value, which the next line tests
  // for.
  json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  return doc;
}

kuvo::Result<std::vector<searchHit>> searchSearxng(const Context& ctx, std::string_view tool,
                                                   const std::string& query, std::int64_t limit,
                                                   const Options& o) {
  auto base = parseWebURL(o.WebSearchURL);
  if (!base) return kuvo::Fail(Fail(tool, "WEB_SEARCH_URL geçersiz: %s", base.error().Message()));
  std::string address(base->buffer());
  while (!address.empty() && address.back() == '/') address.pop_back();
  address += "/search?" + formQuery({{"format", "json"}, {"q", query}});
  auto reply = webGet(ctx, o.HTTPClient.get(), tool, address, {{"Accept", "application/json"}},
                      kAnswerLimit);
  if (!reply) return kuvo::Fail(reply.error());
  if (reply->status != 200) {
    // The hint about json output is there because SearXNG answers 403 to format=json unless that
    // format is enabled in its settings.
    return kuvo::Fail(
        Fail(tool, "SearXNG HTTP %d döndürdü (json çıktısı etkin mi?)", reply->status));
  }
  // Stays empty both when the body is not JSON and when the list has the wrong shape, so one
  // message covers the two. The pointer from member leads into doc, which ends with the if;
  // jsonHits has built its own hits by then.
  std::optional<std::vector<searchHit>> hits;
  if (auto doc = jsonAnswer(reply->body)) hits = jsonHits(member(*doc, "results"), "content", limit);
  if (!hits) return kuvo::Fail(Fail(tool, "SearXNG yanıtı okunamadı"));
  return std::move(*hits);
}

kuvo::Result<std::vector<searchHit>> searchBrave(const Context& ctx, std::string_view tool,
                                                 const std::string& query, std::int64_t limit,
                                                 const Options& o) {
  // Trimmed and checked before anything is sent, so a blank key fails without a request.
  const std::string key = unicode::TrimSpace(o.WebSearchKey);
  if (key.empty()) return kuvo::Fail(Fail(tool, "Brave arama için WEB_SEARCH_KEY gerekli"));
  // Here the limit goes to the service as count; jsonHits applies it again, in case more entries
  // come back.
  const std::string address =
      o.Endpoints.Brave + "?" + formQuery({{"count", std::to_string(limit)}, {"q", query}});
  // The key header is named a second time in the last argument so that it is dropped when a
  // redirect leads to another origin.
  auto reply = webGet(ctx, o.HTTPClient.get(), tool, address,
                      {{"Accept", "application/json"}, {std::string(kBraveKeyHeader), key}},
                      kAnswerLimit, {std::string(kBraveKeyHeader)});
  if (!reply) return kuvo::Fail(reply.error());
  if (reply->status != 200) {
    return kuvo::Fail(Fail(tool, "Brave HTTP %d döndürdü (anahtar/kota?)", reply->status));
  }
  std::optional<std::vector<searchHit>> hits;
  if (auto doc = jsonAnswer(reply->body)) {
    const json* web = member(*doc, "web");
    // No "web" member, or a null one, means a successful search with no hits. Any other
    // non-object, such as [], leaves hits empty and ends as unreadable.
    if (web == nullptr || web->is_null()) {
      hits.emplace();
    } else if (web->is_object()) {
      hits = jsonHits(member(*web, "results"), "description", limit);
    }
  }
  if (!hits) return kuvo::Fail(Fail(tool, "Brave yanıtı okunamadı"));
  return std::move(*hits);
}

}  // namespace

std::string ddgRealURL(std::string_view href) {
  // Trimmed again after unescaping, since an entity can itself stand for a space.
  std::string raw = unicode::TrimSpace(html::UnescapeString(unicode::TrimSpace(href)));
  if (raw.starts_with("//")) raw = "https:" + raw;
  auto parsed = parseWebURL(raw);
  if (!parsed) {
    // A relative or otherwise odd link: it leads nowhere the model can read.
    return "";
  }
  boost::urls::url u = *parsed;
  if (std::string_view host = u.encoded_host(); host.ends_with(kDDGDomain)) {
    // On the engine's domain only the redirect path leads to a result; others, such as the
    // advertisement link "/y.js", are dropped.
    if (u.encoded_path() != "/l/" && u.encoded_path() != "/l") return "";
    // The result page is outside content: its query is read as text, never walked with the
    // URL library's parameter view.
    const std::string target =
        httpproto::QueryValue(std::string_view(u.encoded_query()), "uddg").value_or("");
    // The target passes the same check as a direct link, so a missing uddg or an ftp address ends
    // as "". Only one redirect is unwrapped.
    auto real = parseWebURL(target);
    if (!real) return "";
    // This replaces the buffer that host above points into, so host must not be read after it.
    u = *real;
  }
  return std::string(u.buffer());
}

// Two cursors walk the same page separately, one over links and one over snippets, and pair them
// by position. With four links and three snippets where the second link is an advertisement, the
// kept results take snippet one, snippet three and "".
std::vector<searchHit> parseDuckDuckGo(std::string_view html, std::size_t limit) {
  const resultPatterns& p = resultRe();
  std::vector<searchHit> out;
  re2::StringPiece links(html.data(), html.size());
  re2::StringPiece snippets(html.data(), html.size());
  std::size_t snippets_read = 0;  // snippet matches consumed so far
  std::string snippet_html;
  bool snippets_left = true;
  re2::StringPiece attrs;
  re2::StringPiece inner;
  // The limit is tested first, so no further link is searched once enough are kept. i counts every
  // link found, dropped ones included, while out.size() counts only the kept ones.
  for (std::size_t i = 0; out.size() < limit && RE2::FindAndConsume(&links, p.link, &attrs, &inner);
       ++i) {
    // The snippet at the same position as the link, counted over every link.
    re2::StringPiece snippet;
    // Has to run before the continue lines below: a dropped link must still use up its snippet, or
    // later results would get their neighbour's text.
    while (snippets_left && snippets_read <= i) {
      snippets_left = RE2::FindAndConsume(&snippets, p.snippet, &snippet);
      if (snippets_left) {
        ++snippets_read;
        if (snippets_read == i + 1) snippet_html.assign(snippet.data(), snippet.size());
      }
    }
    std::string href;
    if (!RE2::PartialMatch(attrs, p.href, &href)) continue;
    std::string url = ddgRealURL(href);
    std::string title = textOf(std::string_view(inner.data(), inner.size()));
    if (url.empty() || title.empty()) continue;
    // snippet_html keeps its old text once the snippets run out; this comparison stops the last
    // one from being repeated for later links.
    std::string text = snippets_read > i ? textOf(snippet_html) : std::string();
    out.push_back({std::move(title), std::move(url), std::move(text)});
  }
  return out;
}

Def searchDef(const Options& o) {
  Def d;
  d.Tool.Name = "web.search";
  d.Tool.Title = "İnternette ara";
  d.Tool.Description =
      "İnternette arama yapar ve başlık, adres, kısa özet döndürür. Güncel bilgi, haber, "
      "firma/ürün araştırması için kullan; ayrıntı gerekirse sonuçtaki adresi web.fetch ile oku.";
  d.Tool.Risk = tool::kRiskMedium;
  d.Tool.TimeoutMs = 30000;
  d.Tool.Permissions = {"read"};
  d.Tool.Tags = {"web", "internet"};
  // The default of 5 and the range 1 to 10 are repeated in webSearch's intInput call; change both
  // together.
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description", "Arama ifadesi"},
          {"minLength", 2},
          {"maxLength", 400}}},
        {"limit",
         {{"type", "integer"},
          {"description", "Sonuç sayısı"},
          {"default", 5},
          {"minimum", 1},
          {"maximum", 10}}}}},
      {"required", {"query"}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"description", "Aranan ifade"}}},
        {"provider", {{"type", "string"}, {"description", "Kullanılan arama sağlayıcısı"}}},
        {"results", {{"type", "array"}, {"items", {{"type", "object"}}}}},
        {"count", {{"type", "integer"}}}}}};
  // The provider and the client are fixed once, when the tool is defined.
  Options own = o;
  // webSearch compares the name exactly, so trimming and lower-casing have to happen here: "  DDG
  // " becomes "ddg".
  own.WebSearchProvider = unicode::ToLower(unicode::TrimSpace(o.WebSearchProvider));
  if (own.WebSearchProvider.empty()) own.WebSearchProvider = "duckduckgo";
  // Changes only this tool's copy of the options. The search functions all go through HTTPClient,
  // so the separate client then serves whichever provider is set.
  if (o.WebSearchClient) own.HTTPClient = o.WebSearchClient;
  // The options are captured by value, as the handler runs after searchDef has returned and must
  // not depend on the caller's object.
  d.Handler = [own](const Context& ctx, const tool::Tool& t, const json& input) {
    return webSearch(own, ctx, t, input);
  };
  return d;
}

// Picks a search function by provider name, runs it and turns its hits into the answer. Blank
// queries and unknown providers fail before any request. The provider must already be in the form
// searchDef gives it.
kuvo::Result<json> webSearch(const Options& o, const Context& ctx, const tool::Tool& t,
                             const json& input) {
  auto [raw, ok] = inputString(input, "query");
  if (!ok) return kuvo::Fail(Fail(t.Name, "query boş olamaz"));
  const std::string query = unicode::TrimSpace(raw);
  const std::int64_t limit = intInput(input, "limit", 5, 1, 10);

  const std::string& provider = o.WebSearchProvider;
  // The search functions share one signature, so a new provider needs a function of that shape, a
  // branch here and its name in the message below.
  searchFn search = nullptr;
  if (provider == "ddg" || provider == "duckduckgo") {
    search = searchDuckDuckGo;
  } else if (provider == "searxng") {
    search = searchSearxng;
  } else if (provider == "brave") {
    search = searchBrave;
  } else {
    return kuvo::Fail(
        Fail(t.Name, "bilinmeyen arama sağlayıcısı %q (duckduckgo | searxng | brave)", provider));
  }
  auto hits = search(ctx, t.Name, query, limit, o);
  if (!hits) return kuvo::Fail(hits.error());

  // Starts as an array so that a search without hits answers [] and not null.
  json results = json::array();
  for (const searchHit& h : *hits) {
    results.push_back({{"title", h.Title}, {"url", h.URL}, {"snippet", h.Snippet}});
  }
  // Taken before results is moved into the answer; afterwards its size would no longer be the
  // number of hits.
  const std::size_t count = results.size();
  return json{{"query", query},
              {"provider", provider},
              {"results", std::move(results)},
              {"count", count},
              {"notice", kUntrustedNotice}};
}

}  // namespace kuvo::tool::builtin
