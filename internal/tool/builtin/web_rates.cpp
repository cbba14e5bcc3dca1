// web.exchange_rate: the central bank's daily rates document, read for the asked currency (or
// the three usual ones), with the lira value of an amount at the forex selling rate.

#include <charconv>
#include <cmath>

#include <pugixml.hpp>

#include "internal/tool/builtin/web.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

struct tcmbCurrency {
  std::string Code;
  std::string Unit;
  std::string Name;
  std::string ForexBuying;
  std::string ForexSelling;
};

struct tcmbDoc {
  std::string Date;
  std::vector<tcmbCurrency> Currencies;
};

// The document's root and its Currency children. DOCTYPE declarations are skipped unread and
// only the predefined and numeric references are decoded, so a document cannot pull in an
// external entity or expand one; the bytes are taken as UTF-8 whatever the declaration says.
std::optional<tcmbDoc> readRates(const std::string& body) {
  pugi::xml_document doc;
  const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol;
  pugi::xml_parse_result parsed =
      doc.load_buffer(body.data(), body.size(), flags, pugi::encoding_utf8);
  if (!parsed) return std::nullopt;
  pugi::xml_node root = doc.document_element();
  if (!root) return std::nullopt;
  tcmbDoc out;
  out.Date = root.attribute("Date").value();
  for (pugi::xml_node c : root.children("Currency")) {
    out.Currencies.push_back({c.attribute("CurrencyCode").value(), c.child("Unit").text().get(),
                              c.child("Isim").text().get(), c.child("ForexBuying").text().get(),
                              c.child("ForexSelling").text().get()});
  }
  return out;
}

// A decimal number, or 0 when the text is not one.
double number(std::string_view text) {
  std::string t = unicode::TrimSpace(text);
  std::string_view s = t;
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty() || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

Def exchangeRateDef(const Options& o) {
  Def d;
  d.Tool.Name = "web.exchange_rate";
  d.Tool.Title = "Döviz kuru (TCMB)";
  d.Tool.Description =
      "T.C. Merkez Bankası günlük döviz kurunu getirir. currency verilmezse USD, EUR, GBP döner; "
      "currency ve amount verilirse tutarın TL karşılığını da hesaplar (döviz satış kuru).";
  d.Tool.UI = "metrics";
  d.Tool.Risk = tool::kRiskLow;
  d.Tool.TimeoutMs = 20000;
  d.Tool.Permissions = {"read"};
  d.Tool.Tags = {"web", "finans"};
  d.Tool.InputSchema = {
      {"type", "object"},
      {"properties",
       {{"currency",
         {{"type", "string"},
          {"description", "Para birimi kodu (USD, EUR, GBP, CHF...)"},
          {"pattern", "^[A-Za-z]{3}$"}}},
        {"amount",
         {{"type", "number"}, {"description", "TL'ye çevrilecek döviz tutarı"}, {"minimum", 0}}}}}};
  d.Tool.OutputSchema = {
      {"type", "object"},
      {"properties",
       {{"date", {{"type", "string"}, {"description", "Kur tarihi"}}},
        {"rates", {{"type", "array"}, {"items", {{"type", "object"}}}}}}}};
  d.Handler = [o](const Context& ctx, const tool::Tool& t, const json& input) {
    return exchangeRate(o, ctx, t, input);
  };
  return d;
}

kuvo::Result<json> exchangeRate(const Options& o, const Context& ctx, const tool::Tool& t,
                                const json& input) {
  auto reply = webGet(ctx, o.HTTPClient.get(), t.Name, o.Endpoints.CentralBank,
                      {{"Accept", "application/xml,text/xml"}}, kAnswerLimit);
  if (!reply) return kuvo::Fail(reply.error());
  if (reply->status != 200) return kuvo::Fail(Fail(t.Name, "TCMB HTTP %d döndürdü", reply->status));
  // A cut document never reads: its root is left open.
  std::optional<tcmbDoc> doc = reply->truncated ? std::nullopt : readRates(reply->body);
  if (!doc) return kuvo::Fail(Fail(t.Name, "TCMB yanıtı okunamadı"));

  auto [asked, given] = inputString(input, "currency");
  std::vector<std::string> codes;
  if (given) {
    codes.push_back(unicode::ToUpper(unicode::TrimSpace(asked)));
  } else {
    codes = {"USD", "EUR", "GBP"};
  }

  json rates = json::array();
  double unit = 1;
  double selling = 0;
  for (const std::string& code : codes) {
    for (const tcmbCurrency& c : doc->Currencies) {
      if (c.Code != code) continue;
      unit = number(c.Unit);
      if (unit <= 0) unit = 1;
      selling = number(c.ForexSelling);
      rates.push_back({{"code", c.Code},
                       {"name", unicode::TrimSpace(c.Name)},
                       {"unit", unit},
                       {"buying", number(c.ForexBuying)},
                       {"selling", selling}});
    }
  }
  if (rates.empty()) {
    std::string joined;
    for (const std::string& c : codes) joined += (joined.empty() ? "" : ", ") + c;
    return kuvo::Fail(Fail(t.Name, "kur bulunamadı: %s", joined));
  }

  json out = {{"date", doc->Date}, {"source", "TCMB"}, {"rates", std::move(rates)}};
  auto amount = input.is_object() ? input.find("amount") : input.end();
  if (given && amount != input.end() && amount->is_number() && selling > 0) {
    const double a = amount->get<double>();
    out["converted"] = {{"from", codes.front()},
                        {"amount", *amount},  // as given: an integer keeps all its digits
                        {"try", round((a * selling) / unit, 2)},
                        {"rate", selling}};
  }
  return out;
}

}  // namespace kuvo::tool::builtin
