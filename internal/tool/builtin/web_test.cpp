#include "internal/tool/builtin/web.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/tool/builtin/web_test_support.hpp"
#include "internal/tool/http_tool.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponseWriter;

// Takes extra by value and writes "url" into it last, so the caller's object stays as it was and a
// "url" already in it is replaced. Each call builds its own options and client, so no client state
// passes from one fetch to the next.
kuvo::Result<json> fetch(const std::string& url, json extra = json::object()) {
  extra["url"] = url;
  return runWeb(webOptions(), "web.fetch", extra);
}

TEST(WebFetch, ReadsTitleTextAndLinksOfAPage) {
  // The page packs one case into each element: anchors inside a script and a comment must yield no
  // link, a repeated address must be listed once, and an anchor holding just an image has no text
  // to report.
  fakeSite s(R"html(<!doctype html><html><head><title> Kuvo &amp; Dostları </title>
<style>p { color: red }</style><script>var gizli = "<a href='/script'>x</a>";</script></head>
<body><h1>Başlık</h1><p>Birinci&nbsp;&nbsp;paragraf   burada.</p>
<!-- <a href="/yorum">yorum</a> -->
<div><p>İkinci &ouml;rnek &#x131;&#305; &copy 2024 &NotEqualTilde; &bogus; &#128;</p></div>
<ul><li><a href="alt/sayfa#bolum">Göreli</a></li>
<li><a href='/kok'>Kökten</a></li>
<li><a href="//baska.test/yol?q=1">Protokolsüz</a></li>
<li><a href="#ust">Bu sayfa</a></li>
<li><a href="/kok">Kökten tekrar</a></li>
<li><a href="mailto:a@b.test">Posta</a></li>
<li><a href="javascript:void(0)">Betik</a></li>
<li><a href="http:hostsuz">Hostsuz</a></li>
<li><a href="/resim"><img src="r.png"></a><a href="/resim">Resim</a></li>
<li><a href="https://ornek.test/?a=1&amp;b=2">Varlık</a></li></ul>
</body></html>)html");
  auto out = fetch(publicURL(s.server) + "/dizin/sayfa.html");
  ASSERT_TRUE(out) << reasonOf(out);
  const std::string page = publicURL(s.server) + "/dizin/sayfa.html";
  EXPECT_EQ((*out)["status"], 200);
  EXPECT_EQ((*out)["url"], page);
  EXPECT_EQ((*out)["contentType"], "text/html");
  EXPECT_EQ((*out)["title"], "Kuvo & Dostları");
  EXPECT_EQ((*out)["text"],
            "Başlık\n\nBirinci paragraf burada.\n\nİkinci örnek ıı © 2024 ≂̸ &bogus; €\n\nGöreli\n\n"
            "Kökten\n\nProtokolsüz\n\nBu sayfa\n\nKökten tekrar\n\nPosta\n\nBetik\n\nHostsuz\n\n"
            "Resim\n\n"
            "Varlık");
  EXPECT_EQ((*out)["truncated"], false);
  EXPECT_EQ((*out)["notice"], kUntrustedNotice);
  const std::string root = publicURL(s.server);
  // Addresses resolve against the page: "alt/sayfa" under /dizin/ becomes /dizin/alt/sayfa with
  // its fragment dropped, the protocol-less one takes http, and a bare fragment gives the page
  // itself. The second /kok is dropped, keeping the first text. Mail, script and hostless links
  // are missing here though their words remain in the text. For /resim the anchor with words
  // supplies the entry.
  EXPECT_EQ((*out)["links"], (json{{{"text", "Göreli"}, {"url", root + "/dizin/alt/sayfa"}},
                                   {{"text", "Kökten"}, {"url", root + "/kok"}},
                                   {{"text", "Protokolsüz"}, {"url", "http://baska.test/yol?q=1"}},
                                   {{"text", "Bu sayfa"}, {"url", page}},
                                   {{"text", "Resim"}, {"url", root + "/resim"}},
                                   {{"text", "Varlık"}, {"url", "https://ornek.test/?a=1&b=2"}}}));
}

TEST(WebFetch, BodyOfExactlyTheLimitIsWholeAndOneByteMoreIsCut) {
  const std::string head = "<title>Büyük</title><p>baş</p>";
  const std::string tail = "<p>son</p>";
  // Padding is computed from byte sizes, since the limit counts bytes and letters such as ü take
  // two. It sits between the two paragraphs, where whitespace cannot change the extracted text.
  std::string body = head + std::string(kPageLimit - head.size() - tail.size(), ' ') + tail;
  // Pins the limit itself at 2 * 1024 * 1024 bytes, so changing the constant fails here.
  ASSERT_EQ(body.size(), 2097152u);
  fakeSite exact(body);
  auto out = fetch(publicURL(exact.server));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["text"], "baş\n\nson");
  EXPECT_EQ((*out)["truncated"], false);

  // One extra space after the head pushes the tail back by one byte, so just the final bracket of
  // the closing tag falls past the limit. The title lies at the start and must survive the cut.
  fakeSite longer(head + " " + body.substr(head.size()));
  ASSERT_EQ(longer.body.size(), 2097153u);
  out = fetch(publicURL(longer.server));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["title"], "Büyük");
  EXPECT_EQ((*out)["truncated"], true);
  EXPECT_EQ((*out)["text"].get<std::string>().find("son</p>"), std::string::npos)
      << "the last byte never arrives";
}

TEST(WebFetch, ContentTypeFromHeaderOrSniffed) {
  struct tc {
    std::string type;  // sent header; empty: none
    std::string body;
    std::string wantType;
    std::string wantText;  // or the failure reason
    bool fails = false;
  };
  // Leading spaces do not hide an HTML page from sniffing. A sent type is lowercased and loses its
  // parameters, so "Text/Plain ; charset=x" gives "text/plain". XML and JSON keep their markup and
  // are merely trimmed. An image is refused whether the header names it or its first bytes reveal
  // it.
  const tc cases[] = {
      {"", "  <!DOCTYPE html><html><title>Koklandı</title><p>içerik</p>", "text/html", "içerik"},
      {"", "<?xml version=\"1.0\"?><a>b</a>", "text/xml", "<?xml version=\"1.0\"?><a>b</a>"},
      {"", "düz metin\n", "text/plain", "düz metin"},
      {"application/json; charset=utf-8", "  {\"a\": 1}\n", "application/json", "{\"a\": 1}"},
      {"Text/Plain ; charset=x", "  a  ", "text/plain", "a"},
      {"application/rss+xml", "<rss/>", "application/rss+xml", "<rss/>"},
      {"image/png", "\x89PNG", "",
       "desteklenmeyen içerik türü \"image/png\" (yalnızca HTML, metin, JSON, XML)", true},
      {"", std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) + std::string(20, '\0'), "",
       "desteklenmeyen içerik türü \"image/png\" (yalnızca HTML, metin, JSON, XML)", true},
  };
  for (const auto& c : cases) {
    fakeSite s(c.body, c.type);
    auto out = fetch(publicURL(s.server));
    if (c.fails) {
      EXPECT_EQ(reasonOf(out), c.wantText) << c.type;
      continue;
    }
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_EQ((*out)["contentType"], c.wantType) << c.body;
    EXPECT_EQ((*out)["text"], c.wantText) << c.body;
    // The key is present with an empty array when there are no links, so readers of the output
    // need not test for it.
    EXPECT_EQ((*out)["links"], json::array());
  }
}

TEST(WebFetch, InvalidUTF8BecomesOneReplacementPerRun) {
  // The literal is split because a hex escape takes every hex digit after it: joined, the "b"
  // would become part of the last escape. The expected value below is split for the same reason.
  fakeSite s("a\xff\xfe" "b", "text/plain");
  auto out = fetch(publicURL(s.server));
  ASSERT_TRUE(out) << reasonOf(out);
  // Two invalid bytes in a row give a single U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ((*out)["text"], "a\xEF\xBF\xBD" "b");
}

TEST(WebFetch, StatusDecidesFailure) {
  struct tc {
    int status;
    bool fails;
  };
  for (const tc c : {tc{404, true}, tc{500, true}, tc{204, false}, tc{203, false}}) {
    // A 204 response carries no content, so its body is left empty; the fetch must still succeed
    // on it.
    fakeSite s(c.status == 204 ? "" : "gövde", "text/plain", c.status);
    auto out = fetch(publicURL(s.server));
    if (c.fails) {
      EXPECT_EQ(reasonOf(out), "sayfa HTTP " + std::to_string(c.status) + " döndürdü");
    } else {
      ASSERT_TRUE(out) << c.status << ": " << reasonOf(out);
      EXPECT_EQ((*out)["status"], c.status);
    }
  }
}

TEST(WebFetch, AddressRule) {
  struct tc {
    std::string url;
    std::string reason;
  };
  const std::string bad = "geçerli bir http:// veya https:// adresi gerekli";
  const tc cases[] = {
      {"ftp://fakeSite.test/a", bad},
      {"file:///etc/passwd", bad},
      {"http:///yol", bad},
      {"fakeSite.test/yol", bad},
      {"", bad},
      {"http://kullanici@fakeSite.test/", "adreste kullanıcı adı/parola olamaz"},
      {"https://a:b@fakeSite.test/", "adreste kullanıcı adı/parola olamaz"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonOf(fetch(c.url)), c.reason) << c.url;

  // Goes round fetch, which accepts only strings: a number in "url" gets the same reason as a
  // malformed address.
  EXPECT_EQ(reasonOf(runWeb(webOptions(), "web.fetch", {{"url", 42}})), bad);
  auto upper = parseWebURL("  HTTPS://Site.test/Yol  ");
  ASSERT_TRUE(upper);
  // Outer spaces go and the scheme is lowercased, while the case of host and path is kept.
  EXPECT_EQ(upper->buffer(), "https://Site.test/Yol");
}

// The address is judged as it was given: one whose host, port or form the tool cannot use gets
// the tool's own text, never the HTTP client's, while typed addresses that the client can send
// once their path and query are escaped still reach the page.
TEST(WebFetch, AddressesAreJudgedAsGiven) {
  fakeSite s("<p>sayfa</p>");
  const std::string port = std::to_string(s.server.Port());
  const std::string site = publicURL(s.server);

  struct reaches {
    std::string url;
    std::string target;  // what the page is asked for
    std::string final;   // the output's "url"
  };
  // Escapes already present are left alone: in "/a%20b?x=%C3%A7|y" only the bar changes, to %7C,
  // and %20 does not turn into %2520. A bare site is asked for "/" although the reported address
  // gains no slash.
  const reaches good[] = {
      {site + "/şehir/İzmir?q=çağ", "/%C5%9Fehir/%C4%B0zmir?q=%C3%A7a%C4%9F",
       site + "/%C5%9Fehir/%C4%B0zmir?q=%C3%A7a%C4%9F"},
      {site + "/bir yol/?q=iki kelime", "/bir%20yol/?q=iki%20kelime",
       site + "/bir%20yol/?q=iki%20kelime"},
      {site + "/a%20b?x=%C3%A7|y", "/a%20b?x=%C3%A7%7Cy", site + "/a%20b?x=%C3%A7%7Cy"},
      {"  HTTP://Site.test:" + port + "/Yol  ", "/Yol", "http://Site.test:" + port + "/Yol"},
      {site, "/", site},
  };
  for (const auto& c : good) {
    // Counting before each call ties the last recorded request to this address; the ASSERT on the
    // count below must pass before back() is read, or an earlier request could be compared.
    const std::size_t before = s.server.RequestCount();
    auto out = fetch(c.url);
    ASSERT_TRUE(out) << c.url << ": " << reasonOf(out);
    EXPECT_EQ((*out)["url"], c.final) << c.url;
    ASSERT_EQ(s.server.RequestCount(), before + 1) << c.url;
    EXPECT_EQ(s.server.Requests().back().target, c.target) << c.url;
  }

  const std::string bad = "geçerli bir http:// veya https:// adresi gerekli";
  // Strings with an embedded NUL need their explicit lengths (18, 17 and 4), because building from
  // a plain literal stops at the NUL: "/a\0b" would become the valid path "/a" and be fetched. The
  // port 99999 lies above the highest one, 65535.
  const std::string unusable[] = {
      "http://exa mple.com/",
      "http://exa mple.test:" + port + "/",
      "http:// site.test:" + port + "/",
      "http://exa%20mple.test:" + port + "/",
      "http://exa\tmple.test:" + port + "/",
      std::string("http://site.test\0:", 18) + port + "/",
      std::string("http://site.test:", 17) + port + std::string("/a\0b", 4),
      "http://site.test:" + port + "/a\tb?q=x\ny",
      "http://a|b.test:" + port + "/",
      "http://a!b.test:" + port + "/",
      "http://site.test\\yol",
      "http://site.test:99999/",
      "http://site.test:8x/",
  };
  // The entries with the live port have hosts ending in ".test", which the resolver leads to this
  // fake, so one let through could show up in the count as well as in the reason.
  const std::size_t before = s.server.RequestCount();
  for (const auto& url : unusable) EXPECT_EQ(reasonOf(fetch(url)), bad) << url;
  EXPECT_EQ(s.server.RequestCount(), before) << "an unusable address is never asked";

  // A name in another script is an address all the same, sent with its letters escaped.
  auto idn = parseWebURL("http://bücher.test/yol");
  ASSERT_TRUE(idn);
  // The ü becomes its two UTF-8 bytes, C3 BC, rather than a Punycode name. This is parsed without
  // sending a request.
  EXPECT_EQ(idn->buffer(), "http://b%C3%BCcher.test/yol");
}

TEST(WebFetch, TextIsCutToMaxCharsHeldWithinItsBounds) {
  // The body is 60601 code points, far below the page's byte limit, so truncation here comes from
  // maxChars alone. The two-byte ğ is the 601st character: a limit of 601 must keep it whole,
  // which makes 602 bytes.
  fakeSite s(std::string(600, 'x') + "ğ" + std::string(60000, 'y'), "text/plain");
  struct tc {
    json maxChars;
    std::size_t want;
  };
  // 100 is raised to the lower bound 500, 100000 is lowered to 50000, and a value that is no
  // number falls back to 12000.
  for (const tc& c : {tc{100, 500}, tc{600, 600}, tc{601, 601}, tc{100000, 50000}, tc{"x", 12000}}) {
    auto out = fetch(publicURL(s.server), {{"maxChars", c.maxChars}});
    ASSERT_TRUE(out) << reasonOf(out);
    const std::string text = (*out)["text"];
    EXPECT_EQ(unicode::RuneCount(text), c.want) << c.maxChars;
    EXPECT_EQ((*out)["truncated"], true);
  }
  fakeSite small("kısa", "text/plain");
  auto out = fetch(publicURL(small.server));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["truncated"], false);
}

TEST(WebFetch, PrivateTargetsAreRefusedWhilePublicOnesPass) {
  fakeSite s("<p>açık</p>");
  const std::string refused = "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)";
  EXPECT_EQ(reasonOf(fetch("http://private.test:" + std::to_string(s.server.Port()) + "/")),
            refused);
  auto out = fetch(publicURL(s.server));
  ASSERT_TRUE(out) << reasonOf(out);
  EXPECT_EQ((*out)["text"], "açık");
  // The one request is the public fetch; the refused one before it used the same port and would
  // have made two.
  EXPECT_EQ(s.server.RequestCount(), 1u) << "refused targets are never connected to";

  // The production client refuses the loopback fake as it is.
  Options o;
  o.WebEnabled = true;
  o.HTTPClient = tool::NewSafeClient(false, std::chrono::seconds(10));
  EXPECT_EQ(reasonOf(runWeb(o, "web.fetch", {{"url", s.server.BaseURL() + "/"}})), refused);
  EXPECT_EQ(reasonOf(runWeb(o, "web.fetch", {{"url", "http://[::ffff:127.0.0.1]:1/"}})), refused);
}

TEST(WebFetch, RedirectsAreFollowedUpToFiveAndTheFinalAddressIsReported) {
  // /r/N redirects to /r/N-1; /r/0 answers.
  FakeHttpServer chain([&](const HttpRequest& r, HttpResponseWriter& w) {
    // Drops the three characters of "/r/" and reads the rest as the number of redirects still to
    // come.
    int n = std::stoi(r.path.substr(3));
    if (n == 0) {
      w.Reply(200, "<title>Son</title>", "text/html");
      return;
    }
    // The location is relative, so the public name and port carry over from hop to hop and appear
    // in the final address.
    w.SetHeader("Location", "/r/" + std::to_string(n - 1));
    w.Reply(302, "", "");
  });
  auto five = fetch(publicURL(chain) + "/r/5");
  ASSERT_TRUE(five) << reasonOf(five);
  EXPECT_EQ((*five)["title"], "Son");
  EXPECT_EQ((*five)["url"], publicURL(chain) + "/r/0");
  // Starting at 5 takes five redirects and six requests, which the client's limit of five allows;
  // starting at 6 needs a sixth redirect and fails.
  EXPECT_EQ(reasonOf(fetch(publicURL(chain) + "/r/6")), "istek başarısız: çok fazla yönlendirme");

  // A redirect that leads to a private address is refused like a direct request.
  FakeHttpServer toPrivate([&](const HttpRequest&, HttpResponseWriter& w) {
    // The first hop is public and passes, so the refusal can come only from checking the
    // redirect's own target.
    w.SetHeader("Location", "http://private.test:" + std::to_string(chain.Port()) + "/r/0");
    w.Reply(302, "", "");
  });
  EXPECT_EQ(reasonOf(fetch(publicURL(toPrivate))),
            "hedef adres güvenlik nedeniyle engellendi (iç ağ/özel adres)");
}

TEST(WebFetch, TransportFailuresKeepTheAddressOutOfTheMessage) {
  testing::RefusingPort refused;
  auto out = fetch("http://fakeSite.test:" + std::to_string(refused.Port()) + "/");
  const std::string reason = reasonOf(out);
  EXPECT_TRUE(reason.starts_with("istek başarısız: ")) << reason;
  EXPECT_EQ(reason.find("Get "), std::string::npos) << reason;
  EXPECT_EQ(reason.find("http://"), std::string::npos) << reason;

  Options none;
  none.WebEnabled = true;
  auto defs = webDefinitions(none);
  // The reference points into defs, which therefore has to outlive it. The definition exists even
  // without a client; it is the handler that reports the missing one.
  const Def& d = defNamed(defs, "web.fetch");
  EXPECT_EQ(reasonOf(d.Handler(Context::Background(), d.Tool, {{"url", "https://a.test/"}})),
            "HTTP istemcisi yapılandırılmamış");

  // A page that never answers within the call's time: the deadline's own message.
  std::atomic<bool> release{false};
  FakeHttpServer slow([&](const HttpRequest&, HttpResponseWriter& w) {
    while (!release && w.Sleep(std::chrono::milliseconds(20))) {
    }
  });
  // 200 ms is far below the client's own 20 seconds, so the context's deadline ends the call
  // first.
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  out = runWeb(webOptions(), "web.fetch", {{"url", publicURL(slow)}}, ctx);
  // Lets the server's handler leave its polling loop before slow is destroyed at the end of the
  // test. The flag is declared before the server so that it outlives it.
  release = true;
  cancel();
  EXPECT_EQ(reasonOf(out), "istek zaman aşımına uğradı");
}

TEST(WebFetch, RequestCarriesTheBotsHeaders) {
  fakeSite s("<p>x</p>");
  ASSERT_TRUE(fetch(publicURL(s.server)));
  auto reqs = s.server.Requests();
  // Stops the test before reqs[0] is read if nothing arrived, and shows that one fetch makes one
  // request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Header("User-Agent"), std::string(kWebUserAgent));
  EXPECT_EQ(reqs[0].Header("Accept"),
            "text/html,application/xhtml+xml,application/json;q=0.9,text/plain;q=0.8,*/*;q=0.5");
  EXPECT_EQ(reqs[0].Header("Accept-Language"), "tr,en;q=0.8");
}

TEST(WebText, TidyAndTextOf) {
  struct tc {
    std::string in;
    std::string want;
  };
  // In the first case the tab and the non-breaking space (C2 A0) collapse like ordinary spaces,
  // four newlines shrink to one blank line, and both ends are trimmed. Lines holding only
  // whitespace count as empty, while a single newline is kept.
  const tc tidyCases[] = {
      {"\n\n  a \t b\xC2\xA0 c  \n\n\n\n d \n\n", "a b c\n\nd"},
      {"", ""},
      {"x\n \n\t\ny", "x\n\ny"},
      {"bir\niki", "bir\niki"},
  };
  for (const auto& c : tidyCases) EXPECT_EQ(tidy(c.in), c.want) << c.in;
  // Unlike tidy, textOf turns the newline into a space and gives one line. Escaped brackets come
  // out as plain characters and are not removed as a tag.
  EXPECT_EQ(textOf("<b>Kalın</b>\n  ve   <i>eğik&nbsp;yazı</i> &lt;tag&gt;"),
            "Kalın ve eğik yazı <tag>");
}

TEST(WebText, TruncateRunesCountsCodePoints) {
  // Two code points are four bytes here, so a cut by bytes would keep just the first letter. The
  // flag tells whether anything was dropped: it stays false when the length equals the limit, and
  // for empty text with limit 0.
  EXPECT_EQ(truncateRunes("çğış", 2), (std::pair<std::string, bool>{"çğ", true}));
  EXPECT_EQ(truncateRunes("çğış", 4), (std::pair<std::string, bool>{"çğış", false}));
  EXPECT_EQ(truncateRunes("", 0), (std::pair<std::string, bool>{"", false}));
}

TEST(WebText, FormQuerySortsKeysAndEncodes) {
  // Input order is not kept: kl comes before q. A space becomes a plus, the separators & = / are
  // escaped so they cannot split the query, and é becomes its two UTF-8 bytes.
  EXPECT_EQ(formQuery({{"q", "a b&c=d/é"}, {"kl", "tr-tr"}}), "kl=tr-tr&q=a+b%26c%3Dd%2F%C3%A9");
}

TEST(WebDefinitions, ThreeToolsWithTheirRecords) {
  const auto defs = webDefinitions(webOptions());
  // Must hold before the loop indexes three entries. The loop compares by position, so the order
  // of the definitions is checked too.
  ASSERT_EQ(defs.size(), 3u);
  struct want {
    std::string name, ui, risk;
    int timeout;
    std::vector<std::string> tags;
  };
  const want wants[] = {{"web.fetch", "file", "medium", 30000, {"web", "internet"}},
                        {"web.search", "", "medium", 30000, {"web", "internet"}},
                        {"web.exchange_rate", "metrics", "low", 20000, {"web", "finans"}}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(defs[i].Tool.Name, wants[i].name);
    EXPECT_EQ(defs[i].Tool.UI, wants[i].ui);
    EXPECT_EQ(defs[i].Tool.Risk, wants[i].risk);
    EXPECT_EQ(defs[i].Tool.TimeoutMs, wants[i].timeout);
    EXPECT_EQ(defs[i].Tool.Tags, wants[i].tags);
    EXPECT_EQ(defs[i].Tool.Permissions, std::vector<std::string>{"read"});
    EXPECT_TRUE(defs[i].Enabled);
  }
}

TEST(WebDefinitions, JoinTheSetOnlyWithAClient) {
  // Filters the full set by the "web." prefix, so tools of other families do not affect the
  // comparison.
  auto webNames = [](const Options& o) {
    std::vector<std::string> out;
    auto defs = allDefinitions(o);
    EXPECT_TRUE(defs.has_value());
    for (const Def& d : *defs) {
      if (d.Tool.Name.starts_with("web.")) out.push_back(d.Tool.Name);
    }
    return out;
  };
  Options o = webOptions();
  EXPECT_EQ(webNames(o),
            (std::vector<std::string>{"web.fetch", "web.search", "web.exchange_rate"}));
  // The switch stays on, so the missing client alone must keep the web tools out of the set.
  o.HTTPClient.reset();
  EXPECT_TRUE(webNames(o).empty()) << "switched on but without a client";
  // Restores the client, so that this time the switch is the one thing that differs.
  o = webOptions();
  o.WebEnabled = false;
  EXPECT_TRUE(webNames(o).empty());
}

}  // namespace
}  // namespace kuvo::tool::builtin
