// The business records in memory, mirrored after every change into one JSON file.

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/fsutil/fsutil.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

Error shapeError(std::string_view where, const json& v, std::string_view want) {
  return errors::New("json: cannot unmarshal " + std::string(kuvo::json::KindName(v)) + " into " +
                     std::string(where) + " of type " + std::string(want));
}

}  // namespace

kuvo::Result<std::map<std::string, bizListPtr>> decodeBizData(std::string_view text) {
  std::map<std::string, bizListPtr> out;
  auto parsed = kuvo::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(shapeError("records", *parsed, "object"));
  for (auto& [name, list] : parsed->items()) {
    if (list.is_null()) {
      out[name] = std::make_shared<const bizList>();
      continue;
    }
    if (!list.is_array()) return Fail(shapeError("collection " + name, list, "array"));
    bizList records;
    for (json& rec : list) {
      if (rec.is_null()) rec = json::object();
      if (!rec.is_object()) return Fail(shapeError("record of " + name, rec, "object"));
      records.push_back(std::move(rec));
    }
    out[name] = std::make_shared<const bizList>(std::move(records));
  }
  return out;
}

namespace {

// A record's text in the file: nested in the top-level object's list, so its lines start four
// spaces in.
constexpr std::string_view kRecordIndent = "    ";
// What surrounds a record's own text: its first line's indent, and the "," and line break after.
constexpr std::int64_t kRecordFraming = 6;

std::string recordText(const json& record) {
  return kuvo::json::EncodeIndent(record, kRecordIndent, "  ");
}

}  // namespace

std::int64_t bizRecordBytes(const json& record) {
  return static_cast<std::int64_t>(recordText(record).size()) + kRecordFraming;
}

// The same bytes as the indented encoding of the whole state, written a record at a time so the
// records are not copied into one document first.
std::string encodeBizData(const std::map<std::string, bizListPtr>& data) {
  if (data.empty()) return "{}";
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, list] : data) {
    if (!first) out += ",\n";
    first = false;
    out += "  ";
    kuvo::json::AppendString(out, name);
    if (!list || list->empty()) {
      out += ": []";
      continue;
    }
    out += ": [\n";
    for (std::size_t i = 0; i < list->size(); ++i) {
      if (i) out += ",\n";
      out += kRecordIndent;
      out += recordText((*list)[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

std::string newBizID(std::string_view prefix) {
  std::array<unsigned char, 8> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    // Aborts this call only: the executor turns the exception into a failed tool call.
    throw std::runtime_error(std::string("biz: rastgele kimlik üretilemedi: ") + reason);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out.push_back('_');
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0f]);
  }
  return out;
}

kuvo::Result<std::shared_ptr<bizStore>> bizStore::Open(std::string_view raw_path,
                                                        bizBounds bounds) {
  std::shared_ptr<bizStore> store(new bizStore(unicode::TrimSpace(raw_path), bounds));
  const std::string& path = store->path_;
  if (path.empty()) return store;
  auto content = fsutil::ReadFileIfExists(path);
  if (!content) {
    return Fail(errors::WithCause(
        "şirket verisi okunamadı (" + path + "): " + content.error().Message(), content.error()));
  }
  if (!content->has_value() || unicode::TrimSpace(**content).empty()) return store;
  auto data = decodeBizData(**content);
  if (!data) {
    return Fail(errors::WithCause("şirket verisi bozuk (" + path + "): " +
                                      data.error().Message() +
                                      " — dosyayı yedekleyip düzelt ya da kaldır",
                                  data.error()));
  }
  for (const auto& [name, list] : *data) {
    for (const json& rec : *list) store->bytes_ += bizRecordBytes(rec);
  }
  store->data_ = std::make_shared<const Data>(std::move(*data));
  return store;
}

const bizList& bizView::list(const std::string& collection) const {
  static const bizList kNone;
  auto it = data_->find(collection);
  return it == data_->end() || !it->second ? kNone : *it->second;
}

bizListPtr bizStore::read(const std::string& collection) const {
  static const bizListPtr kEmpty = std::make_shared<const bizList>();
  std::lock_guard lock(mu_);
  auto it = data_->find(collection);
  return it == data_->end() || !it->second ? kEmpty : it->second;
}

bizView bizStore::view() const {
  std::lock_guard lock(mu_);
  return bizView(data_);
}

// What a change does to the bytes held: in all, by each holder, and who holds each record it
// wrote or dropped.
struct bizStore::Delta {
  std::int64_t bytes = 0;
  std::map<std::string, std::int64_t, std::less<>> held;
  std::vector<std::pair<std::string, std::optional<std::string>>> holders;  // id, holder or none

  // Adds what a change of another collection does (ids never repeat across collections).
  void add(Delta other) {
    bytes += other.bytes;
    for (const auto& [who, n] : other.held) held[who] += n;
    holders.insert(holders.end(), std::make_move_iterator(other.holders.begin()),
                   std::make_move_iterator(other.holders.end()));
  }
};

namespace {

// The record's id, empty when it has none (a record put in the file by hand).
std::string_view idOf(const json& record) {
  auto it = record.find("id");
  return it != record.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>())
                                               : std::string_view();
}

// n bytes in the unit a person reads them in.
std::string sizeText(std::int64_t n) {
  if (n >= (1 << 20) && n % (1 << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= (1 << 10) && n % (1 << 10) == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bayt";
}

Error full(const std::string& text) {
  return errors::WithCause(text, ErrBizRecordsFull);
}

}  // namespace

// A change keeps most records as they were; those are found by id and compared, so only the
// records it wrote or dropped are measured.
bizStore::Delta bizStore::diff(const bizList& before, const bizList& after,
                               const std::string& holder) const {
  Delta d;
  std::unordered_map<std::string_view, std::vector<std::size_t>> by_id;
  by_id.reserve(before.size());
  for (std::size_t i = 0; i < before.size(); ++i) by_id[idOf(before[i])].push_back(i);
  std::vector<bool> kept(before.size(), false);
  auto holderOf = [&](std::string_view id) -> std::optional<std::string> {
    if (id.empty()) return std::nullopt;
    auto it = holder_of_.find(std::string(id));
    if (it == holder_of_.end()) return std::nullopt;
    return it->second;
  };

  for (const json& rec : after) {
    const std::string_view id = idOf(rec);
    std::optional<std::size_t> same, replaced;
    if (auto it = by_id.find(id); it != by_id.end()) {
      for (std::size_t i : it->second) {
        if (kept[i]) continue;
        if (before[i] == rec) {
          same = i;
          break;
        }
        if (!replaced) replaced = i;
      }
    }
    if (same) {
      kept[*same] = true;
      continue;
    }
    const std::int64_t n = bizRecordBytes(rec);
    d.bytes += n;
    // A new record, or one made larger, is held by the caller; one made no larger stays with
    // whoever held it. Records without an id cannot be followed and are held by nobody.
    std::optional<std::string> to = holder;
    if (replaced) {
      kept[*replaced] = true;
      const std::int64_t was = bizRecordBytes(before[*replaced]);
      d.bytes -= was;
      const std::optional<std::string> had = holderOf(id);
      if (had) d.held[*had] -= was;
      if (n <= was) to = had;
    }
    if (id.empty()) continue;
    if (to) d.held[*to] += n;
    d.holders.emplace_back(std::string(id), std::move(to));
  }
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (kept[i]) continue;
    const std::int64_t was = bizRecordBytes(before[i]);
    d.bytes -= was;
    const std::string_view id = idOf(before[i]);
    if (auto had = holderOf(id)) {
      d.held[*had] -= was;
      d.holders.emplace_back(std::string(id), std::nullopt);
    }
  }
  return d;
}

Error bizStore::admit(const Delta& d, const std::string& holder) const {
  // A change that adds nothing is never refused, whoever ends up holding what.
  if (d.bytes <= 0) return {};
  auto mine = held_.find(holder);
  auto change = d.held.find(holder);
  const std::int64_t holds = (mine == held_.end() ? 0 : mine->second) +
                             (change == d.held.end() ? 0 : change->second);
  if (bounds_.PerHolder > 0 && holds > bounds_.PerHolder) {
    return full("şirket kayıtlarında bu hesabın yeri doldu (en fazla " +
                sizeText(bounds_.PerHolder) + "); kayıt silinince yer açılır");
  }
  const std::int64_t total = bytes_ + d.bytes;
  if (total <= bounds_.Total) return {};
  if (total > bounds_.Ceiling) {
    return full("şirket kayıtlarının yeri tamamen doldu (en fazla " + sizeText(bounds_.Ceiling) +
                "); kayıt silinmeden yenisi eklenemez");
  }
  if (holds > bounds_.SmallHolder) {
    return full("şirket kayıtlarının toplam yeri doldu (" + sizeText(bounds_.Total) +
                "); şimdilik yalnızca kayıtları " + sizeText(bounds_.SmallHolder) +
                "'ı geçmeyen hesaplar ekleyebilir, kayıt silinince yer açılır");
  }
  return {};
}

void bizStore::apply(const Delta& d) {
  bytes_ += d.bytes;
  for (const auto& [who, n] : d.held) {
    auto it = held_.try_emplace(who, 0).first;
    it->second += n;
    if (it->second <= 0) held_.erase(it);
  }
  for (const auto& [id, who] : d.holders) {
    if (who) {
      holder_of_.insert_or_assign(id, *who);
    } else {
      holder_of_.erase(id);
    }
  }
}

Error bizStore::mutate(const Context& ctx, const std::string& collection, const Change& change,
                       const std::string& holder) {
  return mutateMany(
      ctx,
      [&](const bizView& now) -> kuvo::Result<Lists> {
        kuvo::Result<bizList> next = change(now.list(collection));
        if (!next) return kuvo::Fail(next.error());
        Lists lists;
        lists.emplace(collection, std::move(*next));
        return lists;
      },
      holder);
}

Error bizStore::mutateMany(const Context& ctx, const ChangeMany& change,
                           const std::string& holder) {
  std::lock_guard lock(mu_);
  const bizView now(data_);
  kuvo::Result<Lists> next = change(now);
  if (!next) return next.error();
  Delta d;
  for (const auto& [collection, list] : *next) d.add(diff(now.list(collection), list, holder));
  if (Error refused = admit(d, holder)) return refused;
  // Past this point the change is made, so it is made only for a caller that still waits: one
  // that gave up while the change waited for the lock was told it failed.
  if (Error gone = BeginChange(ctx)) return gone;
  auto data = std::make_shared<Data>(*data_);
  for (auto& [collection, list] : *next) {
    (*data)[collection] = std::make_shared<const bizList>(std::move(list));
  }
  if (Error err = persist(*data)) {
    return errors::WithCause("kayıt dosyaya yazılamadı: " + err.Message(), err);
  }
  data_ = std::move(data);
  apply(d);
  return {};
}

std::int64_t bizStore::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::int64_t bizStore::heldBy(const std::string& holder) const {
  std::lock_guard lock(mu_);
  auto it = held_.find(holder);
  return it == held_.end() ? 0 : it->second;
}

Error bizStore::persist(const Data& data) const {
  if (path_.empty()) return {};
  const std::string bytes = encodeBizData(data);
  if (Error err = fsutil::MkdirAll(fsutil::Dir(path_), 0700)) return err;
  return fsutil::WriteFileAtomic(path_, bytes, 0600);
}

}  // namespace kuvo::tool::builtin
