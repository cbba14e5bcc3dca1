/*
 * Takes a skill from its input to the store in a fixed order: clone, normalize, check, embed where
 * needed, stamp the time, store, publish. A broken rule returns before anything is embedded or
 * stored, and an event goes out only after the store accepted the change. Vectors come from the
 * attached embedder through a cache keyed by the embedding text; without an embedder, or when it
 * fails, the skill is still saved. The attachments are copied out under a shared lock and the
 * cache locks only around its own map, so neither lock is held while the embedder works.
 */
#include "internal/skill/service.hpp"

#include <chrono>

#include "pkg/id/id.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::skill {
namespace {

using OJ = nlohmann::ordered_json;

constexpr auto kEmbedTimeout = std::chrono::seconds(20);
constexpr int kMaxCopies = 100;
constexpr std::size_t kMaxNameBytes = 64;

// What a copy of a skill asks for: the skill as tidied, what the server chooses for the copy
// (its id, name and times) and its vector aside.
std::string asked(const Skill& s) {
  // Duplicate compares copies by this text, both in the fingerprint and when it looks at what an
  // id holds. The members erased here are the ones that may differ between two tries at one copy;
  // leaving one in would make a repeat look like another request.
  OJ j = s;
  for (const char* chosen : {"id", "name", "createdAt", "updatedAt"}) j.erase(chosen);
  return json::Encode(j);
}

}  // namespace

// --- embedCache ---

embedCache::embedCache(timefmt::Duration ttl, std::size_t max,
                       std::shared_ptr<const timefmt::Clock> clock)
    : ttl_(ttl), max_(max), clock_(std::move(clock)) {}

timefmt::Time embedCache::now() const { return clock_ ? clock_->Now() : timefmt::System().Now(); }

std::optional<std::vector<float>> embedCache::get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return std::nullopt;
  if (now() - it->second.at > ttl_) {
    // Expired entries leave only when asked for, evicted or cleared, so size() may count some that
    // get() would no longer return.
    items_.erase(it);
    return std::nullopt;
  }
  return it->second.vec;
}

void embedCache::put(const std::string& key, const std::vector<float>& vec) {
  if (vec.empty()) return;
  std::lock_guard lock(mu_);
  // Room is made before the key is looked up, so rewriting a present key in a full cache also
  // drops the oldest entry: with max_ 2 and "old" and "new" inside, putting "new" leaves just
  // "new". The emptiness test covers max_ 0, where begin() would be end() and must not be erased;
  // such a cache holds one entry.
  if (items_.size() >= max_ && !items_.empty()) {
    auto oldest = items_.begin();
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      // Strictly older, so among entries of equal age the first in key order goes.
      if (it->second.at < oldest->second.at) oldest = it;
    }
    items_.erase(oldest);
  }
  items_[key] = item{vec, now()};
}

void embedCache::clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

std::size_t embedCache::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// --- records ---

void to_json(OJ& j, const ExecutionResult& v) {
  j = OJ::object();
  j["skillId"] = v.SkillID;
  j["skillName"] = v.SkillName;
  j["tool"] = v.Tool;
  // Output is a plain json, which sorts its keys, so its members come out alphabetically while the
  // ones set here keep the order written.
  j["output"] = OJ(v.Output);
  j["durationMs"] = v.DurationMs;
  j["at"] = timefmt::FormatRFC3339Nano(v.At);
}

void to_json(OJ& j, const SearchResult& v) {
  j = OJ::object();
  j["skill"] = OJ(v.Skill);
  j["score"] = v.Score;
}

void to_json(OJ& j, const ReindexReport& v) {
  j = OJ::object();
  j["total"] = v.Total;
  j["embedded"] = v.Embedded;
  j["skipped"] = v.Skipped;
  j["failed"] = v.Failed;
}

// The result is also the cache key and what Update compares to decide on embedding again. For the
// name "x_y" with tags a and b it is "x y. Etiketler: a, b". Changing this format leaves stored
// vectors standing for the old text, and Update would not notice, since it formats both sides with
// the new code.
std::string EmbeddingText(const Skill& s) {
  std::string out = s.Name;
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  if (!s.Description.empty()) out += ". " + s.Description;
  if (!s.Tags.empty()) {
    out += ". Etiketler: ";
    for (std::size_t i = 0; i < s.Tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += s.Tags[i];
    }
  }
  for (const Example& e : s.Examples) {
    if (!e.Input.empty()) out += ". Örnek: " + e.Input;
  }
  return out;
}

// --- Service ---

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus,
                 std::shared_ptr<log::Logger> logger, std::shared_ptr<const timefmt::Clock> clock)
    : repo_(std::move(repo)),
      bus_(std::move(bus)),
      log_(logger ? std::move(logger) : log::Default()),
      clock_(clock),
      cache_(std::chrono::minutes(10), 512, std::move(clock)) {}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus) {
  return std::make_shared<Service>(std::move(repo), std::move(bus));
}

void Service::SetEmbedder(std::shared_ptr<llm::Embedder> embedder) {
  {
    std::unique_lock lock(ports_mu_);
    ports_.embedder = std::move(embedder);
  }
  // The cache key is the text alone and does not tell which embedder made the vector, so the cache
  // has to be emptied with the change. The swap comes first: the other way round, a call between
  // the two steps could refill it through the old embedder.
  cache_.clear();
}

void Service::SetTools(std::shared_ptr<ToolChecker> checker,
                       std::shared_ptr<ToolExecutor> executor) {
  std::unique_lock lock(ports_mu_);
  ports_.checker = std::move(checker);
  ports_.executor = std::move(executor);
}

Service::ports Service::attached() const {
  std::shared_lock lock(ports_mu_);
  // Returns copies of the shared pointers, so an attachment replaced meanwhile stays alive until
  // the operation using it ends.
  return ports_;
}

timefmt::Time Service::now() const {
  return clock_ ? clock_->Now() : timefmt::System().Now();
}

void Service::publish(const event::Type& type, const Skill& s, const std::string& tool) {
  if (!bus_) return;
  event::Event ev;
  ev.Type = type;
  ev.Data = {{"id", s.ID}, {"name", s.Name}};
  if (!tool.empty()) ev.Data["tool"] = tool;
  // The change is already stored here, so the event does not depend on the caller's context, which
  // may have ended by now.
  bus_->Publish(Context::Background(), std::move(ev));
}

Result<std::vector<float>> Service::embed(const Context& ctx, llm::Embedder& e,
                                          const std::string& text) {
  auto [sub, cancel] = WithTimeout(ctx, kEmbedTimeout);
  auto vec = e.Embed(sub, text);
  cancel();
  return vec;
}

std::optional<std::vector<float>> Service::embedSkillOpt(const Context& ctx, const Skill& s,
                                                         bool force) {
  auto embedder = attached().embedder;
  if (!embedder) return std::nullopt;
  const std::string key = EmbeddingText(s);
  // Forcing skips only the lookup; the new vector still replaces the cached one below.
  if (!force) {
    if (auto hit = cache_.get(key)) return hit;
  }
  auto vec = embed(ctx, *embedder, key);
  // An empty vector counts as a failure like an error does. Either way the caller gets none and
  // goes on, and the log is the only trace.
  if (!vec || vec->empty()) {
    Error err = vec ? errors::New("boş vektör") : vec.error();
    log_->Warn(
        "skill embedding üretilemedi; kayıt embedding'siz devam ediyor (Reindex ile doldurulabilir)",
        {{"skill", s.Name}, {"err", err}});
    return std::nullopt;
  }
  // Must come before the move: put copies the vector, and after the move it would find nothing to
  // store.
  cache_.put(key, *vec);
  return std::move(*vec);
}

void Service::checkExecutorTool(const Context& ctx, const Skill& s,
                                std::vector<FieldError>& errs) {
  auto checker = attached().checker;
  // Looks at the executor type, not the status, so a draft naming an unknown tool is refused too.
  // Without a checker attached nothing is checked. An empty tool name is left to skill::Validate,
  // which asks for one when the skill is active.
  if (!checker || s.ExecutorType != kExecTool) return;
  const std::string tool = s.ToolName();
  if (tool.empty() || checker->HasTool(ctx, tool)) return;
  errs.push_back({"executorConfig", unicode::Quote(tool) +
                                        " diye bir tool yok (Tool Registry'de tanımlı olmalı)"});
}

Result<Skill> Service::Register(const Context& ctx, const Skill& in) {
  Skill s = in.Clone();
  s.ID = id::New("skill");
  s.Embedding.clear();
  Normalize(s);
  // Qualified because the plain name would find the member Validate, the dry run. Tool errors are
  // added to the same list, so the caller sees them all at once.
  std::vector<FieldError> errs = skill::Validate(s);
  checkExecutorTool(ctx, s, errs);
  if (!errs.empty()) return Fail(Invalid(std::move(errs)));
  if (auto vec = embedSkillOpt(ctx, s, false)) s.Embedding = std::move(*vec);
  s.CreatedAt = s.UpdatedAt = now();
  // A name already in use shows up only here, as the store's error and not as a FieldError, after
  // the embedder may have been asked.
  if (Error err = repo_->Create(ctx, s)) return Fail(err);
  publish(event::kSkillCreated, s);
  return s;
}

Result<Skill> Service::Update(const Context& ctx, const std::string& id, const Skill& in) {
  auto stored = repo_->Get(ctx, id);
  if (!stored) return Fail(stored.error());
  Skill s = in.Clone();
  // These come from the stored skill whatever the input carries. The vector is kept for now and
  // replaced below if the text it stands for has changed.
  s.ID = stored->ID;
  s.CreatedAt = stored->CreatedAt;
  s.Embedding = stored->Embedding;
  Normalize(s);
  std::vector<FieldError> errs = skill::Validate(s);
  checkExecutorTool(ctx, s, errs);
  if (!errs.empty()) return Fail(Invalid(std::move(errs)));
  if (attached().embedder &&
      (stored->Embedding.empty() || EmbeddingText(*stored) != EmbeddingText(s))) {
    auto vec = embedSkillOpt(ctx, s, false);
    // On failure the old vector is dropped, since it stands for a text the skill no longer has.
    // The empty one makes the next Update try again.
    s.Embedding = vec ? std::move(*vec) : std::vector<float>{};
  }
  s.UpdatedAt = now();
  if (Error err = repo_->Update(ctx, s)) return Fail(err);
  publish(event::kSkillUpdated, s);
  return s;
}

Result<Skill> Service::SetStatus(const Context& ctx, const std::string& id,
                                 const std::string& status) {
  auto s = repo_->Get(ctx, id);
  if (!s) return Fail(s.error());
  // The whole stored skill is checked again, not just the new status, so one whose tool has
  // vanished cannot even be made a draft. The vector stays, as the status is no part of the
  // embedding text.
  s->Status = status;
  Normalize(*s);
  std::vector<FieldError> errs = skill::Validate(*s);
  checkExecutorTool(ctx, *s, errs);
  if (!errs.empty()) return Fail(Invalid(std::move(errs)));
  s->UpdatedAt = now();
  if (Error err = repo_->Update(ctx, *s)) return Fail(err);
  publish(event::kSkillUpdated, *s);
  return std::move(*s);
}

Result<std::string> Service::freeCopyName(const Context& ctx, const std::string& base) {
  for (int n = 1; n <= kMaxCopies; ++n) {
    const std::string suffix = n == 1 ? "_copy" : "_copy" + std::to_string(n);
    std::string candidate = base;
    // The base is cut, never the suffix, so the number survives. A base of 64 bytes keeps 59
    // before "_copy" and 56 before "_copy100", the longest suffix, so the subtraction cannot go
    // below zero.
    if (candidate.size() + suffix.size() > kMaxNameBytes) {
      candidate.resize(kMaxNameBytes - suffix.size());
    }
    candidate += suffix;
    auto found = repo_->GetByName(ctx, candidate);
    if (!found) {
      // Only "not found" means free; any other error ends the search, or a failing store would
      // look like a free name. Nothing is reserved: another skill may take the name before the
      // copy is stored.
      if (errors::Is(found.error(), ErrNotFound)) return candidate;
      return Fail(found.error());
    }
  }
  return Fail(errors::WithCause(
      "skill: " + unicode::Quote(base) + " için boş bir kopya adı bulunamadı", ErrNoFreeCopyName));
}

Result<Skill> Service::Duplicate(const Context& ctx, const std::string& id,
                                 const std::string& caller) {
  auto stored = repo_->Get(ctx, id);
  if (!stored) return Fail(stored.error());
  Skill copy = stored->Clone();
  copy.Status = std::string(kDraft);
  copy.Embedding.clear();
  Normalize(copy);
  // Taken before id, name and times are chosen, so it depends on the content of the source alone.
  const std::string body = asked(copy);
  // Looked for even when this copy was answered unknown before and keeps the name it was given
  // then: a new copy needs it when that name went to another skill meanwhile.
  auto free_name = freeCopyName(ctx, stored->Name);
  auto made = unknown_creates_.Create<Skill>(
      caller, storage::CreateFingerprint("skill.duplicate " + id, body),
      {.make =
           [&](const chosen* again) {
             Skill s = copy.Clone();
             // `again` holds what an earlier try was given; reusing it all lets the repeat land on
             // the same record instead of making a second copy.
             s.ID = again ? again->id : id::New("skill");
             s.Name = again ? again->name : free_name.value_or("");
             s.CreatedAt = s.UpdatedAt = again ? again->at : now();
             // Without a name it is not stored (see insert): nothing to embed.
             if (s.Name.empty()) return s;
             if (auto vec = embedSkillOpt(ctx, s, false)) s.Embedding = std::move(*vec);
             return s;
           },
       .chosen = [](const Skill& s) { return chosen{s.ID, s.Name, s.CreatedAt}; },
       .insert = [&](const Skill& s) -> Error {
         // A failed name lookup is reported only if the copy needed it; a repeat brings its
         // earlier name and goes on.
         if (!free_name && s.Name.empty()) return free_name.error();
         // A draft needs no tool check, so a skill whose tool is gone can still be copied.
         if (std::vector<FieldError> errs = skill::Validate(s); !errs.empty()) {
           return Invalid(std::move(errs));
         }
         return repo_->Create(ctx, s);
       },
       // The store answers a taken id and a taken name alike: what the id holds tells them apart.
       .taken = ErrDuplicateName,
       .stored = [&](const Skill& s) -> Result<std::optional<Skill>> {
         auto got = repo_->Get(ctx, s.ID);
         if (!got && !errors::Is(got.error(), ErrNotFound)) return Fail(got.error());
         // The id counts as this copy only if both name and content match. A read failure is
         // passed on above instead of being taken for absence.
         if (!got || got->Name != s.Name || asked(*got) != body) return std::nullopt;
         return std::move(*got);
       }});
  if (!made) return Fail(made.error());
  publish(event::kSkillCreated, *made);
  return made;
}

Error Service::Delete(const Context& ctx, const std::string& id) {
  // Read first because the event needs the name, which is gone after the delete. An unknown id
  // ends here, without an event.
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored.error();
  if (Error err = repo_->Delete(ctx, id)) return err;
  publish(event::kSkillDeleted, *stored);
  return {};
}

Result<Skill> Service::Get(const Context& ctx, const std::string& id) {
  return repo_->Get(ctx, id);
}

Result<std::vector<Skill>> Service::List(const Context& ctx, const ListFilter& filter, int limit,
                                         int offset) {
  return repo_->List(ctx, filter, limit, offset);
}

Result<std::vector<FieldError>> Service::Validate(const Context& ctx, const std::string& id,
                                                  const Skill& in) {
  Skill s = in.Clone();
  Normalize(s);
  std::vector<FieldError> errs = skill::Validate(s);
  checkExecutorTool(ctx, s, errs);
  // Broken rules and a clash are the normal result, and an empty list means none were found; only
  // a failing store makes the call itself fail. A missing name can clash with nothing, so it is
  // not looked up.
  if (!s.Name.empty()) {
    auto other = repo_->GetByName(ctx, s.Name);
    if (other) {
      // Stored ids are never empty, so an empty id clashes with any skill of that name.
      if (other->ID != id) errs.push_back({"name", "bu ada sahip bir skill zaten var"});
    } else if (!errors::Is(other.error(), ErrNotFound)) {
      return Fail(other.error());
    }
  }
  return errs;
}

}  // namespace kuvo::skill
