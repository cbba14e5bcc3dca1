// The biz.* definitions and the handlers that change records: add and delete through a
// confirmation form, find, and update.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "internal/tool/builtin/biz.hpp"
#include "internal/tool/builtin/files.hpp"
#include "internal/tool/consent/consent.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// The kind whose deletion takes records of other kinds with it.
constexpr std::string_view kProjects = "projects";
// The child collections a project's deletion takes with it, and the word each is counted in.
const std::pair<const char*, const char*> kProjectChildren[] = {
    {"projectTasks", "görev"}, {"milestones", "kilometre taşı"}, {"risks", "risk"},
    {"sprints", "sprint"}};

// Ends in an open dash because bizDefinitions appends describeSpecs() to it, so the field list in
// the tool's description is taken from the specs and not typed here.
constexpr std::string_view kBizAddDescription =
    "Şirket verisine yeni kayıt ekler (müşteri, görev, fatura, gider, stok ürünü, personel, not, "
    "proje). data içinde yalnızca aşağıdaki alanlar kullanılır; * zorunlu. Tarih YYYY-MM-DD. "
    "Fatura: net ve vatRate verilir, KDV/brüt tutar ve numara otomatik hesaplanır. Alanlar — ";

// The input's member, or null.
json memberOf(const json& input, const char* key) {
  // find gives end() for a missing key and also when input is not an object, so both come back as
  // null, just as an explicit null does. The member is returned as a copy.
  auto it = input.find(key);
  return it == input.end() ? json() : *it;
}

// Only a JSON boolean true confirms. The string "true", the number 1, null and a missing member
// all leave the call unconfirmed, and add and delete then answer with a form and change nothing.
bool isConfirmed(const json& input) {
  auto it = input.find(consent::kConfirmedKey);
  return it != input.end() && it->is_boolean() && it->get<bool>();
}

std::string nowText(const Options& o) { return timefmt::FormatRFC3339(o.clock()); }

// A supplied or stored value as a form row shows it. Unlike json::PlainText, a number is
// written as every form value is (formValueText: 1000000 as 1e+06), and unlike formValueText, a
// list or an object is shown as its JSON rather than left out, so a record's row is never blank
// while it holds something.
std::string valueText(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string() || v.is_number() || v.is_boolean()) return formValueText(v);
  return kuvo::json::Encode(v);
}

// A missing field, a null one and a record that is not an object all give an empty text, so a form
// can still build the row for every field of the spec.
std::string fieldValueText(const json& record, const std::string& key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it == record.end() ? "" : valueText(*it);
}

// Puts the allowed values into the label: a field named status with the values open and done reads
// "status (open|done)". A field without an Enum keeps its bare name.
std::string enumLabel(const bizField& f) {
  if (f.Enum.empty()) return f.Name;
  std::string out = f.Name + " (";
  for (std::size_t i = 0; i < f.Enum.size(); ++i) {
    if (i) out += "|";
    out += f.Enum[i];
  }
  return out + ")";
}

// Sets only what every row has. Options, Hint and Required keep their defaults, and the callers
// that need them set them on the returned row.
ConfirmField row(std::string key, std::string label, std::string value, bool editable,
                 std::string type) {
  ConfirmField f;
  f.Key = std::move(key);
  f.Label = std::move(label);
  f.Value = std::move(value);
  f.Editable = editable;
  f.Type = std::move(type);
  return f;
}

ConfirmField collectionRow(const bizSpec& spec) {
  return row("collection", "Koleksiyon", spec.Name + " (" + spec.Label + ")", false, "text");
}

// Builds one editable row per field of the spec, in the spec's order, after the fixed collection
// row. A supplied value wins and a blank one takes the field's default, so the person sees what
// would be filled in. Members of data that the spec does not know get no row.
std::vector<ConfirmField> addConfirmFields(const bizSpec& spec, const json& data,
                                           const std::string& today) {
  std::vector<ConfirmField> rows = {collectionRow(spec)};
  for (const bizField& f : spec.Fields) {
    std::string value = fieldValueText(data, f.Name);
    // "@today" is a marker and not a value to show. It is held back from the general default below
    // and turned into a real date only in the date branch, so the marker itself never reaches the
    // form through a default.
    const bool today_default =
        f.Default.is_string() && f.Default.get_ref<const std::string&>() == "@today";
    // Text made only of whitespace counts as blank here, so it is replaced by the default too.
    if (unicode::TrimSpace(value).empty() && !f.Default.is_null() && !today_default) {
      value = valueText(f.Default);
    }
    ConfirmField r;
    if (f.Kind == "enum") {
      r = row(f.Name, enumLabel(f), value, true, "enum");
      r.Options = f.Enum;
    } else if (f.Kind == "date") {
      // Uses the date the handler worked out for this call, so the row shows a concrete day that
      // the person can check or change.
      if (value.empty() && today_default) value = today;
      r = row(f.Name, f.Name, value, true, "date");
      r.Hint = "YYYY-MM-DD";
    } else if (f.Kind == "number") {
      r = row(f.Name, f.Name, value, true, "number");
      r.Required = f.Required;
    } else {
      r = row(f.Name, f.Required ? enumLabel(f) : f.Name, value, true, "text");
      r.Required = f.Required;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Every row is read-only, since the person can only agree or give up. Fields the record lacks
// still get a row with an empty value, required ones are marked with a star, and the id comes last
// so that records with equal fields can be told apart.
std::vector<ConfirmField> deleteConfirmFields(const bizSpec& spec, const json& record,
                                              const std::string& id) {
  std::vector<ConfirmField> rows = {collectionRow(spec)};
  for (const bizField& f : spec.Fields) {
    rows.push_back(row(f.Name, f.Required ? f.Name + " *" : f.Name,
                       fieldValueText(record, f.Name), false, "text"));
  }
  rows.push_back(row("id", "Kayıt no", id, false, "text"));
  return rows;
}

// A project's child records, per collection of kProjectChildren, split by whether the
// project's deletion takes them.
struct projectSplit {
  // Both vectors hold one list per entry of kProjectChildren, in that order and including empty
  // lists. describeChildren and deleteWhole pair them with the table by index, so no entry may be
  // skipped.
  std::vector<bizList> owned;
  std::vector<bizList> kept;
};

// project: the index of the project in the view's projects.
projectSplit splitChildren(const bizView& records, std::size_t project) {
  // Ownership is worked out from the whole project list and asked by index, so the index must come
  // from this same view. One taken from an earlier list could name another project.
  const projectOwnership owner(records.list("projects"));
  projectSplit split;
  for (const auto& [coll, word] : kProjectChildren) {
    bizList owned, kept;
    // Each child goes into exactly one of the two lists and keeps its order. That lets deleteWhole
    // write kept back as the complete new collection without losing anything that is not owned.
    for (const json& r : records.list(coll)) (owner.owns(project, r) ? owned : kept).push_back(r);
    split.owned.push_back(std::move(owned));
    split.kept.push_back(std::move(kept));
  }
  return split;
}

// Lists only the kinds that have records: three tasks, no milestones and one risk give "3 görev, 1
// risk". The result is empty when nothing is owned, which deleteForm uses to leave the sentence
// out of its message. The lists must be in the order of kProjectChildren.
std::string describeChildren(const std::vector<bizList>& children) {
  std::string out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (children[i].empty()) continue;
    if (!out.empty()) out += ", ";
    out += std::to_string(children[i].size()) + " " + kProjectChildren[i].second;
  }
  return out;
}

// A consent holds for what its form showed. The delete form seals the record it showed and,
// for a project, the child records its deletion takes, as they were then; the call that
// answers the form removes exactly those, or nothing when any of them has changed since, so a
// rename between the form and the answer can never point the consent at another record.
std::string digestOf(const json& value) {
  // The digest covers the whole encoded value, so a change to any field, even updatedAt, gives
  // another digest. For child lists the order and the grouping by collection count as well.
  const digest::SHA256Sum sum = digest::SHA256(kuvo::json::Encode(value));
  return digest::Hex(sum.data(), sum.size());
}

// children is null for every kind but projects, and the seal then has no such member. A project
// without children still gets one, the digest of its empty lists, so a child added after the form
// was shown is noticed.
json deleteSeal(const bizSpec& spec, const json& record, const std::vector<bizList>* children) {
  json seal = {{"collection", spec.Name}, {"id", sval(record, "id")}, {"record", digestOf(record)}};
  if (children) seal["children"] = digestOf(*children);
  return seal;
}

// The seal of the form a call answers, handed by the executor; null for any other call. Only
// the executor writes one, and always an object: anything else is refused rather than read as
// no seal, which would act on the reference instead of on what was shown.
kuvo::Result<const json*> sealOf(const tool::Tool& t) {
  // There are three outcomes to tell apart: a null pointer inside a success means no seal, a
  // pointer means a seal, and a failure means the seal has the wrong shape. The pointer refers
  // into the tool's Config and is valid only as long as that tool is.
  if (!t.Config.is_object()) return nullptr;
  auto it = t.Config.find(consent::kSealKey);
  if (it == t.Config.end()) return nullptr;
  if (!it->is_object()) {
    return kuvo::Fail(errors::New("onay formunun mührü okunamadı; hiçbir şey silinmedi"));
  }
  return &*it;
}

// Where the sealed record is in the list: the record with the sealed id whose content is what
// the form showed. nullopt, with the reason, when it is gone or has changed.
kuvo::Result<std::size_t> findSealed(const bizList& list, const json& seal) {
  // The id is compared first and the digest only for records that carry it, so other records are
  // not hashed. same_id remembers that the id was seen, which decides whether the person is told
  // that the record changed or that it is gone.
  const std::string id = sval(seal, "id");
  const std::string want = sval(seal, "record");
  bool same_id = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (sval(list[i], "id") != id) continue;
    same_id = true;
    if (digestOf(list[i]) == want) return i;
  }
  return kuvo::Fail(errors::New(
      same_id ? "onay formunda gösterilen kayıt o zamandan beri değişti; hiçbir şey silinmedi. "
                "Güncel hâliyle silmek için silmeyi yeniden isteyin"
              : "onay formunda gösterilen kayıt artık yok; hiçbir şey silinmedi"));
}

// Given when the call names another collection than the one in the seal.
const Error kNotShown =
    errors::New("onay formunda bu koleksiyonun kaydı gösterilmedi; hiçbir şey silinmedi");

const Error kChildrenChanged = errors::New(
    "projeyle silinecek bağlı kayıtlar onay formundan beri değişti; hiçbir şey silinmedi. "
    "Güncel hâliyle silmek için silmeyi yeniden isteyin");

// The error names the valid collections, so the caller can correct its input from the message
// alone.
Error unknownCollection(const tool::Tool& t) {
  return builtin::Fail(t.Name, "bilinmeyen collection; geçerli: %s", specList());
}

json collectionProp() {
  // The allowed names come from the specs, so a new spec appears in every tool's schema without an
  // edit here.
  return {{"type", "string"}, {"description", "Koleksiyon"}, {"enum", specNames()}};
}

json refProp() {
  return {{"type", "string"},
          {"description",
           "Kayıt kimliği (id) ya da benzersiz değer: SKU, fatura no, müşteri/personel adı, "
           "görev başlığı"}};
}

const json& confirmedProp() {
  // Built once on first use and handed out by reference. The schemas of biz.add and biz.delete
  // each take their own copy of it.
  static const json prop = {
      {"type", "boolean"},
      {"description",
       "true yalnızca kullanıcı arayüzdeki onay formunda Onayla'ya bastıysa. Kendin gönderme; "
       "onay yoksa false/boş bırak."},
      {"default", false}};
  return prop;
}

// An empty list of required names leaves the member out of the schema altogether, as for
// biz.summary, which takes no input.
json objectSchema(json props, std::vector<std::string> required = {}) {
  json s = {{"type", "object"}, {"properties", std::move(props)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

// Who holds what a call writes: the calling account, or with accounts off the one caller that
// every call then is.
std::string holderOf(const Options& o, const tool::Tool& t) {
  return o.AccountFolders ? callerOf(t) : std::string();
}

// Fills a definition from its parts and enables it. It takes the handler ready-made, so anything
// the handler needs, such as the store, must already be bound into it.
Def makeDef(std::string name, std::string title, std::string description, std::string perm,
            std::string_view risk, std::int64_t timeout_ms, std::string_view ui,
            std::vector<std::string> tags, json input, json output, tool::Handler handler) {
  Def d;
  d.Tool.Name = std::move(name);
  d.Tool.Title = std::move(title);
  d.Tool.Description = std::move(description);
  d.Tool.Permissions = {std::move(perm)};
  d.Tool.Risk = risk;
  d.Tool.TimeoutMs = timeout_ms;
  // An empty ui leaves the field as the definition was created, so only tools that name a UI have
  // one set.
  if (!ui.empty()) d.Tool.UI = ui;
  d.Tool.Tags = std::move(tags);
  d.Tool.InputSchema = std::move(input);
  d.Tool.OutputSchema = std::move(output);
  d.Handler = std::move(handler);
  d.Enabled = true;
  return d;
}

// The delete form of the record the reference names, sealed with what it shows.
kuvo::Result<json> deleteForm(const bizStore& store, const bizSpec& spec, const tool::Tool& t,
                              const json& input, const std::string& ref) {
  // The record, its children, the rows and the seal are all taken from this one view. Reading the
  // store again for the seal could seal something other than what the rows show. list and record
  // refer into the view, so it must stay in scope until the form is built.
  const bizView records = store.view();
  const bizList& list = records.list(spec.Name);
  auto found = spec.resolve(list, ref);
  if (!found) return kuvo::Fail(found.error());
  const json& record = list[*found];
  std::string message = "Bu işlem GERİ ALINAMAZ.";
  std::optional<std::vector<bizList>> children;
  // Only the owned children count here, as only they are removed. Their number is put in the
  // message because the rows show the project alone.
  if (spec.Name == kProjects) {
    children = splitChildren(records, *found).owned;
    std::string counts = describeChildren(*children);
    if (!counts.empty()) message += " Projeye bağlı " + counts + " de silinecek.";
  }
  // The form carries the reference as the caller gave it, not the id it resolved to. It is the
  // seal added below that ties the answer to this very record.
  json out = onayFormu(t.Name, "delete", spec.Label + " silinsin mi?", message,
                       json{{"collection", spec.Name}, {"ref", memberOf(input, "ref")}},
                       deleteConfirmFields(spec, record, sval(record, "id")), true, "Sil",
                       "Vazgeç");
  // The digests are taken from the same record and child lists that filled the rows and the
  // message, which is what allows deleteShown to compare the store with what the person saw.
  out["confirm"][consent::kSealKey] = deleteSeal(spec, record, children ? &*children : nullptr);
  return out;
}

// Where a confirmed delete finds its record in the kind's current list.
using deleteTarget = std::function<kuvo::Result<std::size_t>(const bizList&)>;
// Whether a project's deletion may take the children it would take now; null: any.
using childrenCheck = std::function<Error(const std::vector<bizList>&)>;

// Removes the record, and for a project the child records it owns, in one change of the store:
// a concurrent edit, a failed write or a crash leaves all of them or none.
kuvo::Result<json> deleteWhole(const Context& ctx, bizStore& store, const bizSpec& spec,
                               const deleteTarget& target, const childrenCheck& check) {
  // These two are filled inside the callback and read only after mutateMany has succeeded, so a
  // refused or failed change never reports a record as deleted.
  json removed;
  json cascade = json::object();
  Error err = store.mutateMany(ctx, [&](const bizView& now) -> kuvo::Result<bizStore::Lists> {
    const bizList& list = now.list(spec.Name);
    // The target is looked up in the list that is about to be changed, not in one read earlier.
    // The index it gives holds only for this list.
    auto at = target(list);
    if (!at) return kuvo::Fail(at.error());
    removed = list[*at];
    bizStore::Lists next;
    bizList& rest = next[spec.Name];
    // A successful target means the list has at least one record, so the subtraction cannot wrap
    // round below zero.
    rest.reserve(list.size() - 1);
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i != *at) rest.push_back(list[i]);
    }
    // For any other kind the change consists of its own collection alone, and neither the check
    // nor the cascade plays a part.
    if (spec.Name != kProjects) return next;
    // Which children go is decided against the projects as they are, the deleted one included.
    projectSplit split = splitChildren(now, *at);
    // The check runs before any child list is prepared, and a refusal fails the callback as a
    // whole, so the project stays along with its children. deleteByRef passes null and takes
    // whatever is owned now.
    if (check) {
      if (Error refused = check(split.owned)) return kuvo::Fail(refused);
    }
    // Started afresh in the callback, so its counts belong to this run only.
    cascade = json::object();
    for (std::size_t c = 0; c < std::size(kProjectChildren); ++c) {
      const char* coll = kProjectChildren[c].first;
      // Only kinds that lose something are counted in the reply: two tasks and no risks give
      // {"projectTasks": 2}.
      if (!split.owned[c].empty()) {
        cascade[coll] = static_cast<std::int64_t>(split.owned[c].size());
      }
      // Written even when nothing of it goes, as every project deletion writes it.
      next[coll] = std::move(split.kept[c]);
    }
    return next;
  });
  if (err) return kuvo::Fail(err);
  json out = {{"collection", spec.Name}, {"deleted", true}, {"record", std::move(removed)}};
  // Left out when no child was removed, so the reply for a project without children looks like
  // that for any other kind.
  if (!cascade.empty()) out["cascade"] = std::move(cascade);
  return out;
}

// The delete a person confirmed on its form: the record the form showed, as it was, and for a
// project the children the form counted, as they were; or nothing, with the reason.
kuvo::Result<json> deleteShown(const Context& ctx, bizStore& store, const bizSpec& spec,
                               const json& seal) {
  // The collection comes from the call's input but the record from the seal. Without this test a
  // sealed id could be searched for in a collection the form never showed.
  if (sval(seal, "collection") != spec.Name) return kuvo::Fail(kNotShown);
  const std::string shown_children = sval(seal, "children");
  // The record is settled first and the children after it, both inside the same change. The seal's
  // children digest is compared only for projects, so its absence for other kinds does no harm.
  return deleteWhole(
      ctx, store, spec, [&](const bizList& list) { return findSealed(list, seal); },
      [&](const std::vector<bizList>& children) -> Error {
        return digestOf(children) == shown_children ? Error{} : kChildrenChanged;
      });
}

// A delete confirmed without a form: what the reference names when it runs, and for a project
// the children it owns then.
kuvo::Result<json> deleteByRef(const Context& ctx, bizStore& store, const bizSpec& spec,
                               const std::string& ref) {
  // Resolving inside the change means the reference is read against the list being written, so a
  // record renamed just before is found by its present values.
  return deleteWhole(
      ctx, store, spec, [&](const bizList& list) { return spec.resolve(list, ref); }, nullptr);
}

}  // namespace

// Opens the one store and binds it into the handlers that use it. If the store cannot be opened no
// definition is returned at all, not even that of biz.vat, which does not need it.
kuvo::Result<std::vector<Def>> bizDefinitions(const Options& o) {
  bizBounds bounds;
  // With accounts off, holderOf gives every write the same empty holder, so a bound per holder
  // would apply to all callers together. It has to be set before Open, which takes the bounds.
  if (!o.AccountFolders) bounds.PerHolder = 0;
  auto opened = bizStore::Open(o.BizPath, bounds);
  if (!opened) return kuvo::Fail(opened.error());
  // Each handler that takes the store keeps its own shared pointer, so the store lives on after
  // this function returns, for as long as one of those handlers does.
  std::shared_ptr<bizStore> store = *opened;

  const json object = {{"type", "object"}};
  const std::vector<std::string> sirket = {"biz", "sirket"};
  std::vector<Def> defs;
  defs.push_back(makeDef(
      "biz.add", "Şirket kaydı ekle", std::string(kBizAddDescription) + describeSpecs(), "write",
      tool::kRiskMedium, 10000, "form", sirket,
      objectSchema({{"collection", collectionProp()},
                    {"data", {{"type", "object"}, {"description", "Kayıt alanları"}}},
                    {consent::kConfirmedKey, confirmedProp()}},
                   {"collection", "data"}),
      objectSchema({{"record", object}}), bizAddHandler(o, store)));
  // The limit's default and range given here are the ones bizFindHandler passes to intInput, so a
  // change to one needs the same change in the other.
  defs.push_back(makeDef(
      "biz.find", "Şirket kaydı bul",
      "Şirket kayıtlarını listeler/arar. query tüm metin alanlarında aksan ve büyük/küçük harf "
      "duyarsız arar; filter {alan: değer} ile tam eşleşme (örn. {\"status\":\"open\"}); from/to "
      "tarih aralığı (görev: termin, fatura: düzenleme, gider: tarih). Güncelleme/silme öncesi "
      "kaydı bulmak için kullan.",
      "read", tool::kRiskLow, 10000, "", sirket,
      objectSchema(
          {{"collection", collectionProp()},
           {"query", {{"type", "string"}, {"description", "Aranacak metin"}, {"maxLength", 200}}},
           {"filter", {{"type", "object"}, {"description", "Tam eşleşme süzgeci"}}},
           {"from", {{"type", "string"}, {"description", "Başlangıç tarihi (YYYY-MM-DD)"}}},
           {"to", {{"type", "string"}, {"description", "Bitiş tarihi (YYYY-MM-DD)"}}},
           {"limit", {{"type", "integer"}, {"default", 20}, {"minimum", 1}, {"maximum", 100}}}},
          {"collection"}),
      objectSchema({{"records", {{"type", "array"}, {"items", object}}},
                    {"count", {{"type", "integer"}}},
                    {"total", {{"type", "integer"}}}}),
      bizFindHandler(store)));
  // Has no confirmation member: an update is written on the first call, unlike an add or a delete.
  // changes and increment are both optional in the schema, and the handler is what insists on at
  // least one of them.
  defs.push_back(makeDef(
      "biz.update", "Şirket kaydı güncelle",
      "Var olan kaydı günceller. changes: değişecek alanlar (boş metin alanı temizler). "
      "increment: sayısal alanlara ekle/çıkar, örn. stok girişi {\"stock\": 10}, çıkışı "
      "{\"stock\": -3}, izin kullanımı {\"leaveBalance\": -2}. Sayı eksiye düşerse reddedilir. "
      "Görevi bitirmek: changes {\"status\":\"done\"}; faturayı ödenmiş yapmak: "
      "{\"status\":\"paid\"}.",
      "write", tool::kRiskMedium, 10000, "", sirket,
      objectSchema({{"collection", collectionProp()},
                    {"ref", refProp()},
                    {"changes", {{"type", "object"}, {"description", "Değişecek alanlar"}}},
                    {"increment",
                     {{"type", "object"},
                      {"description", "Sayısal alana eklenecek miktar (negatif düşer)"}}}},
                   {"collection", "ref"}),
      objectSchema({{"record", object}}), bizUpdateHandler(o, store)));
  // Asks for the "delete" permission where add and update ask for "write", so the two can be
  // granted apart. The description tells the model that the first call only brings up a form, so
  // that it does not report the record as deleted too early.
  defs.push_back(makeDef(
      "biz.delete", "Şirket kaydı sil",
      "Şirket kaydını (proje, müşteri, görev, fatura, gider, ürün, personel, not...) SİLER. Önce "
      "biz.find ile kaydı bul, sonra collection + ref ile çağır. Çağırınca kullanıcıya ONAY FORMU "
      "çıkar; kayıt ancak kullanıcı formda Onayla'ya basınca silinir — bu yüzden 'sildim' DEME, "
      "'onay formunu bekliyorum' de. GERİ ALINAMAZ. Proje silinirse projeye bağlı görev, "
      "kilometre taşı, risk ve sprint kayıtları da silinir. ref: id, SKU, fatura no, proje "
      "kodu/adı, müşteri/personel adı ya da görev başlığı.",
      "delete", tool::kRiskMedium, 10000, "form", sirket,
      objectSchema({{"collection", collectionProp()},
                    {"ref", refProp()},
                    {consent::kConfirmedKey, confirmedProp()}},
                   {"collection", "ref"}),
      objectSchema({{"deleted", {{"type", "boolean"}}}}), bizDeleteHandler(store)));
  defs.push_back(makeDef(
      "biz.summary", "Şirket özeti",
      "Şirketin anlık durum özetini verir: açık/geciken görevler, tahsil edilmemiş ve vadesi "
      "geçmiş faturalar, bu ay fatura/gider, kritik stok, müşteri ve personel sayısı. 'Durum "
      "ne?', 'bugün ne var?' gibi sorularda kullan. ÇIKTI 'collections' ve 'nonEmptyCollections' "
      "alanlarını içerir: hangi koleksiyonda kaç kayıt GERÇEKTEN var. ŞİMDİ veri olmayan bir "
      "koleksiyondan (count 0) içerik uydurma; kullanıcı bilgi verdiyse önce biz.add ile kaydet. "
      "Bu tool GEÇMİŞİ gösterir; yeni bilgi vermeden 'özetle' demek, mevcut veriyi "
      "tekrarlamaktır.",
      "read", tool::kRiskLow, 10000, "metrics", {"biz", "sirket", "rapor"},
      objectSchema(json::object()), object, bizSummaryHandler(o, store)));
  // The handler is passed as a plain function with neither options nor store bound to it, since
  // the result depends on the input alone.
  defs.push_back(makeDef(
      "biz.vat", "KDV hesapla",
      "KDV hesaplar. from=net: tutar KDV hariç (varsayılan); from=gross: tutar KDV dahil. rate "
      "yüzde olarak (varsayılan 20). Kayıt tutmaz; saf hesaplamadır.",
      "execute", tool::kRiskLow, 5000, "metrics", {"biz", "hesap"},
      objectSchema({{"amount", {{"type", "number"}, {"description", "Tutar"}, {"minimum", 0}}},
                    {"rate",
                     {{"type", "number"},
                      {"description", "KDV oranı (%)"},
                      {"default", 20},
                      {"minimum", 0},
                      {"maximum", 100}}},
                    {"from",
                     {{"type", "string"},
                      {"enum", json::array({"net", "gross"})},
                      {"default", "net"}}}},
                   {"amount"}),
      objectSchema({{"net", {{"type", "number"}}},
                    {"vat", {{"type", "number"}}},
                    {"gross", {{"type", "number"}}}}),
      bizVatHandler));
  defs.push_back(makeDef(
      "biz.project", "Proje durumu",
      "Bir projenin yönetim panosunu verir: ilerleme yüzdesi ve kalan gün, faza göre görev "
      "dağılımı (backlog/todo/doing/done/blocked), geciken ve bu hafta bitecek işler, kilometre "
      "taşları, açık riskler (etki×olasılık), sprint ve bütçe. 'Proje nasıl gidiyor?', 'ne "
      "kaldı?' sorularında kullan.",
      "read", tool::kRiskLow, 10000, "", {"biz", "proje", "rapor"},
      objectSchema({{"ref",
                     {{"type", "string"}, {"description", "Proje referansı: id, code veya ad"}}}}),
      object, bizProjectHandler(o, store)));
  defs.push_back(makeDef(
      "biz.plan", "Proje planla",
      "Proje planlaması yapar. Verilen hedef tarih (deadline) ve mevcut duruma göre gerekli gün "
      "sayısını, haftalık kapasiteye göre dağıtımı ve geç kalınacak noktaları hesaplar. capacity "
      "günlük kişi-gün; records sonuç KAYDETMEZ, plan çıktısıdır. Gerçek planı biz.add "
      "(collection=projects, startDate/plannedEnd) ile kaydet.",
      "execute", tool::kRiskLow, 5000, "", {"biz", "proje", "planlama"},
      objectSchema(
          {{"ref",
            {{"type", "string"},
             {"description", "Proje referansı: id, code veya ad (boşsa yeni proje planı)"}}},
           {"tasks",
            {{"type", "array"},
             {"description", "Görev tahminleri (gün)"},
             {"items", objectSchema({{"title", {{"type", "string"}, {"description", "Görev"}}},
                                     {"estimate", {{"type", "number"}}},
                                     {"assignee",
                                      {{"type", "string"}, {"description", "Sorumlu"}}}})}}},
           {"capacity",
            {{"type", "number"},
             {"description", "Günlük kapasite (kişi-gün)"},
             {"default", 1},
             {"minimum", 0}}},
           {"startDate",
            {{"type", "string"}, {"description", "Başlangıç (YYYY-MM-DD); boşsa bugün"}}},
           {"deadline",
            {{"type", "string"}, {"description", "Hedef bitiş tarihi (YYYY-MM-DD)"}}}}),
      object, bizPlanHandler(o, store)));
  return defs;
}

// Works in two calls: the first, without confirmation, returns a form, and the second, confirmed,
// checks the data and stores the record. The options and the store are captured by value because
// the handler is called after the reference passed in here may be gone.
tool::Handler bizAddHandler(const Options& o, std::shared_ptr<bizStore> store) {
  return [o, store](const Context& ctx, const tool::Tool& t,
                    const json& input) -> kuvo::Result<json> {
    const bizSpec* spec = specFor(memberOf(input, "collection"));
    if (!spec) return kuvo::Fail(unknownCollection(t));
    auto data_it = input.find("data");
    // An empty object is refused even though defaults could fill some fields, so a call without
    // any content does not even bring up a form.
    if (data_it == input.end() || !data_it->is_object() || data_it->empty()) {
      return kuvo::Fail(builtin::Fail(t.Name, "data boş olamaz"));
    }
    const json& data = *data_it;
    const std::string today = bizToday(o);

    // The data is not checked yet. The form shows values as they were given, wrong ones included,
    // and the person can correct them before the confirmed call reaches normalize.
    if (!isConfirmed(input)) {
      return onayFormu(t.Name, "add", spec->Label + " kaydı eklensin mi?",
                       "Aşağıdaki alanları kontrol edip onaylayın. Eksik alanları "
                       "doldurabilirsiniz.",
                       json{{"collection", spec->Name}, {"data", data}},
                       addConfirmFields(*spec, data, today), false, "Kaydet", "Vazgeç");
    }

    // normalize returns the cleaned fields together with a list of messages, and any message stops
    // the add. The second argument is false here and true in bizUpdateHandler, where only the
    // changed fields are passed.
    auto normalized = spec->normalize(data, false, today);
    const json& clean = normalized.first;
    const std::vector<std::string>& msgs = normalized.second;
    if (!msgs.empty()) {
      std::string joined;
      // All problems are reported at once, joined with "; ", so the caller can correct them in one
      // go.
      for (const std::string& m : msgs) joined += (joined.empty() ? "" : "; ") + m;
      return kuvo::Fail(builtin::Fail(t.Name, "geçersiz veri → %s", joined));
    }
    json stored;
    const auto add = [&](const bizList& current) -> kuvo::Result<bizList> {
      json rec = clean;
      // Comes before checkUnique, so that values it fills in are tested for duplicates as well. It
      // is given the list as it is inside the change, not one read earlier.
      if (spec->derive) {
        if (Error derr = spec->derive(rec, current, true, today)) return kuvo::Fail(derr);
      }
      const std::string id = newBizID(spec->Prefix);
      if (Error uerr = spec->checkUnique(rec, current, id)) return kuvo::Fail(uerr);
      // Read once and used for both stamps, so a record that was never updated has equal createdAt
      // and updatedAt.
      const std::string now = nowText(o);
      rec["id"] = id;
      rec["createdAt"] = now;
      rec["updatedAt"] = now;
      // Copied only when id, stamps and derived values are all in place, and before rec is moved
      // into the list, so the reply shows the record as it is stored.
      stored = rec;
      bizList next = current;
      next.push_back(std::move(rec));
      return next;
    };
    Error err = store->mutate(ctx, spec->Name, add, holderOf(o, t));
    if (err) return kuvo::Fail(builtin::Fail(t.Name, "%s", err.Message()));
    return json{{"collection", spec->Name}, {"created", true}, {"record", std::move(stored)}};
  };
}

// An unconfirmed call gets the form. A confirmed one with a seal deletes exactly what the form
// showed, and one without a seal deletes what the reference names now.
tool::Handler bizDeleteHandler(std::shared_ptr<bizStore> store) {
  return [store](const Context& ctx, const tool::Tool& t,
                 const json& input) -> kuvo::Result<json> {
    const bizSpec* spec = specFor(memberOf(input, "collection"));
    if (!spec) return kuvo::Fail(unknownCollection(t));
    // The branches run in an inner function so that an error from any of them passes through one
    // place below, where the tool's name is added.
    kuvo::Result<json> out = [&]() -> kuvo::Result<json> {
      const std::string ref = inputString(input, "ref").first;
      if (!isConfirmed(input)) return deleteForm(*store, *spec, t, input, ref);
      auto seal = sealOf(t);
      // A seal that is there but unreadable ends the call here. It must not fall through to
      // deleteByRef, which would go by the reference.
      if (!seal) return kuvo::Fail(seal.error());
      // Without a seal the caller confirmed without a form (a REST call, a workflow's owner):
      // the reference is resolved now, as it always was.
      return *seal ? deleteShown(ctx, *store, *spec, **seal)
                   : deleteByRef(ctx, *store, *spec, ref);
    }();
    if (!out) return kuvo::Fail(builtin::Fail(t.Name, "%s", out.error().Message()));
    return out;
  };
}

// The whole input is read and checked before the store is touched. The records are then filtered,
// sorted and cut to the limit, in that order, so the limit keeps the first ones of the sorted
// result and not of the stored list.
tool::Handler bizFindHandler(std::shared_ptr<bizStore> store) {
  return [store](const Context&, const tool::Tool& t, const json& input) -> kuvo::Result<json> {
    const bizSpec* spec = specFor(memberOf(input, "collection"));
    if (!spec) return kuvo::Fail(unknownCollection(t));
    std::string query;
    if (auto q = input.find("query"); q != input.end() && q->is_string()) {
      // Folded once here, since recordMatches folds only the record's side and expects the query
      // to be folded already.
      query = fold(q->get_ref<const std::string&>());
    }

    std::vector<std::pair<std::string, json>> conditions;
    if (auto f = input.find("filter"); f != input.end() && f->is_object()) {
      for (const auto& [key, value] : f->items()) {
        // An unknown field is an error and not an ignored condition, as ignoring it would return
        // more records than were asked for.
        const bizField* field = spec->field(key);
        if (!field) return kuvo::Fail(builtin::Fail(t.Name, "filter: %s bilinmeyen alan", key));
        bizCoerced c = field->coerce(value);
        if (!c.message.empty()) {
          return kuvo::Fail(builtin::Fail(t.Name, "filter %s: %s", key, c.message));
        }
        // A value that coerces to empty adds no condition, so a blank filter entry does not narrow
        // the result.
        if (!c.empty) conditions.emplace_back(key, std::move(c.value));
      }
    }

    std::string bounds[2];
    const char* bound_keys[2] = {"from", "to"};
    for (int i = 0; i < 2; ++i) {
      auto [text, given] = inputString(input, bound_keys[i]);
      if (!given) continue;
      // A kind without a date field refuses a range outright, so the caller does not take an
      // unfiltered list for a filtered one.
      if (spec->DateField.empty()) {
        return kuvo::Fail(builtin::Fail(t.Name, "%s koleksiyonunda tarih aralığı süzgeci yok",
                                  spec->Name));
      }
      auto d = parseBizDate(text);
      if (!d) return kuvo::Fail(builtin::Fail(t.Name, "%s tarihi YYYY-MM-DD olmalı", bound_keys[i]));
      bounds[i] = *d;
    }
    const std::int64_t limit = intInput(input, "limit", 20, 1, 100);

    // selected holds pointers into this list, so it must stay alive and unchanged until the chosen
    // records have been copied into the reply.
    bizListPtr list = store->read(spec->Name);
    std::vector<const json*> selected;
    for (const json& rec : *list) {
      if (!query.empty() && !recordMatches(*spec, rec, query)) continue;
      bool ok = true;
      for (const auto& [key, want] : conditions) {
        // Text must be equal as a whole after folding, whereas the query also finds parts of a
        // value.
        if (want.is_string()) {
          ok = fold(sval(rec, key)) == fold(want.get_ref<const std::string&>());
        } else {
          auto it = rec.find(key);
          // By value, exactly: a double would match 9007199254740992 for 9007199254740993.
          ok = it != rec.end() && kuvo::json::CompareNumbers(*it, want) == 0;
        }
        if (!ok) break;
      }
      if (!ok) continue;
      // The bounds are compared as text, which gives calendar order because YYYY-MM-DD puts the
      // year first and pads month and day. Both ends are included. A record without a date is
      // dropped as soon as either bound is set, though it is kept when there is none.
      if (!bounds[0].empty() || !bounds[1].empty()) {
        std::string d = sval(rec, spec->DateField);
        if (d.empty()) continue;
        if (!bounds[0].empty() && d < bounds[0]) continue;
        if (!bounds[1].empty() && d > bounds[1]) continue;
      }
      selected.push_back(&rec);
    }

    // Kinds without a date field are sorted by their last change, newest first. SortAsc counts
    // only where there is a date field.
    const std::string sort_key = spec->DateField.empty() ? "updatedAt" : spec->DateField;
    const bool ascending = !spec->DateField.empty() && spec->SortAsc;
    std::stable_sort(selected.begin(), selected.end(), [&](const json* a, const json* b) {
      std::string ka = sval(*a, sort_key), kb = sval(*b, sort_key);
      // Records without a key go last in both directions. Two of them compare as equal, which
      // keeps the ordering consistent for the sort, and the stable sort leaves equal records in
      // the order of the list.
      if (ka.empty() != kb.empty()) return !ka.empty();
      if (ka.empty()) return false;
      return ascending ? ka < kb : ka > kb;
    });

    // Taken before the limit is applied: 35 matches with a limit of 20 give a count of 20 and a
    // total of 35, which tells the caller that there is more.
    const auto total = static_cast<std::int64_t>(selected.size());
    json records = json::array();
    for (std::int64_t i = 0; i < total && i < limit; ++i) records.push_back(*selected[i]);
    const auto count = static_cast<std::int64_t>(records.size());
    json out = {{"collection", spec->Name},
                {"records", std::move(records)},
                {"count", count},
                {"total", total}};
    // An empty result says why it is empty, so that the model neither takes it for an error nor
    // makes up data. An empty collection, a query without a match and a filter without a match get
    // different notes, and the query's note is chosen when both were given.
    if (count == 0) {
      const auto all = static_cast<std::int64_t>(store->read(spec->Name)->size());
      out["empty"] = true;
      out["collectionTotal"] = all;
      if (all == 0) {
        out["note"] = detail::formatArgs(
            "'%s' koleksiyonunda HİÇ KAYIT YOK. Kayıt yoksa bu bir hata değil; kullanıcı bilgi "
            "verdiyse önce biz.add ile kaydet. Olmayan veriyi uydurma.",
            std::vector<detail::FormatArg>{spec->Name});
      } else if (!query.empty()) {
        out["note"] = detail::formatArgs(
            "'%s' koleksiyonunda %d kayıt var ama '%s' araması eşleşmedi. Benzer kayıt için "
            "query'yi kısaltmayı dene ya da filtreyi gevşet.",
            std::vector<detail::FormatArg>{spec->Name, all, query});
      } else {
        out["note"] = detail::formatArgs(
            "'%s' koleksiyonunda %d kayıt var ama verilen filtreye uyan kayıt yok. Filtre "
            "alanlarını gözden geçir.",
            std::vector<detail::FormatArg>{spec->Name, all});
      }
    }
    return out;
  };
}

// The id must match as a whole, but a field matches on any part of its text: "ali" finds a field
// with "kaliteli". The query must already be folded, and an empty one would match any record that
// has a non-empty field, so bizFindHandler skips the call for it.
bool recordMatches(const bizSpec& spec, const json& record, const std::string& folded_query) {
  if (fold(sval(record, "id")) == folded_query) return true;
  for (const bizField& f : spec.Fields) {
    std::string v = sval(record, f.Name);
    if (!v.empty() && fold(v).find(folded_query) != std::string::npos) return true;
  }
  return false;
}

// Checks both inputs first and then, inside one change of the store, finds the record, applies
// changes, adds the increments, derives, tests for duplicates and stamps it. A failure at any of
// these steps leaves the list as it was.
tool::Handler bizUpdateHandler(const Options& o, std::shared_ptr<bizStore> store) {
  return [o, store](const Context& ctx, const tool::Tool& t,
                    const json& input) -> kuvo::Result<json> {
    const bizSpec* spec = specFor(memberOf(input, "collection"));
    if (!spec) return kuvo::Fail(unknownCollection(t));
    const std::string ref = inputString(input, "ref").first;
    const json none = json::object();
    // A missing or wrongly typed member reads as the empty object. The function returns a
    // reference, so that object has to be a named local that outlives changes and increment.
    auto objectAt = [&](const char* key) -> const json& {
      auto it = input.find(key);
      return it != input.end() && it->is_object() ? *it : none;
    };
    const json& changes = objectAt("changes");
    const json& increment = objectAt("increment");
    if (changes.empty() && increment.empty()) {
      return kuvo::Fail(builtin::Fail(t.Name, "changes ya da increment verilmeli"));
    }
    const std::string today = bizToday(o);
    auto normalized = spec->normalize(changes, true, today);
    const json& clean = normalized.first;
    // Not const, because the loop below adds its own messages to those from normalize, so mistakes
    // in changes and increment are reported together.
    std::vector<std::string>& msgs = normalized.second;
    std::vector<std::pair<std::string, double>> amounts;
    for (const auto& [key, value] : increment.items()) {
      const bizField* f = spec->field(key);
      // Only known number fields get into amounts. The later lookup of the same key relies on this
      // when it uses the field without testing for null.
      if (!f || f->Kind != "number") {
        msgs.push_back(key + ": increment yalnızca sayısal alanlar için");
        continue;
      }
      auto amount = numberDelta(value);
      if (!amount) {
        msgs.push_back(key + ": increment sayı olmalı");
        continue;
      }
      amounts.emplace_back(key, *amount);
    }
    if (!msgs.empty()) {
      std::string joined;
      for (const std::string& m : msgs) joined += (joined.empty() ? "" : "; ") + m;
      return kuvo::Fail(builtin::Fail(t.Name, "geçersiz veri → %s", joined));
    }

    json updated;
    const auto update = [&](const bizList& current) -> kuvo::Result<bizList> {
      // The reference is resolved against the list inside the change, so the index fits the list
      // that is copied and written back.
      auto found = spec->resolve(current, ref);
      if (!found) return kuvo::Fail(found.error());
      json rec = current[*found];
      for (const auto& [key, value] : clean.items()) {
        // In the cleaned changes null means that the field is to be cleared, so the key is removed
        // from the record and no null is stored.
        if (value.is_null()) {
          rec.erase(key);
        } else {
          rec[key] = value;
        }
      }
      // Increments come after changes, so a field named in both is set first and then moved: stock
      // set to 10 with an increment of -3 ends at 7.
      for (const auto& [key, amount] : amounts) {
        const double was = nval(rec, key);
        // Rounded before the checks, so the limits are tested on the very value that is stored.
        const double now = round(was + amount, 4);
        // Must come before the comparisons: a NaN is neither below zero nor above the maximum and
        // would pass both of them.
        if (!std::isfinite(now)) {
          return kuvo::Fail(errors::New(key + " için değişim sonucu geçerli bir sayı değil"));
        }
        // Reaching exactly zero is allowed. With 2 in stock, a change of -2 gives 0 and is
        // accepted, while -3 gives -1 and is refused with both numbers in the message.
        if (now < 0) {
          return kuvo::Fail(errors::New(detail::formatArgs(
              "%s eksiye düşemez (mevcut %g, değişim %g)",
              std::vector<detail::FormatArg>{key, was, amount})));
        }
        const bizField* f = spec->field(key);
        // A Max of zero or less means that the field has no upper limit.
        if (f->Max > 0 && now > f->Max) {
          return kuvo::Fail(errors::New(key + " en çok " + detail::formatG(f->Max) + " olabilir"));
        }
        rec[key] = now;
      }
      // Runs on the finished values, so what it derives follows both changes and increments. The
      // flag is false here and true when a record is added.
      if (spec->derive) {
        if (Error derr = spec->derive(rec, current, false, today)) return kuvo::Fail(derr);
      }
      // current still holds the record as it was before the update, so its own id is passed along
      // with it, where an add passes the newly made one.
      if (Error uerr = spec->checkUnique(rec, current, sval(rec, "id"))) return kuvo::Fail(uerr);
      rec["updatedAt"] = nowText(o);
      updated = rec;
      bizList next = current;
      // Put back at the same index, so an update does not change the order of the list.
      next[*found] = std::move(rec);
      return next;
    };
    Error err = store->mutate(ctx, spec->Name, update, holderOf(o, t));
    if (err) return kuvo::Fail(builtin::Fail(t.Name, "%s", err.Message()));
    return json{{"collection", spec->Name}, {"updated", true}, {"record", std::move(updated)}};
  };
}

// Accepts a JSON number or a text that is a number as a whole, and gives nullopt for everything
// else, booleans and null included. A comma is read as the decimal sign: "1,5" is 1.5, and "1,000"
// is 1, not a thousand. "1.000,5" ends up with two points and is refused.
std::optional<double> numberDelta(const json& v) {
  if (v.is_string()) {
    std::string s = unicode::TrimSpace(v.get_ref<const std::string&>());
    std::replace(s.begin(), s.end(), ',', '.');
    std::string_view body = s;
    // from_chars does not accept a leading plus, so it is taken off first. body is shorter than s
    // only when that happened, which is how "+-3" is recognised and refused.
    if (body.starts_with('+')) body.remove_prefix(1);
    if (body.empty() || (body.size() < s.size() && body.starts_with('-'))) return std::nullopt;
    double d = 0;
    auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // The whole text must be used up, so "3kg" fails although it starts with a number. The finite
    // test is needed because from_chars also reads "inf" and "nan".
    if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(d)) {
      return std::nullopt;
    }
    return d;
  }
  if (v.is_number()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return d;
  }
  return std::nullopt;
}

}  // namespace kuvo::tool::builtin
