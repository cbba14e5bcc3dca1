/*
 * Holds one settings record in memory and moves it between callers, a JSON file and an event bus.
 * The constructor and EnablePersistence clamp numbers into range, while Update refuses those
 * outside it, so the stored numbers are in range on either route. A change is merged into a copy,
 * checked, written to the file, stored, and then logged and published. Readers take copies under
 * mu_; writers hold file_mu_ from the first read to the store.
 */
#include "internal/settings/settings.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/ctx/context.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

#include "pkg/fsutil/fsutil.hpp"

namespace kuvo::settings {

namespace {

using OJ = nlohmann::ordered_json;

// The refusals of Update, one per rule checked there. The limits are spelled out in the texts, so
// a change to kMaxTemperature, kMaxTokenCount or kConfirmModes has to be repeated here.
const Error kErrModelEmpty = errors::New("settings: model boş olamaz");
const Error kErrConfirmMode =
    errors::New("settings: confirmMode geçersiz (always|risky|missing|never olmalı)");
const Error kErrTemperatureHigh = errors::New("settings: temperature en fazla 2 olabilir");
const Error kErrTemperatureNegative = errors::New("settings: temperature negatif olamaz");
const Error kErrTopP = errors::New("settings: topP 0..1 aralığında olmalı");
const Error kErrContextSize = errors::New("settings: contextSize 0..1000000 aralığında olmalı");
const Error kErrMaxTokens = errors::New("settings: maxTokens 0..1000000 aralığında olmalı");

// Shared empty maps that the accessors return when the record holds a null pointer, so callers can
// dereference without a check. Being const, one instance can serve all of them.
const std::shared_ptr<const prompt::Overrides> kNoOverrides =
    std::make_shared<const prompt::Overrides>();
const std::shared_ptr<const prompt::Disabled> kNoDisabled =
    std::make_shared<const prompt::Disabled>();

// ---------------------------------------------------------------------------------------------
// Normalisation

// A number that normalisation moved into its range.
struct Adjustment {
  // Not owned; normalized passes string literals, which outlive the record.
  const char* key;
  log::Value from;
  log::Value to;
};

// The values with every number in range and a valid confirmation mode. The model and the maps
// are not touched. Numbers that moved are reported in adjusted, when given.
Values normalized(Values v, std::vector<Adjustment>* adjusted) {
  // Moves x into 0..hi and reports the move: with hi = 2, 3.5 becomes 2 and -1 becomes 0. NaN
  // needs its own test first, because it compares false with everything and would otherwise leave
  // through the in-range branch unchanged.
  auto clampReal = [&](const char* key, double& x, double hi) {
    double was = x;
    if (std::isnan(x)) {
      x = 0;
    } else if (x < 0) {
      x = 0;
    } else if (x > hi) {
      x = hi;
    } else {
      // In range: leaves before the report, so adjusted lists only numbers that really moved.
      return;
    }
    if (adjusted) adjusted->push_back({key, was, x});
  };
  // Same rule for counts, 0..kMaxTokenCount: 1500000 becomes 1000000, and 1000000 itself stays and
  // is not reported.
  auto clampInt = [&](const char* key, std::int64_t& n) {
    std::int64_t was = n;
    if (n < 0) {
      n = 0;
    } else if (n > kMaxTokenCount) {
      n = kMaxTokenCount;
    } else {
      return;
    }
    if (adjusted) adjusted->push_back({key, was, n});
  };
  clampReal("temperature", v.Temperature, kMaxTemperature);
  clampReal("topP", v.TopP, 1);
  clampInt("maxTokens", v.MaxTokens);
  // The context size gets the same upper bound as every change checks, so a stored value can
  // never make all later changes fail.
  clampInt("contextSize", v.ContextSize);
  // The mode is replaced without an entry in adjusted, so no warning is logged for it. An empty
  // mode, the default of Values, ends up here too.
  if (!ValidConfirmMode(v.ConfirmMode)) v.ConfirmMode = std::string(kDefaultConfirmMode);
  return v;
}

// One warning per moved number; path is the settings file the numbers came from, if any.
void logAdjustments(const log::Logger& logger, std::string_view path,
                    const std::vector<Adjustment>& adjusted) {
  for (const Adjustment& a : adjusted) {
    std::vector<log::Attr> attrs;
    // The constructor passes an empty path, since its numbers come from no file.
    if (!path.empty()) attrs.push_back({"path", path});
    attrs.push_back({"key", a.key});
    attrs.push_back({"from", a.from});
    attrs.push_back({"to", a.to});
    logger.LogAttrs(log::Level::kWarn, "ayar değeri aralık dışındaydı, düzeltildi", attrs);
  }
}

// ---------------------------------------------------------------------------------------------
// JSON

Error expectObject(const nlohmann::json& j, std::string_view record) {
  // A JSON null passes as an empty record; the callers test for it again before they read members.
  if (j.is_null() || j.is_object()) return {};
  std::string msg = "json: cannot unmarshal ";
  msg.append(json::KindName(j)).append(" into value of type settings.").append(record);
  return errors::New(std::move(msg));
}

// The file's contents; a map is present when the file held an object for it.
struct FileValues {
  // The map pointers in here stay null; maps read from the file go into the optionals below, which
  // can tell an absent map from an empty one.
  Values values;
  std::optional<prompt::Overrides> overrides;
  std::optional<prompt::Disabled> disabled;
};

Result<FileValues> decodeFile(const nlohmann::json& j) {
  FileValues out;
  if (Error err = expectObject(j, "Values")) return Fail(err);
  if (j.is_null()) return out;
  Values& v = out.values;
  // The list is built completely before the loop starts, so every member is read, in this order,
  // and the first error in the list is the one returned.
  for (Error err : {json::Read(j, "model", v.Model), json::Read(j, "temperature", v.Temperature),
                    json::Read(j, "topP", v.TopP), json::Read(j, "maxTokens", v.MaxTokens),
                    json::Read(j, "contextSize", v.ContextSize),
                    json::Read(j, "confirmMode", v.ConfirmMode),
                    json::Read(j, "promptOverrides", out.overrides),
                    json::Read(j, "promptDisabled", out.disabled)}) {
    if (err) return Fail(err);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Files

// Writes the values to path through a temporary file in the same folder that is flushed and
// then renamed over the target: at every moment the path names either the old complete file or
// the new complete one. Logs each failure as a warning and returns it.
Error persist(const log::Logger& logger, const std::string& path, const Values& v) {
  // Wraps a cause so that errors::As<PersistError> finds the path while the original error stays
  // attached.
  auto notSaved = [&](const Error& cause) {
    return errors::Typed(PersistError{path}, "settings: " + path + " kaydedilemedi: " +
                                                 cause.Message(),
                         cause);
  };
  std::string data;
  // Building or encoding the JSON may throw. It is caught here so that Update sees an ordinary
  // error, and it happens before the disk is touched, so the old file remains.
  try {
    data = json::EncodeIndent(OJ(v), "", "  ");
  } catch (const std::exception& ex) {
    Error err = errors::New(ex.what());
    logger.Warn("ayarlar kaydedilemedi", {{"err", err}});
    return notSaved(err);
  }
  std::string dir = fsutil::Dir(path);
  // A bare file name lies in the current folder, which needs no creating.
  if (dir != ".") {
    if (Error err = fsutil::MkdirAll(dir, 0755)) {
      logger.Warn("ayar klasörü oluşturulamadı", {{"dir", dir}, {"err", err}});
      return notSaved(err);
    }
  }
  // Mode 0600 lets only the owner read and write the file.
  if (Error err = fsutil::WriteFileAtomic(path, data, 0600)) {
    logger.Warn("ayarlar kaydedilemedi", {{"path", path}, {"err", err}});
    return notSaved(err);
  }
  return {};
}

}  // namespace

bool ValidConfirmMode(std::string_view mode) {
  for (const std::string& m : kConfirmModes) {
    if (m == mode) return true;
  }
  return false;
}

// Numbers are written even when 0. EnablePersistence takes the file's numbers as they are, so a
// written 0 keeps a setting unset after a restart. The map pointers may be null and are tested
// before they are dereferenced.
void to_json(OJ& j, const Values& v) {
  j = OJ::object();
  j["model"] = v.Model;
  j["temperature"] = v.Temperature;
  j["topP"] = v.TopP;
  j["maxTokens"] = v.MaxTokens;
  j["contextSize"] = v.ContextSize;
  j["confirmMode"] = v.ConfirmMode;
  if (v.PromptOverrides && !v.PromptOverrides->empty()) j["promptOverrides"] = *v.PromptOverrides;
  if (v.PromptDisabled && !v.PromptDisabled->empty()) j["promptDisabled"] = *v.PromptDisabled;
}

// Unlike in Values, a present but empty map is written, because in a patch it means that the
// stored map is to be cleared.
void to_json(OJ& j, const Patch& p) {
  j = OJ::object();
  if (p.Model) j["model"] = *p.Model;
  if (p.Temperature) j["temperature"] = *p.Temperature;
  if (p.TopP) j["topP"] = *p.TopP;
  if (p.MaxTokens) j["maxTokens"] = *p.MaxTokens;
  if (p.ContextSize) j["contextSize"] = *p.ContextSize;
  if (p.ConfirmMode) j["confirmMode"] = *p.ConfirmMode;
  if (p.PromptOverrides) j["promptOverrides"] = *p.PromptOverrides;
  if (p.PromptDisabled) j["promptDisabled"] = *p.PromptDisabled;
}

// Use out only on success: all members are read before the errors are looked at, so after a
// failure it may hold some of the patch.
Error FromJSON(const nlohmann::json& j, Patch& out) {
  if (Error err = expectObject(j, "Patch")) return err;
  if (j.is_null()) return {};
  for (Error err :
       {json::Read(j, "model", out.Model), json::Read(j, "temperature", out.Temperature),
        json::Read(j, "topP", out.TopP), json::Read(j, "maxTokens", out.MaxTokens),
        json::Read(j, "contextSize", out.ContextSize),
        json::Read(j, "confirmMode", out.ConfirmMode),
        json::Read(j, "promptOverrides", out.PromptOverrides),
        json::Read(j, "promptDisabled", out.PromptDisabled)}) {
    if (err) return err;
  }
  return {};
}

// values_ is set without a lock, since no other thread can know the object yet.
Service::Service(Values initial, std::shared_ptr<log::Logger> logger,
                 std::shared_ptr<event::Bus> bus)
    : log_(logger ? std::move(logger) : log::Default()), bus_(std::move(bus)) {
  std::vector<Adjustment> adjusted;
  values_ = normalized(std::move(initial), &adjusted);
  logAdjustments(*log_, "", adjusted);
}

std::shared_ptr<Service> New(Values initial, std::shared_ptr<log::Logger> logger,
                             std::shared_ptr<event::Bus> bus) {
  return std::make_shared<Service>(std::move(initial), std::move(logger), std::move(bus));
}

// The copy shares the map pointers. A later change swaps in new maps and leaves those of this copy
// as they were, so a caller keeps a consistent snapshot without holding a lock.
Values Service::Get() const {
  std::shared_lock lock(mu_);
  return values_;
}

std::string Service::Model() const { return Get().Model; }

// The returned pointer keeps its map alive even if an Update replaces it meanwhile.
std::shared_ptr<const prompt::Overrides> Service::PromptOverrides() const {
  std::shared_ptr<const prompt::Overrides> m = Get().PromptOverrides;
  return m ? m : kNoOverrides;
}

std::shared_ptr<const prompt::Disabled> Service::PromptDisabled() const {
  std::shared_ptr<const prompt::Disabled> m = Get().PromptDisabled;
  return m ? m : kNoDisabled;
}

std::string Service::ConfirmMode() const {
  std::string mode = Get().ConfirmMode;
  return ValidConfirmMode(mode) ? mode : std::string(kDefaultConfirmMode);
}

// Reads the record once, so all options stem from the same change. A temperature or top-p of 0
// means unset and is not passed on.
llm::Options Service::LLMOptions() const {
  Values v = Get();
  llm::Options o;
  if (v.Temperature > 0) o.Temperature = v.Temperature;
  if (v.TopP > 0) o.TopP = v.TopP;
  // Stored counts never exceed kMaxTokenCount, so they fit.
  o.MaxTokens = static_cast<int>(v.MaxTokens);
  o.ContextSize = static_cast<int>(v.ContextSize);
  return o;
}

// Since 0 and empty mean "not given" here, this cannot reset a value to 0; that takes an Update
// with the member present. Negative numbers and NaN differ from 0, so they reach Update and are
// refused there.
Result<Values> Service::Set(const Values& v) {
  Patch p;
  if (!v.Model.empty()) p.Model = v.Model;
  if (v.Temperature != 0) p.Temperature = v.Temperature;
  if (v.TopP != 0) p.TopP = v.TopP;
  if (v.MaxTokens != 0) p.MaxTokens = v.MaxTokens;
  if (v.ContextSize != 0) p.ContextSize = v.ContextSize;
  return Update(p);
}

Result<Values> Service::Update(const Patch& patch) {
  // Held until the new values are stored: changes apply one at a time, and the file is written
  // before a change takes effect, so a change that cannot be saved is not applied at all.
  std::unique_lock<std::mutex> file_lock(file_mu_);
  // Takes mu_ briefly while file_mu_ is held, which is the allowed order. The copy cannot go
  // stale, because the other code that replaces values_ in a shared service also holds file_mu_.
  Values next = Get();

  if (patch.Model) {
    std::string model = unicode::TrimSpace(*patch.Model);
    if (model.empty()) return Fail(kErrModelEmpty);
    next.Model = std::move(model);
  }
  if (patch.Temperature) next.Temperature = *patch.Temperature;
  if (patch.TopP) next.TopP = *patch.TopP;
  if (patch.MaxTokens) next.MaxTokens = *patch.MaxTokens;
  if (patch.ContextSize) next.ContextSize = *patch.ContextSize;
  if (patch.ConfirmMode) {
    // Surrounding space is forgiven, letter case is not: " risky " is accepted, "Risky" is
    // refused.
    std::string mode = unicode::TrimSpace(*patch.ConfirmMode);
    if (!ValidConfirmMode(mode)) return Fail(kErrConfirmMode);
    next.ConfirmMode = std::move(mode);
  }
  if (patch.PromptOverrides) {
    // Builds a new map instead of editing the stored one, which earlier copies may still be
    // reading.
    next.PromptOverrides =
        std::make_shared<const prompt::Overrides>(prompt::CleanOverrides(*patch.PromptOverrides));
  }
  if (patch.PromptDisabled) {
    next.PromptDisabled =
        std::make_shared<const prompt::Disabled>(prompt::CleanDisabled(*patch.PromptDisabled));
  }

  // Range checks on the merged values; a NaN fails them too.
  if (!(next.Temperature <= kMaxTemperature)) return Fail(kErrTemperatureHigh);
  // A plain comparison is enough, as the check above has already turned NaN away.
  if (next.Temperature < 0) return Fail(kErrTemperatureNegative);
  if (!(next.TopP >= 0 && next.TopP <= 1)) return Fail(kErrTopP);
  if (next.ContextSize < 0 || next.ContextSize > kMaxTokenCount) return Fail(kErrContextSize);
  if (next.MaxTokens < 0 || next.MaxTokens > kMaxTokenCount) return Fail(kErrMaxTokens);

  // path_ may be read here because file_mu_ is still held. A failed write returns before values_
  // is touched.
  if (!path_.empty()) {
    if (Error err = persist(*log_, path_, next)) return Fail(err);
  }
  {
    // Exclusive only for the assignment, so readers never wait for the disk write.
    std::unique_lock lock(mu_);
    values_ = next;
  }
  // Released before logging and publishing, so a subscriber that calls Update during Publish does
  // not block on file_mu_. In return, events of concurrent changes may arrive in another order
  // than they were stored.
  file_lock.unlock();

  log_->Info("ayarlar güncellendi", {{"model", next.Model},
                                     {"temperature", next.Temperature},
                                     {"topP", next.TopP},
                                     {"maxTokens", next.MaxTokens},
                                     {"contextSize", next.ContextSize},
                                     {"confirmMode", next.ConfirmMode}});
  publishChange(next);
  return next;
}

// The event carries only the model and the sampling numbers; a subscriber that needs the rest can
// call Get, as no lock is held here.
void Service::publishChange(const Values& v) {
  if (!bus_) return;
  event::Event ev;
  ev.Type = event::kSettingsChanged;
  ev.Data = nlohmann::json{{"model", v.Model}, {"temperature", v.Temperature}, {"topP", v.TopP}};
  bus_->Publish(Context::Background(), std::move(ev));
}

Error Service::EnablePersistence(std::string_view raw_path) {
  std::string path = unicode::TrimSpace(raw_path);
  if (path.empty()) return {};

  // Held until the file's values are stored, so no Update can write the file between the read and
  // the overlay.
  std::lock_guard<std::mutex> file_lock(file_mu_);
  // On from here even when the file cannot be read, so the next change replaces it.
  path_ = path;

  // Two layers: the Result fails when reading fails, and the optional inside is empty when there
  // is no file.
  Result<std::optional<std::string>> read = fsutil::ReadFileIfExists(path);
  if (!read) {
    return errors::WithCause("settings: " + path + " okunamadı: " + read.error().Message(),
                             read.error());
  }
  if (!read->has_value()) return {};
  const std::string& text = **read;
  // Joins parsing and decoding into one result, so bad syntax and a member of the wrong type are
  // both reported as "bozuk".
  Result<FileValues> file = [&]() -> Result<FileValues> {
    Result<nlohmann::json> parsed = json::Parse(text);
    if (!parsed) return Fail(parsed.error());
    return decodeFile(*parsed);
  }();
  if (!file) {
    return errors::WithCause("settings: " + path + " bozuk: " + file.error().Message(),
                             file.error());
  }

  std::vector<Adjustment> adjusted;
  std::string model;
  {
    // Exclusive across the whole merge, so no reader sees the record half overlaid.
    std::unique_lock lock(mu_);
    Values merged = values_;
    const Values& f = file->values;
    // An empty model in the file keeps the current one, while the numbers below are taken even
    // when 0.
    if (std::string m = unicode::TrimSpace(f.Model); !m.empty()) merged.Model = std::move(m);
    merged.Temperature = f.Temperature;
    merged.TopP = f.TopP;
    merged.MaxTokens = f.MaxTokens;
    merged.ContextSize = f.ContextSize;
    // Compared untrimmed, unlike in Update; a mode that does not match exactly leaves the current
    // one in place.
    if (ValidConfirmMode(f.ConfirmMode)) merged.ConfirmMode = f.ConfirmMode;
    // A map missing from the file keeps the current one; an empty object replaces it.
    if (file->overrides) {
      merged.PromptOverrides = std::make_shared<const prompt::Overrides>(*file->overrides);
    }
    if (file->disabled) {
      merged.PromptDisabled = std::make_shared<const prompt::Disabled>(*file->disabled);
    }
    // Clamps rather than refuses, so one bad number does not discard the whole file. The moves are
    // collected here and logged after the lock is released.
    values_ = normalized(std::move(merged), &adjusted);
    model = values_.Model;
  }
  // Only memory was corrected; the file keeps its old numbers until the next successful Update.
  logAdjustments(*log_, path, adjusted);
  log_->Info("kayıtlı ayarlar yüklendi", {{"path", path}, {"model", model}});
  return {};
}

}  // namespace kuvo::settings
