// The business records in memory, mirrored after every change into one JSON file.

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "internal/tool/builtin/biz.hpp"
#include "pkg/fsutil/fsutil.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool::builtin {

namespace {

using nlohmann::json;

// Every number of a decoded value as a double, as the records hold them.
void numbersAsDoubles(json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (json& child : v) numbersAsDoubles(child);
  }
}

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
      numbersAsDoubles(rec);
      records.push_back(std::move(rec));
    }
    out[name] = std::make_shared<const bizList>(std::move(records));
  }
  return out;
}

std::string encodeBizData(const std::map<std::string, bizListPtr>& data) {
  json doc = json::object();
  for (const auto& [name, list] : data) {
    json arr = json::array();
    if (list) {
      for (const json& rec : *list) arr.push_back(rec);
    }
    doc[name] = std::move(arr);
  }
  return kuvo::json::EncodeIndent(doc, "", "  ");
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

kuvo::Result<std::shared_ptr<bizStore>> bizStore::Open(std::string_view raw_path) {
  std::shared_ptr<bizStore> store(new bizStore(unicode::TrimSpace(raw_path)));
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
  store->data_ = std::make_shared<const Data>(std::move(*data));
  return store;
}

bizListPtr bizStore::read(const std::string& collection) const {
  static const bizListPtr kEmpty = std::make_shared<const bizList>();
  std::lock_guard lock(mu_);
  auto it = data_->find(collection);
  return it == data_->end() || !it->second ? kEmpty : it->second;
}

Error bizStore::mutate(const std::string& collection, const Change& change) {
  std::lock_guard lock(mu_);
  static const bizList kNone;
  auto it = data_->find(collection);
  const bizList& current = it == data_->end() || !it->second ? kNone : *it->second;
  kuvo::Result<bizList> next = change(current);
  if (!next) return next.error();
  auto data = std::make_shared<Data>(*data_);
  (*data)[collection] = std::make_shared<const bizList>(std::move(*next));
  if (Error err = persist(*data)) {
    return errors::WithCause("kayıt dosyaya yazılamadı: " + err.Message(), err);
  }
  data_ = std::move(data);
  return {};
}

Error bizStore::persist(const Data& data) const {
  if (path_.empty()) return {};
  const std::string bytes = encodeBizData(data);
  if (Error err = fsutil::MkdirAll(fsutil::Dir(path_), 0700)) return err;
  return fsutil::WriteFileAtomic(path_, bytes, 0600);
}

}  // namespace kuvo::tool::builtin
