/*
 * Runs the web.search tool against local fake servers for its three providers and checks the hits,
 * the requests that arrived and the failure reasons. The DuckDuckGo tests serve HTML through
 * ddgOptions, while the SearXNG and Brave ones serve JSON bodies; the page parser and the link
 * resolver are also called directly. Most tests reach the server under a public-looking name from
 * publicURL, but the pinned-client test uses the server's own address. Requests recorded by the
 * server show what really left the tool.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "internal/tool/builtin/web.hpp"
#include "internal/tool/builtin/web_test_support.hpp"
#include "internal/tool/http_tool.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponseWriter;

// The search engine's HTML result page as it is served: each result a link of class
// "result__a" through the engine's redirect, and a snippet of class "result__snippet".
const std::string kDDGPage = R"(<!DOCTYPE html><html><body><div class="serp__results">
<div class="result results_links results_links_deep web-result ">
  <div class="links_main links_deep result__body">
    <h2 class="result__title">
      <a rel="nofollow" class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fornek.test%2Fsayfa%3Fa%3D1%26b%3D2&amp;rut=9c1f">Örnek &amp; <b>Sayfa</b></a>
    </h2>
    <a class="result__snippet" href="//duckduckgo.com/l/?uddg=x">İlk   <b>sonucun</b> özeti</a>
  </div>
</div>
<div class="result results_links results_links_deep result--ad ">
  <h2 class="result__title"><a rel="nofollow" class="result__a" href="https://duckduckgo.com/y.js?ad_domain=reklam.test">Reklam</a></h2>
  <a class="result__snippet" href="https://duckduckgo.com/y.js">Reklam özeti</a>
</div>
<div class="result results_links web-result">
  <h2 class="result__title"><a class="result__a" rel="nofollow" href="//dogrudan.test/yol">Doğrudan</a></h2>
  <td class="result__snippet">Üçüncü özet</td>
</div>
<div class="result"><a class="result__a" href="https://ucuncu.test/">Özetsiz</a></div>
</div></body></html>)";

// The provider is left empty by default, which also exercises the fallback to "duckduckgo".
Options ddgOptions(const fakeSite& f, std::string provider = "") {
  Options o = webOptions();
  o.WebSearchProvider = std::move(provider);
  o.Endpoints.DuckDuckGo = publicURL(f.server, "html.ddg.test") + "/html/";
  return o;
}

TEST(WebSearch, DuckDuckGoResultPage) {
  fakeSite f(kDDGPage);
  // Provider and query both carry stray blanks, and the provider capitals too. The answer must
  // show "kuvo ara" and "ddg": the short name is reported as such, not changed to "duckduckgo".
  auto out = runWeb(ddgOptions(f, "  DDG "), "web.search", {{"query", "  kuvo ara  "}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["query"], "kuvo ara");
  EXPECT_EQ((*out)["provider"], "ddg");
  EXPECT_EQ((*out)["notice"], kUntrustedNotice);
  // Four links give three results. The first shows entities and tags removed from the title, the
  // redirect unwrapped and runs of spaces in the snippet joined; the last has no snippet left and
  // gets "".
  EXPECT_EQ((*out)["results"],
            (json{{{"title", "Örnek & Sayfa"},
                   {"url", "https://ornek.test/sayfa?a=1&b=2"},
                   {"snippet", "İlk sonucun özeti"}},
                  // The advertisement is dropped; the snippets still go by position.
                  {{"title", "Doğrudan"}, {"url", "https://dogrudan.test/yol"},
                   {"snippet", "Üçüncü özet"}},
                  {{"title", "Özetsiz"}, {"url", "https://ucuncu.test/"}, {"snippet", ""}}}));
  EXPECT_EQ((*out)["count"], 3);

  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/html/");
  // Compared as raw text, which fixes the order of the parameters and "+" for a space.
  EXPECT_EQ(reqs[0].query, "kl=tr-tr&q=kuvo+ara");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/html");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "tr,en;q=0.8");
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string(kWebUserAgent));
}

TEST(WebSearch, LimitStopsTheWalk) {
  fakeSite f(kDDGPage);
  auto out = runWeb(ddgOptions(f), "web.search", {{"query", "kuvo"}, {"limit", 1}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["provider"], "duckduckgo");
  EXPECT_EQ((*out)["count"], 1);
  // The second link on the page is the advertisement, so reaching two results means the limit
  // counts kept results and the walk goes on to the third link.
  EXPECT_EQ(parseDuckDuckGo(kDDGPage, 2).size(), 2u);
  // A page without result links is an empty list, not a failure.
  EXPECT_TRUE(parseDuckDuckGo("<html>sonuç yok</html>", 5).empty());
}

TEST(WebSearch, RealURLOfAResultLink) {
  struct tc {
    std::string href;
    std::string want;
  };
  // An empty want means the link is dropped: an engine page other than the redirect, a target that
  // is not http or https, a missing or bare uddg, a relative or script link, or a broken escape
  // such as %zz. Links outside the engine's domain come back directly, with "https:" added where
  // the scheme is missing.
  const tc cases[] = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.test%2Fx&amp;rut=1", "https://a.test/x"},
      {"https://duckduckgo.com/l?uddg=http%3A%2F%2Fb.test%2F", "http://b.test/"},
      {"https://duckduckgo.com/y.js?u3=x", ""},
      {"https://duckduckgo.com/l/?uddg=ftp%3A%2F%2Fc.test%2F", ""},
      {"https://duckduckgo.com/l/", ""},
      {"//d.test/yol", "https://d.test/yol"},
      {"  http://e.test/  ", "http://e.test/"},
      {"/goreli", ""},
      {"javascript:alert(1)", ""},
      // The first "uddg" counts; "+" is a space and keys are matched once decoded.
      {"https://duckduckgo.com/l/?a=1&&u%64dg=https%3A%2F%2Ff.test%2Fa+b&uddg=x",
       "https://f.test/a%20b"},
      {"https://duckduckgo.com/l/?uddg", ""},
      {"https://duckduckgo.com/l/?uddg=https://g.test/%zz", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ddgRealURL(c.href), c.want) << c.href;
}

// A redirect link whose query is empty and followed at once by a fragment ("?#") is read
// from the raw query text: walking such a query with the URL library's parameter view reads
// past its end and ends the process.
TEST(WebSearch, RedirectWithAnEmptyQueryBeforeItsFragment) {
  // In the first link the query is empty; in the second uddg stands after the "#", so it belongs
  // to the fragment and names no target. Only the third has it in the query, and finding that one
  // also shows that the walk continues past the other two.
  fakeSite f(R"(<a class="result__a" href="//duckduckgo.com/l?#">Boş</a>
<a class="result__a" href="//duckduckgo.com/l/?#uddg=https%3A%2F%2Fa.test%2F">Parçada</a>
<a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fb.test%2F#x">Sonra</a>)");
  auto out = runWeb(ddgOptions(f), "web.search", {{"query", "kuvo"}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["results"],
            (json{{{"title", "Sonra"}, {"url", "https://b.test/"}, {"snippet", ""}}}));
}

TEST(WebSearch, QueryAndProviderChecks) {
  fakeSite f(kDDGPage);
  // Blank text and a number get the same reason, so a query of the wrong type is not turned into
  // text.
  EXPECT_EQ(reasonOf(runWeb(ddgOptions(f), "web.search", {{"query", "  "}})), "query boş olamaz");
  EXPECT_EQ(reasonOf(runWeb(ddgOptions(f), "web.search", {{"query", 5}})), "query boş olamaz");
  // The reason quotes the name after lower-casing, hence "google" for "Google".
  EXPECT_EQ(reasonOf(runWeb(ddgOptions(f, "Google"), "web.search", {{"query", "x"}})),
            "bilinmeyen arama sağlayıcısı \"google\" (duckduckgo | searxng | brave)");
  // All three runs above must have failed before anything was sent.
  EXPECT_EQ(f.server.RequestCount(), 0u);
}

TEST(WebSearch, ServiceStatusesAndUnreadableAnswers) {
  fakeSite ddg("yoğun", "text/html", 503);
  EXPECT_EQ(reasonOf(runWeb(ddgOptions(ddg), "web.search", {{"query", "x"}})),
            "DuckDuckGo HTTP 503 döndürdü (kısa süre sonra dene ya da "
            "WEB_SEARCH_PROVIDER=searxng/brave kullan)");

  struct tc {
    std::string provider;
    int status;
    std::string body;
    std::string reason;
  };
  // The rows with status 403 and 401 carry "{}", which would read as an answer without hits, so
  // they show that the status is checked first. The others answer 200 with a body of the wrong
  // shape at some level: not JSON, a numeric title, an object in place of the list, a top-level
  // array, or an array under "web".
  const tc cases[] = {
      {"searxng", 403, "{}", "SearXNG HTTP 403 döndürdü (json çıktısı etkin mi?)"},
      {"searxng", 200, "<html>", "SearXNG yanıtı okunamadı"},
      {"searxng", 200, R"({"results": [{"title": 1, "url": "https://a.test/"}]})",
       "SearXNG yanıtı okunamadı"},
      {"searxng", 200, R"({"results": {}})", "SearXNG yanıtı okunamadı"},
      {"brave", 401, "{}", "Brave HTTP 401 döndürdü (anahtar/kota?)"},
      {"brave", 200, "[1]", "Brave yanıtı okunamadı"},
      {"brave", 200, R"({"web": []})", "Brave yanıtı okunamadı"},
  };
  for (const auto& c : cases) {
    fakeSite f(c.body, "application/json", c.status);
    // Settings for both providers are filled in on every pass, so a row only has to name its
    // provider; the other's settings go unused.
    Options o = webOptions();
    o.WebSearchProvider = c.provider;
    o.WebSearchURL = publicURL(f.server, "searx.test");
    o.WebSearchKey = "anahtar";
    o.Endpoints.Brave = publicURL(f.server, "api.brave.test") + "/res/v1/web/search";
    EXPECT_EQ(reasonOf(runWeb(o, "web.search", {{"query", "x"}})), c.reason) << c.body;
  }
}

TEST(WebSearch, SearxngThroughItsPinnedClient) {
  // The "RESULTS" key is in capitals to exercise the lookup without regard to case. Three entries
  // must be skipped: an ftp address, a space in the host and a blank title.
  fakeSite f(R"({"query": "kuvo", "RESULTS": [
      {"title": "Bir", "url": "https://bir.test/", "content": "birinci <b>özet</b>"},
      {"title": "Dosya", "url": "ftp://dosya.test/", "content": "atlanır"},
      {"title": "Boşluklu", "url": "https://bos luklu.test/", "content": "atlanır"},
      {"title": "  ", "url": "https://bos.test/", "content": "atlanır"},
      {"title": "İki", "url": "http://iki.test/yol", "content": null},
      {"title": "Üç", "url": "https://uc.test/"}]})",
               "application/json");
  Options o;
  o.WebEnabled = true;
  // The guarded client would refuse the loopback instance; only the pinned client reaches it.
  o.HTTPClient = tool::NewSafeClient(false, std::chrono::seconds(10));
  // Pinned to the fake server's own host and port; searchDef puts this client in place of
  // HTTPClient.
  o.WebSearchClient = tool::NewPinnedClient({tool::PinnedHost(f.server.BaseURL())}, {});
  o.WebSearchProvider = "SearXNG";
  // The doubled slash must be cut off; the recorded target below shows a single one before
  // "search".
  o.WebSearchURL = f.server.BaseURL() + "//";
  // With a limit of 2 the three skipped entries do not count, so the second result is "İki", whose
  // null content gives an empty snippet. "Üç" is valid but comes after the limit.
  auto out = runWeb(o, "web.search", {{"query", "kuvo ai"}, {"limit", 2}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["provider"], "searxng");
  EXPECT_EQ((*out)["results"],
            (json{{{"title", "Bir"}, {"url", "https://bir.test/"}, {"snippet", "birinci özet"}},
                  {{"title", "İki"}, {"url", "http://iki.test/yol"}, {"snippet", ""}}}));
  auto reqs = f.server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/search?format=json&q=kuvo+ai");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");

  // One address has no scheme and the other a space in its host; both must be refused as settings,
  // with the same reason.
  for (const std::string& url :
       {std::string("searx yerel"), "http://searx yerel:" + std::to_string(f.server.Port())}) {
    o.WebSearchURL = url;
    EXPECT_EQ(reasonOf(runWeb(o, "web.search", {{"query", "x"}})),
              "WEB_SEARCH_URL geçersiz: geçerli bir http:// veya https:// adresi gerekli")
        << url;
  }

  // A host outside the pinned one is refused as a target.
  o.WebSearchURL = "http://baska.test:" + std::to_string(f.server.Port());
  // This address is well formed and uses the pinned port, so it passes the setting's check and
  // only the host differs. The refusal therefore comes from the client.
  EXPECT_EQ(reasonOf(runWeb(o, "web.search", {{"query", "x"}})),
            "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)");
}

TEST(WebSearch, BraveSendsItsKeyOnlyToItsOwnOrigin) {
  // The API answers once by sending the client to another origin, which must not see the key.
  FakeHttpServer elsewhere([](const HttpRequest&, HttpResponseWriter& w) {
    w.Reply(200, R"({"web": {"results": [
        {"title": "Sonuç", "url": "https://sonuc.test/", "description": "<b>açıklama</b>"}]}})");
  });
  // Atomic because the server's handler reads it while the test body changes it.
  std::atomic<bool> redirect{true};
  // The handler holds redirect and elsewhere by reference, so both are declared before api and
  // outlive it.
  FakeHttpServer api([&](const HttpRequest& r, HttpResponseWriter& w) {
    if (redirect) {
      // The path and query are carried over to the other origin, so the client repeats the same
      // search there.
      w.SetHeader("Location", publicURL(elsewhere, "cdn.test") + r.target);
      w.Reply(307, "", "");
      return;
    }
    w.Reply(200, R"({"type": "search", "web": {"type": "search", "results": []}})");
  });
  Options o = webOptions();
  o.WebSearchProvider = "brave";
  o.WebSearchKey = "  gizli-anahtar ";
  o.Endpoints.Brave = publicURL(api, "api.brave.test") + "/res/v1/web/search";

  auto out = runWeb(o, "web.search", {{"query", "kuvo"}, {"limit", 3}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["results"], (json{{{"title", "Sonuç"},
                                      {"url", "https://sonuc.test/"},
                                      {"snippet", "açıklama"}}}));
  auto first = api.Requests();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].target, "/res/v1/web/search?count=3&q=kuvo");
  // Sent trimmed, although the setting has blanks around it.
  EXPECT_EQ(first[0].Header("X-Subscription-Token"), "gizli-anahtar");
  EXPECT_EQ(first[0].Header("Accept"), "application/json");
  auto moved = elsewhere.Requests();
  // One request must have arrived, or the missing header checked next would prove nothing. nullopt
  // means the header is absent altogether, not merely empty.
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].Header("X-Subscription-Token"), std::nullopt);
  // The key must not show up anywhere in the answer either.
  EXPECT_EQ(out->dump().find("gizli"), std::string::npos);

  // From here the API answers by itself with an empty list, which must be a success with a count
  // of 0.
  redirect = false;
  out = runWeb(o, "web.search", {{"query", "kuvo"}});
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["results"], json::array());
  EXPECT_EQ((*out)["count"], 0);

  o.WebSearchKey = "   ";
  // The server has already seen requests from the runs above, so the check is that the count stays
  // the same, not that it is zero.
  const std::size_t before = api.RequestCount();
  EXPECT_EQ(reasonOf(runWeb(o, "web.search", {{"query", "kuvo"}})),
            "Brave arama için WEB_SEARCH_KEY gerekli");
  EXPECT_EQ(api.RequestCount(), before);
}

}  // namespace
}  // namespace kuvo::tool::builtin
