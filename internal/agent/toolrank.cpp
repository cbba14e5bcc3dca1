/*
 * Scores the offered tools against a user's text and ranks them, and encodes tool calls and
 * results as JSON for keys and previews. The text is folded and split into words; intentScores
 * turns matching stems into points per tool, and rankTools adds the word overlap, filters when
 * skills name tools, sorts and caps the list. pickTools is the same ranking for callers that hold
 * plain specs. callKey and ToolPreview both go through encodeStrict, so a non-finite number is
 * treated as unencodable in each. The only shared state is constant tables.
 */
#include "internal/agent/toolrank.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "pkg/json/json.hpp"
#include "pkg/text/text.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::agent {
namespace {

// One group of stems that earns a tool its weight. The views do not own their text, so tool and
// stems must come from literals or other storage that outlives the table.
struct IntentRule {
  std::string_view tool;
  int weight;
  std::vector<std::string_view> stems;
};

// Stems are in the folded alphabet. Order matters: a rule adds its weight at most once, at its
// first matching stem, and two rules of one tool both add.
const std::vector<IntentRule>& intentRules() {
  // Built on the first call and shared by reference afterwards. "dosya oku" shows two rules of one
  // tool adding up: "dosya" gives fs.read_text 3 and "oku" in its second rule gives 2 more, so 5.
  static const std::vector<IntentRule> rules = {
      {"web.exchange_rate", 4, {"dolar", "euro", "avro", "sterlin", "pound", "usd", "eur", "gbp",
                                "chf", "jpy", "doviz", "parite", "=kur", "=kuru", "=kurlar",
                                "=kurlari", "=kurunu", "=kurun", "altin", "tcmb", "merkez bank"}},
      {"web.search", 2, {"arastir", "=ara", "=arar", "internet", "google", "haber", "guncel",
                         "son dakika", "=web", "nedir", "kimdir", "kac yasinda"}},
      {"web.fetch", 3, {"http", "www.", ".com", ".org", ".net", "sayfa", "=site", "=link",
                        "baglanti", "=url"}},
      {"calc.eval", 3, {"hesap", "kac eder", "topla", "=carp", "carpi", "=bol", "bolu", "yuzde",
                        "karekok", "=kare", "ortalama"}},
      {"biz.vat", 4, {"kdv"}},
      {"unit.convert", 3, {"=cevir", "birim", "=km", "=mil", "=kg", "=lb", "metre", "santim",
                           "litre", "derece", "celsius", "fahrenheit", "=inc", "=galon", "ons"}},
      {"unit.list", 1, {"birimler"}},
      {"date.diff", 3, {"kac gun", "kac hafta", "kac ay", "=fark", "arasinda", "=kalan",
                        "geri sayim"}},
      {"date.add", 3, {"gun sonra", "hafta sonra", "ay sonra", "gun once", "hafta once",
                       "ay once", "gun ekle", "=vade"}},
      {"date.workdays", 3, {"is gunu", "calisma gunu", "tatil", "mesai"}},
      {"kuvo.now", 2, {"saat kac", "=tarih", "bugun ne", "hangi gun", "=simdi"}},
      {"fs.list", 3, {"dosyalar", "klasor", "dizin", "listele dosya", "=ls"}},
      {"fs.search", 3, {"dosya ara", "dosya bul", "dosyalarda", "notlarimi bul", "icinde ara"}},
      {"fs.stat", 2, {"dosya boyut", "dosya bilgi", "ne zaman olusturul"}},
      {"fs.read_text", 3, {"dosya", "=oku", "=okumak", "okuyabilir", "icerigi", ".txt", ".md",
                           ".json", ".csv"}},
      {"fs.read_text", 2, {"oku", "okumak", "okuman", "okudum", "acikla", "ac", "goster"}},
      {"fs.write_text", 3, {"dosyaya yaz", "dosya olustur", "yaz", "yazdir", "yazdik",
                            "dosyaya kaydet", "not dosya", "kaydet"}},
      {"text.stats", 3, {"kelime say", "karakter say", "kac kelime", "kac karakter",
                         "kac satir"}},
      {"memory.remember", 4, {"hatirla", "aklinda tut", "unutma", "hafizaya", "bunu kaydet",
                              "benim adim", "ismim"}},
      {"memory.recall", 3, {"hatirliyor", "ne biliyorsun", "hakkimda", "beni taniyor",
                            "hafizanda"}},
      {"memory.update", 2, {"yanlis hatirla", "duzelt hafiza", "artik degil"}},
      {"biz.delete", 5, {"sil", "kaldir", "yok et", "cope", "iptal et", "kaydini sil"}},
      {"biz.add", 3, {"ekle", "kaydet", "olustur", "yeni", "kurdum", "kurdu", "kurul", "actim",
                      "acti", "girdim", "kayit ac"}},
      {"biz.update", 3, {"guncelle", "degistir", "duzenle", "tamamla", "bitir", "kapat",
                         "odendi", "ode", "arttir", "azalt", "durumunu"}},
      {"biz.find", 3, {"listele", "goster", "=bul", "hangi", "=liste", "var mi", "kac tane",
                       "kimler", "neler", "=getir"}},
      {"biz.summary", 3, {"ozet", "rapor", "durum ne", "ne var", "bugun", "genel durum",
                          "nasil gidiyor"}},
      {"biz.project", 3, {"proje", "sprint", "risk", "kilometre", "milestone", "ilerleme",
                          "ne kaldi"}},
      {"biz.plan", 3, {"planla", "=plan", "=planla", "termin", "deadline", "yetisir",
                       "yetisecek", "kapasite"}},
      {"ui.form", 4, {"=form", "=formu", "=forma", "=formda", "=formla", "=formlar", "anket",
                      "bana sor", "soru sor", "bilgileri gir", "doldur", "secenek sun"}},
      {"notify.ask", 4, {"=kim", "kime sor", "kime bildir", "kime yolla", "arkadasima sor",
                         "calisma arkadasina", "yoneticiye sor", "patrona sor"}},
      {"notify.send", 4, {"bildir", "bildirim gonder", "duyur", "haber ver", "mesaj at",
                          "bilgi ver", "=toplantiyi"}},
      {"notify.users", 5, {"kimler var", "kullanicilar", "kullanici ara", "kime yazabilirim"}},
      {"notify.answers", 5, {"yanit geldi", "cevap geldi", "cevabi ne", "yanitlari oku",
                             "yanit var mi"}},
  };
  return rules;
}

// Any of these marks the text as being about company records.
constexpr std::string_view kBizStems[] = {
    "musteri", "fatura", "gider",  "masraf", "gorev",    "stok",  "urun",
    "personel", "calisan", "izin", "toplanti", "proje", "sprint", "firma",
    "sirket",  "tahsilat", "cari", "siparis", "teklif"};

// Each of these gains one point when a company stem is found, whatever verb the text uses.
constexpr std::string_view kBizTools[] = {"biz.find", "biz.add", "biz.update", "biz.summary"};

// Breaks ties between equal scores; the lower rank goes first.
struct Priority {
  std::string_view tool;
  int rank;
};

// Ranks may repeat, as 15 and 21 do; rankTools then falls back to the tool's name. A tool listed
// twice would get the rank of its first entry.
constexpr Priority kPriorities[] = {
    {"biz.find", 1},          {"biz.add", 2},          {"biz.update", 3},
    {"biz.delete", 4},        {"biz.summary", 5},      {"web.search", 6},
    {"web.exchange_rate", 7}, {"calc.eval", 8},        {"memory.remember", 9},
    {"memory.recall", 10},    {"fs.list", 11},         {"fs.read_text", 12},
    {"date.diff", 13},        {"biz.project", 14},     {"ui.form", 15},
    {"web.fetch", 15},        {"unit.convert", 16},    {"fs.write_text", 17},
    {"biz.plan", 18},         {"biz.vat", 19},         {"memory.update", 20},
    {"memory.ask", 21},       {"text.stats", 21},      {"fs.search", 22},
    {"fs.stat", 23},          {"date.add", 24},        {"date.workdays", 25},
    {"unit.list", 26},        {"kuvo.now", 27},        {"kuvo.echo", 28},
    {"notify.users", 29},     {"notify.answers", 30},  {"notify.ask", 31},
    {"notify.send", 32},
};

// Counts in the sort only, not against kMinScoreWithSkills.
constexpr int kSkillBonus = 5;
constexpr int kArithmeticPoints = 4;
// Kept below kMinScoreWithSkills, so that when skills name tools, shared words alone (at most 2
// points) cannot bring in an unnamed tool; it needs at least one point from its intents.
constexpr int kMaxOverlap = 2;
constexpr int kMinScoreWithSkills = 3;
constexpr std::size_t kMaxPicked = 50;

bool isWordRune(char32_t r) { return unicode::IsLetter(r) || unicode::IsDigit(r); }

bool isOperator(char32_t r) {
  // Minus is not an operator here, so "5-3" earns no arithmetic points. The letter x depends on
  // what stands before it and is handled in hasArithmetic.
  return r == U'*' || r == U'+' || r == U'/' || r == U'^' || r == U'\u00D7' || r == U'\u00F7';
}

std::string_view trimAscii(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Splits at every character that is not a letter or digit and records the byte offset where each
// word starts: "2+2 kdv" gives "2" at 0, "2" at 2 and "kdv" at 4.
std::vector<Word> wordsWithPos(std::string_view folded) {
  std::vector<Word> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < folded.size()) {
    const auto d = unicode::DecodeRune(folded.substr(i));
    // An invalid byte decodes to the error rune with size 1 and ends the word, like punctuation.
    if (isWordRune(d.rune) && !(d.rune == unicode::kRuneError && d.size == 1)) {
      if (start == std::string_view::npos) start = i;
    } else if (start != std::string_view::npos) {
      words.push_back({start, std::string(folded.substr(start, i - start))});
      start = std::string_view::npos;
    }
    i += d.size;
  }
  // A word that runs to the end of the text has no separator after it to close it in the loop.
  if (start != std::string_view::npos) {
    words.push_back({start, std::string(folded.substr(start))});
  }
  return words;
}

std::vector<std::string> wordsOf(std::string_view folded) {
  std::vector<std::string> out;
  for (auto& w : wordsWithPos(folded)) out.push_back(std::move(w.text));
  return out;
}

// The stem's spelling picks the test. "=kur" needs a whole word, so "kurul" does not match;
// "hesap" needs a word that begins with it, so "hesapla" does. Both folded and words must come
// from the same folded text.
bool stemMatches(std::string_view stem, std::string_view folded,
                 const std::vector<std::string>& words) {
  // Tested before the space check: a stem with both "=" and a space is compared with single words,
  // which hold no spaces, and can never match.
  if (stem.starts_with('=')) {
    const std::string_view want = stem.substr(1);
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return w == want; });
  }
  // Words contain neither spaces nor dots, so such stems are searched in the text itself, also in
  // the middle of a word: ".com" is found inside a host name.
  if (stem.find(' ') != std::string_view::npos || stem.find('.') != std::string_view::npos) {
    return folded.find(trimAscii(stem)) != std::string_view::npos;
  }
  return std::any_of(words.begin(), words.end(),
                     [&](const std::string& w) { return w.starts_with(stem); });
}

// Looks for an operator with a digit on each side, spaces allowed between. In "2 + 3" the operator
// is at index 2, l steps back from 1 to 0 and rt forward from 3 to 4, and both land on digits.
bool hasArithmetic(std::string_view folded) {
  const std::u32string r = unicode::ToRunes(folded);
  if (r.size() < 3) return false;
  for (std::size_t i = 1; i + 1 < r.size(); ++i) {
    // An x counts only directly after a digit: "3x4" is arithmetic, while "3 x 4" and an x inside
    // a word are not.
    const bool op = isOperator(r[i]) || (r[i] == U'x' && unicode::IsDigit(r[i - 1]));
    if (!op) continue;
    std::size_t l = i - 1;
    while (l > 0 && r[l] == U' ') --l;
    std::size_t rt = i + 1;
    while (rt + 1 < r.size() && r[rt] == U' ') ++rt;
    // The walks stop at the ends of the text even on a space, so what they reached still has to be
    // checked.
    if (r[l] != U' ' && r[rt] != U' ' && unicode::IsDigit(r[l]) && unicode::IsDigit(r[rt])) {
      return true;
    }
  }
  return false;
}

// Only tools with points get an entry. "fatura ekle" gives biz.add 3 for "ekle" and 1 for the
// company word "fatura", while biz.find, biz.update and biz.summary get 1 each.
std::map<std::string, int> intentScores(std::string_view text) {
  std::map<std::string, int> scores;
  const std::string folded = text::FoldTR(text);
  const std::vector<std::string> words = wordsOf(folded);
  // Nothing is lost by leaving early: arithmetic needs digits, and digits are words too.
  if (words.empty()) return scores;
  for (const IntentRule& rule : intentRules()) {
    for (std::string_view stem : rule.stems) {
      if (stemMatches(stem, folded, words)) {
        scores[std::string(rule.tool)] += rule.weight;
        break;
      }
    }
  }
  for (std::string_view stem : kBizStems) {
    if (stemMatches(stem, folded, words)) {
      for (std::string_view t : kBizTools) scores[std::string(t)] += 1;
      // One company word is enough; further ones add nothing.
      break;
    }
  }
  if (hasArithmetic(folded)) scores["calc.eval"] += kArithmeticPoints;
  return scores;
}

namespace {

// The words of a text that count towards the overlap, in order, repeats included.
std::vector<std::string> overlapWords(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) {
    // The length is in characters, not bytes, so a short word with multi-byte letters is still
    // left out.
    if (unicode::RuneCount(w) >= 3) out.push_back(w);
  }
  return out;
}

// Counts the words found anywhere in the tool's text, inside longer words too, and stops at
// kMaxOverlap. A word repeated in the user's text counts again, so one word written twice can
// reach the cap.
int overlapIn(std::string_view folded_tool, const std::vector<std::string>& long_words) {
  int n = 0;
  for (const std::string& w : long_words) {
    if (folded_tool.find(w) != std::string_view::npos && ++n >= kMaxOverlap) break;
  }
  return n;
}

}  // namespace

// The words must already be folded, because they are compared byte for byte with the folded name
// and description. This folds the tool's text on each call; rankTools uses the folded text stored
// with the tool instead.
int overlapScore(const llm::ToolSpec& tool, const std::vector<std::string>& words) {
  return overlapIn(text::FoldTR(tool.Name + " " + tool.Description), overlapWords(words));
}

int priorityOf(std::string_view tool) {
  for (const Priority& p : kPriorities) {
    if (p.tool == tool) return p.rank;
  }
  // Behind every listed tool, whose ranks end at 32.
  return 50;
}

std::vector<llm::ToolSpec> pickTools(const std::vector<llm::ToolSpec>& tools,
                                     std::string_view text,
                                     const std::vector<std::string>& skill_tools) {
  // The ranking returns pointers into this set, so it has to live until the specs are copied out
  // below.
  const SharedTools prepared = PrepareTools(tools);
  std::vector<llm::ToolSpec> out;
  for (const OfferedTool* t : rankTools(*prepared, text, skill_tools)) out.push_back(t->spec);
  return out;
}

// The returned pointers refer to elements of tools, which must stay alive and unchanged while they
// are used.
std::vector<const OfferedTool*> rankTools(const OfferedTools& tools, std::string_view text,
                                          const std::vector<std::string>& skill_tools) {
  if (tools.empty()) return {};
  const std::map<std::string, int> intents = intentScores(text);
  const std::vector<std::string> long_words = overlapWords(wordsOf(text::FoldTR(text)));
  auto named = [&](const std::string& name) {
    return std::find(skill_tools.begin(), skill_tools.end(), name) != skill_tools.end();
  };

  struct Scored {
    const OfferedTool* tool;
    int score;
    bool by_skill;
  };
  std::vector<Scored> all;
  all.reserve(tools.size());
  for (const OfferedTool& t : tools) {
    // A tool without intent points scores 0 plus its overlap and stays in the list; without skills
    // nothing is filtered, so even tools scoring 0 are returned up to the cap.
    auto it = intents.find(t.spec.Name);
    const int score = (it == intents.end() ? 0 : it->second) + overlapIn(t.folded, long_words);
    all.push_back({&t, score, named(t.spec.Name)});
  }

  std::vector<Scored> kept;
  if (!skill_tools.empty()) {
    for (const Scored& s : all) {
      if (s.by_skill || s.score >= kMinScoreWithSkills) kept.push_back(s);
    }
    // When the skills name no offered tool and no score reaches the minimum, the full list is used
    // rather than offering nothing.
    if (kept.empty()) kept = all;
  } else {
    kept = all;
  }

  // A tool named by a skill with score 0 sorts as 5: an unnamed one with 6 goes ahead of it, and
  // one with 5 ties and is decided by priority, then name. Entries equal in all three keep the
  // order they were offered in.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    const int sa = a.score + (a.by_skill ? kSkillBonus : 0);
    const int sb = b.score + (b.by_skill ? kSkillBonus : 0);
    if (sa != sb) return sa > sb;
    if (a.tool->priority != b.tool->priority) return a.tool->priority < b.tool->priority;
    return a.tool->spec.Name < b.tool->spec.Name;
  });

  std::vector<const OfferedTool*> out;
  out.reserve(std::min(kept.size(), kMaxPicked));
  for (std::size_t i = 0; i < kept.size() && i < kMaxPicked; ++i) out.push_back(kept[i].tool);
  return out;
}

std::optional<std::string> encodeStrict(const nlohmann::json& value) {
  // Go's writer refuses NaN and infinities; ours writes null. Refuse them here so that such
  // output is reported as unreadable rather than silently changed.
  bool finite = true;
  // The lambda receives itself as a parameter in order to recurse. It visits array elements and
  // object values, and the flag ends the walk after the first bad number.
  auto check = [&](auto&& self, const nlohmann::json& v) -> void {
    if (!finite) return;
    if (v.is_number_float()) {
      if (!std::isfinite(v.get<double>())) finite = false;
    } else if (v.is_structured()) {
      for (const auto& child : v) self(self, child);
    }
  };
  check(check, value);
  if (!finite) return std::nullopt;
  return json::Encode(value);
}

// Builds "tool|arguments", such as calc.eval|{"expr":"1"}. nlohmann::json orders object members by
// key, so the order they were written in makes no difference.
std::string callKey(std::string_view tool, const nlohmann::json& args) {
  std::string key(tool);
  key.push_back('|');
  // Null and an empty object give the same key. The conditional produces a temporary copy, kept
  // alive by the reference.
  const nlohmann::json& map = args.is_null() ? nlohmann::json::object() : args;
  if (auto text = encodeStrict(map)) {
    key += *text;
  } else {
    // No JSON text is a bare question mark, so this cannot equal the key of encodable arguments,
    // but all calls of one tool with non-finite numbers share it.
    key.push_back('?');
  }
  return key;
}

// Gives nothing for null or an empty object, the value itself while its encoding is at most limit
// bytes, and otherwise a summary object. With a limit of 1000, an encoding of 1001 bytes is cut to
// its first 500 plus an ellipsis, and _size reports 1001.
std::optional<nlohmann::json> ToolPreview(const nlohmann::json& map, std::size_t limit) {
  // An empty array is not covered here and comes back as a value.
  if (map.is_null() || (map.is_object() && map.empty())) return std::nullopt;
  auto text = encodeStrict(map);
  if (!text) return nlohmann::json{{"_error", "çıktı okunamadı"}};
  if (text->size() <= limit) return map;
  std::string preview = text->substr(0, limit / 2);
  preview += "\u2026";
  return nlohmann::json{{"_preview", preview}, {"_size", text->size()}, {"_truncated", true}};
}

}  // namespace kuvo::agent
