/*
 * Runs the web.exchange_rate tool against a local fake server and checks the rows, the conversion
 * and the failure reasons it answers with. Each test wraps a body in a fakeSite and hands it to
 * rates(), which points the tool's bank endpoint at that server, so the site has to stay alive for
 * the whole call. Expected rows are built with row() and compared as JSON.
 */
#include <gtest/gtest.h>

#include "pkg/json/json.hpp"

#include "internal/tool/builtin/web.hpp"
#include "internal/tool/builtin/web_test_support.hpp"

namespace kuvo::tool::builtin {
namespace {

using nlohmann::json;
using testing::FakeHttpServer;
using testing::HttpRequest;
using testing::HttpResponseWriter;

// The bank's daily document as it is served: declared as ISO-8859-9, a stylesheet instruction,
// one Currency element per currency with more children than the tool reads.
const std::string kRates = R"(<?xml version="1.0" encoding="ISO-8859-9"?>
<?xml-stylesheet type="text/xsl" href="isokur.xsl"?>
<Tarih_Date Tarih="13.12.2024" Date="12/13/2024"  Bulten_No="2024/233" >
	<Currency CrossOrder="0" Kod="USD" CurrencyCode="USD">
			<Unit>1</Unit>
			<Isim>ABD DOLARI</Isim>
			<CurrencyName>US DOLLAR</CurrencyName>
			<ForexBuying>34.9353</ForexBuying>
			<ForexSelling>34.9982</ForexSelling>
			<BanknoteBuying>34.9108</BanknoteBuying>
			<BanknoteSelling>35.0507</BanknoteSelling>
			<CrossRateUSD/>
			<CrossRateOther/>
	</Currency>
	<Currency CrossOrder="9" Kod="EUR" CurrencyCode="EUR">
			<Unit>1</Unit>
			<Isim> EURO </Isim>
			<ForexBuying>36.6917</ForexBuying>
			<ForexSelling>36.7578</ForexSelling>
	</Currency>
	<Currency CrossOrder="10" Kod="GBP" CurrencyCode="GBP">
			<Unit>1</Unit>
			<Isim>İNGİLİZ STERLİNİ</Isim>
			<ForexBuying>44.2314</ForexBuying>
			<ForexSelling>44.4620</ForexSelling>
	</Currency>
	<Currency CrossOrder="11" Kod="JPY" CurrencyCode="JPY">
			<Unit>100</Unit>
			<Isim>JAPON YENİ</Isim>
			<ForexBuying>22.8870</ForexBuying>
			<ForexSelling>23.0385</ForexSelling>
	</Currency>
	<Currency CrossOrder="12" Kod="XDR" CurrencyCode="XDR">
			<Unit></Unit>
			<Isim>ÖZEL ÇEKME HAKKI (SDR)</Isim>
			<ForexBuying>45.9468</ForexBuying>
			<ForexSelling></ForexSelling>
	</Currency>
</Tarih_Date>)";

// The Result comes back untouched, so a caller can check either the answer or, through reasonOf,
// the failure text.
kuvo::Result<json> rates(const fakeSite& b, const json& input) {
  Options o = webOptions();
  o.Endpoints.CentralBank = publicURL(b.server, "www.tcmb.test") + "/kurlar/today.xml";
  return runWeb(o, "web.exchange_rate", input);
}

// The numbers are doubles here; JSON equality compares numbers by value, so a unit of 1 matches
// whether the tool stored an integer or a double.
json row(std::string code, std::string name, double unit, double buying, double selling) {
  return {{"code", code}, {"name", name}, {"unit", unit}, {"buying", buying}, {"selling", selling}};
}

TEST(ExchangeRate, DefaultCurrenciesInOrder) {
  fakeSite b(kRates);
  // None of the three inputs names a currency: the key is absent, only an amount is given, or the
  // text is blank. All must lead to the default list.
  for (const json& input : {json::object(), json{{"amount", 100.0}}, json{{"currency", "  "}}}) {
    auto out = rates(b, input);
    ASSERT_TRUE(out) << reasonOf(out);
    // The date is the Date attribute (12/13/2024), not the Tarih one beside it.
    EXPECT_EQ((*out)["date"], "12/13/2024");
    EXPECT_EQ((*out)["source"], "TCMB");
    // JPY and XDR are in the document but not among the defaults, so they stay out. The euro's
    // name is served as " EURO " and must come back trimmed.
    EXPECT_EQ((*out)["rates"], (json{row("USD", "ABD DOLARI", 1, 34.9353, 34.9982),
                                     row("EUR", "EURO", 1, 36.6917, 36.7578),
                                     row("GBP", "İNGİLİZ STERLİNİ", 1, 44.2314, 44.4620)}));
    EXPECT_FALSE(out->contains("converted")) << input;
  }
  // Only the first request is looked at, so the test does not fix how many requests the three runs
  // make.
  auto reqs = b.server.Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/kurlar/today.xml");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/xml,text/xml");
}

TEST(ExchangeRate, OneCurrencyAndConversion) {
  fakeSite b(kRates);
  struct tc {
    json input;
    json rows;
    json converted;  // null: none
  };
  // Conversion uses the selling rate divided by the unit: 100 USD is 100 * 34.9982 / 1 = 3499.82,
  // and 1000 JPY is 1000 * 23.0385 / 100 = 230.385 before rounding to two places. The "rate" field
  // keeps the quoted figure, undivided. An amount of 0 still converts, to 0; only a missing amount
  // or an empty selling rate leaves the conversion out.
  const tc cases[] = {
      {{{"currency", "usd"}, {"amount", 100}},
       {row("USD", "ABD DOLARI", 1, 34.9353, 34.9982)},
       {{"from", "USD"}, {"amount", 100}, {"try", 3499.82}, {"rate", 34.9982}}},
      {{{"currency", " Jpy "}, {"amount", 1000.0}},
       {row("JPY", "JAPON YENİ", 100, 22.8870, 23.0385)},
       {{"from", "JPY"}, {"amount", 1000.0}, {"try", round(1000 * 23.0385 / 100, 2)}, {"rate", 23.0385}}},
      {{{"currency", "EUR"}, {"amount", 0.0}},
       {row("EUR", "EURO", 1, 36.6917, 36.7578)},
       {{"from", "EUR"}, {"amount", 0.0}, {"try", 0.0}, {"rate", 36.7578}}},
      {{{"currency", "EUR"}}, {row("EUR", "EURO", 1, 36.6917, 36.7578)}, nullptr},
      // Empty selling rate: 0, and no conversion; an empty unit counts as 1.
      {{{"currency", "XDR"}, {"amount", 5.0}},
       {row("XDR", "ÖZEL ÇEKME HAKKI (SDR)", 1, 45.9468, 0)},
       nullptr},
  };
  for (const auto& c : cases) {
    auto out = rates(b, c.input);
    ASSERT_TRUE(out) << reasonOf(out);
    EXPECT_EQ((*out)["rates"], c.rows) << c.input;
    // Without a conversion the key itself must be missing; a null value under it would fail here.
    if (c.converted.is_null()) {
      EXPECT_FALSE(out->contains("converted")) << c.input;
    } else {
      EXPECT_EQ((*out)["converted"], c.converted) << c.input;
    }
  }
  // The amount is answered as it was given, an integer no double holds included.
  auto big = rates(b, {{"currency", "USD"}, {"amount", 9007199254740993}});
  ASSERT_TRUE(big) << reasonOf(big);
  // Compared as text because the last digit is the point: 9007199254740993 is 2^53 + 1, and a trip
  // through a double would turn it into 9007199254740992.
  EXPECT_EQ(kuvo::json::Encode((*big)["converted"]["amount"]), "9007199254740993");
}

TEST(ExchangeRate, Failures) {
  struct tc {
    std::string body;
    int status;
    json input;
    std::string reason;
  };
  // Well formed, but with none of the default currencies, so the reason must list all three that
  // were looked for.
  const std::string noDefaults =
      R"(<Tarih_Date Date="1/2/2025"><Currency CurrencyCode="CHF"><Unit>1</Unit></Currency></Tarih_Date>)";
  // The 503 row carries a good document, which shows that the status decides before the body is
  // read. Cutting 5 bytes leaves the closing tag as "</Tarih_", so the document never ends
  // properly.
  const tc cases[] = {
      {kRates, 200, {{"currency", "XAU"}}, "kur bulunamadı: XAU"},
      {noDefaults, 200, json::object(), "kur bulunamadı: USD, EUR, GBP"},
      {kRates, 503, json::object(), "TCMB HTTP 503 döndürdü"},
      {"<html><body>bakım</body>", 200, json::object(), "TCMB yanıtı okunamadı"},
      {"", 200, json::object(), "TCMB yanıtı okunamadı"},
      {kRates.substr(0, kRates.size() - 5), 200, json::object(), "TCMB yanıtı okunamadı"},
  };
  for (const auto& c : cases) {
    fakeSite b(c.body, "text/xml", c.status);
    EXPECT_EQ(reasonOf(rates(b, c.input)), c.reason) << c.body.substr(0, 40);
  }
  // A document longer than the limit is cut and so never reads.
  fakeSite huge(kRates.substr(0, kRates.size() - 13) + std::string(kAnswerLimit, ' ') + "</Tarih_Date>");
  // The 13 bytes taken off are exactly the closing tag, put back after kAnswerLimit spaces. The
  // whole text is therefore well formed, and only the cut at the limit can make it unreadable.
  EXPECT_EQ(reasonOf(rates(huge, json::object())), "TCMB yanıtı okunamadı");
}

// Expanded, &b; would give 100 letters (ten times the ten of &a;) and &dosya; would pull in a
// local file. The document must still be read, not refused.
TEST(ExchangeRate, DocumentTypeDeclarationsAreNotExpanded) {
  const std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE Tarih_Date [
  <!ENTITY dosya SYSTEM "file:///etc/hostname">
  <!ENTITY a "AAAAAAAAAA">
  <!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">
]>
<Tarih_Date Date="12/13/2024"><Currency CurrencyCode="USD"><Unit>1</Unit>
<Isim>&dosya;&b;&amp;&#x130;</Isim><ForexBuying>1</ForexBuying><ForexSelling>2</ForexSelling>
</Currency></Tarih_Date>)";
  fakeSite b(doc);
  auto out = rates(b, {{"currency", "USD"}});
  ASSERT_TRUE(out) << reasonOf(out);
  const std::string name = (*out)["rates"][0]["name"];
  // Declared entities stay as written; the predefined and numeric references still read.
  EXPECT_EQ(name, "&dosya;&b;&İ");
}

}  // namespace
}  // namespace kuvo::tool::builtin
