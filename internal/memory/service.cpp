#include "internal/memory/service.hpp"

#include <algorithm>
#include <exception>

#include "internal/storage/readback.hpp"
#include "pkg/id/id.hpp"
#include "pkg/limits/limits.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::memory {
namespace {

using OJ = nlohmann::ordered_json;

constexpr auto kDefaultEmbedTimeout = std::chrono::seconds(15);
constexpr int kDefaultMaxPerUser = limits::kMemoriesPerAccount;

const char* const kKindMessage = "kind long_term, semantic veya episodic olmalı";
const char* const kImportanceMessage = "importance 0..1 aralığında olmalı";

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Also false for NaN, which no comparison lets through otherwise.
bool within01(double v) { return v >= 0 && v <= 1; }

// Whether the stored memory is the edit: what an edit sets, its time to the millisecond the
// database keeps.
bool sameEdit(const Memory& stored, const Memory& edit) {
  using std::chrono::floor;
  using std::chrono::milliseconds;
  return stored.Content == edit.Content && stored.Hash == edit.Hash && stored.Kind == edit.Kind &&
         stored.Tags == edit.Tags && stored.Importance == edit.Importance &&
         stored.Origin == edit.Origin &&
         floor<milliseconds>(stored.UpdatedAt) == floor<milliseconds>(edit.UpdatedAt);
}

// The cause a request gives up with when it ran out of time for the database before ctx ended.
// Why a step under ctx could not run: ctx's end, or when only the steps' own shorter deadline
// passed, that the store had no time left. A deadline of ctx that has passed counts as its end
// even before the timer that ends ctx got to it: a step whose context was made after it is
// ended at once.
Error outOfTime(const Context& ctx) {
  if (ctx.Done()) return ctx.Err();
  if (auto by = ctx.Deadline(); by && *by <= Context::Clock::now()) return ErrDeadlineExceeded;
  return storage::ErrNoTime;
}

Memory withoutVector(Memory m) {
  m.Embedding.clear();
  return m;
}

}  // namespace

void to_json(OJ& j, const ReindexReport& r) {
  j = OJ::object();
  j["total"] = r.Total;
  j["queued"] = r.Queued;
}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus, Options opt) {
  return std::shared_ptr<Service>(new Service(std::move(repo), std::move(bus), std::move(opt)));
}

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus, Options opt)
    : repo_(std::move(repo)), bus_(std::move(bus)), opt_(std::move(opt)) {
  if (opt_.EmbedTimeout <= timefmt::Duration::zero()) opt_.EmbedTimeout = kDefaultEmbedTimeout;
  if (opt_.MaxPerUser <= 0) opt_.MaxPerUser = kDefaultMaxPerUser;
  log_ = opt_.Logger ? opt_.Logger : log::Default();
  if (!opt_.Background) opt_.Background = BackgroundPool();
  std::tie(bg_, bg_cancel_) = WithCancel(Context::Background());
}

Service::~Service() { bg_cancel_(); }

void Service::SetEmbedder(std::shared_ptr<llm::Embedder> emb, std::string model) {
  std::unique_lock lock(mu_);
  emb_ = std::move(emb);
  model_ = std::move(model);
}

std::pair<std::shared_ptr<llm::Embedder>, std::string> Service::embedder() const {
  std::shared_lock lock(mu_);
  return {emb_, model_};
}

Result<Service::embedded> Service::embed(const Context& ctx, const std::string& text) const {
  auto [emb, model] = embedder();
  if (!emb) return Fail(ErrEmbedderMissing);
  auto [sub, cancel] = WithTimeout(ctx, opt_.EmbedTimeout);
  auto vec = emb->Embed(sub, text);
  cancel();
  if (!vec) return Fail(vec.error());
  return embedded{std::move(*vec), std::move(model)};
}

timefmt::Time Service::now() const {
  return opt_.Now ? opt_.Now->Now() : timefmt::System().Now();
}

void Service::publish(const event::Type& type, const std::string& user_id,
                      nlohmann::json data) const {
  if (!bus_) return;
  event::Event ev;
  ev.Type = type;
  ev.UserID = user_id;
  ev.Data = std::move(data);
  bus_->Publish(Context::Background(), std::move(ev));
}

bool Service::goBG(std::function<void(const Context&)> job) {
  {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    jobs_->Add();
  }
  postJob(std::move(job));
  return true;
}

void Service::postJob(std::function<void(const Context&)> job) {
  // A thread of a shared pool, not one started per job.
  opt_.Background->Post([self = shared_from_this(), job = std::move(job)]() mutable {
    auto jobs = self->jobs_;
    self->runGuarded(job);
    // Everything the job held is let go before Close learns it finished, so nothing of the
    // service outlives a completed Close on this thread.
    job = nullptr;
    self.reset();
    jobs->Done();
  });
}

void Service::runGuarded(const std::function<void(const Context&)>& job) const {
  try {
    job(bg_);
  } catch (const std::exception& e) {
    log_->Error("bellek arka plan işi çöktü", {{"panic", std::string(e.what())}});
  } catch (...) {
    log_->Error("bellek arka plan işi çöktü", {{"panic", std::string("bilinmeyen")}});
  }
}

Error Service::Close(const Context& ctx) {
  {
    std::unique_lock lock(mu_);
    closed_ = true;
  }
  bg_cancel_();
  const bool finished = jobs_->Wait(ctx);
  return finished ? Error() : ctx.Err();
}

Result<Written> Service::Add(const Context& ctx, const AddRequest& in) {
  AddRequest req = in;
  std::vector<FieldError> problems;
  if (unicode::TrimSpace(req.UserID).empty()) problems.push_back({"userId", "kullanıcı gerekli"});
  if (req.Kind.empty()) req.Kind = KindLongTerm;
  if (!ValidKind(req.Kind)) problems.push_back({"kind", kKindMessage});
  if (req.Origin.empty()) req.Origin = OriginUser;
  if (!ValidOrigin(req.Origin)) problems.push_back({"origin", "origin user veya auto olmalı"});
  auto [content, content_problem] = validateContent(req.Content);
  if (content_problem) problems.push_back(*content_problem);
  auto [tags, tags_problem] = cleanTags(req.Tags);
  if (tags_problem) problems.push_back(*tags_problem);
  if (!within01(req.Importance)) problems.push_back({"importance", kImportanceMessage});
  if (!problems.empty()) return Fail(Invalid(std::move(problems)));

  if (req.Importance == 0) req.Importance = req.Origin == OriginUser ? 0.8 : 0.6;
  req.Content = content;
  const std::string hash = HashOf(content);

  // Every database step from here, settling included, ends within the store's time-out of
  // here, the model's time aside.
  storage::Steps steps(ctx, opt_.StoreTimeout);
  if (!req.TargetID.empty()) {
    auto target = repo_->Get(steps.Ctx(), req.UserID, req.TargetID);
    if (target) return replace(steps, std::move(*target), req, tags, hash);
    if (!errors::Is(target.error(), ErrNotFound)) return Fail(target.error());
    log_->Warn("hedeflenen anı bulunamadı; yeni kayıt deneniyor",
               {{"id", req.TargetID}, {"user", req.UserID}});
  }

  auto same = repo_->GetByHash(steps.Ctx(), req.UserID, hash);
  if (same) return reaffirm(steps, std::move(*same), req);
  if (!errors::Is(same.error(), ErrNotFound)) return Fail(same.error());

  auto vec = steps.Outside([&](const Context& c) { return embed(c, content); });
  if (!vec && !errors::Is(vec.error(), ErrEmbedderMissing)) {
    if (ctx.Done()) return Fail(ctx.Err());
    log_->Warn("anı embedding'i üretilemedi; anahtar kelimeyle aranabilir olarak kaydediliyor",
               {{"err", vec.error()}});
  }

  // One writer of the user at a time from here to the insert, so that the count still holds
  // when the memory is stored; the vector was made before, without keeping the others waiting.
  if (!adding_.Enter(steps.Ctx(), req.UserID)) return Fail(outOfTime(ctx));
  struct leave {
    userGate& gate;
    const std::string& user;
    ~leave() { gate.Leave(user); }
  } left{adding_, req.UserID};

  // Nothing is evicted to make room: a full memory refuses new facts until the user deletes.
  auto count = repo_->Count(steps.Ctx(), req.UserID);
  if (!count) return Fail(count.error());
  if (*count >= opt_.MaxPerUser) return Fail(ErrLimitReached);

  Memory m;
  m.ID = id::New("mem");
  m.UserID = req.UserID;
  m.Kind = req.Kind;
  m.Origin = req.Origin;
  m.Content = content;
  m.Tags = tags;
  m.ConversationID = req.ConversationID;
  m.Importance = clamp01(req.Importance);
  m.CreatedAt = m.UpdatedAt = now();
  m.Hash = hash;
  if (vec) {
    m.Embedding = std::move(vec->vec);
    m.EmbedModel = std::move(vec->model);
  }
  if (Error gone = BeginChange(steps.Ctx())) return Fail(gone);
  if (Error err = repo_->Create(steps.Ctx(), m)) {
    if (errors::Is(err, ErrDuplicate)) {
      // Another write stored the same fact meanwhile: it wins, and this write reaffirms it.
      auto winner = repo_->GetByHash(steps.Ctx(), req.UserID, hash);
      if (!winner) return Fail(err);
      return reaffirm(steps, std::move(*winner), req);
    }
    // The memory's id is new: finding it finds this very write.
    if (Error answer = settle(steps, m, err, [](const Memory&) { return true; })) {
      return Fail(answer);
    }
  }
  publish(event::kMemoryAdded, m.UserID, {{"id", m.ID}, {"kind", m.Kind}, {"origin", m.Origin}});
  return Written{withoutVector(std::move(m)), OutcomeCreated};
}

Error Service::settle(const storage::Steps& steps, const Memory& m, const Error& err,
                      const std::function<bool(const Memory&)>& same) {
  // The write may have been carried out with only its acknowledgement lost, or still be on its
  // way: the store decides, read back by the memory's id.
  Error answer =
      storage::Settle(steps.Ctx(), steps.By(), err, [&](const Context& rctx) -> Result<bool> {
        auto back = repo_->Get(rctx, m.UserID, m.ID);
        if (back) return same(*back);
        if (errors::Is(back.error(), ErrNotFound)) return false;
        return Fail(back.error());
      });
  if (errors::Is(answer, storage::ErrOutcomeUnknown)) {
    log_->Warn("kayıt geri okunamadı, saklanıp saklanmadığı bilinmiyor",
               {{"id", m.ID}, {"err", answer}});
  }
  return answer;
}

Error Service::storeEdit(const storage::Steps& steps, const Memory& m) {
  if (Error gone = BeginChange(steps.Ctx())) return gone;
  Error err = repo_->Update(steps.Ctx(), m);
  // Only a store that did not answer leaves the edit's fate open; its other answers (the
  // memory is gone, the text is another memory's) are final.
  if (!err || !errors::Is(err, storage::ErrUnavailable)) return err;
  return settle(steps, m, err, [&](const Memory& back) { return sameEdit(back, m); });
}

bool Service::userGate::Enter(const Context& ctx, const std::string& user_id) {
  // The wake-up may still run on the thread that ends ctx after Enter returned.
  auto stop = ctx.AfterFunc([s = s_] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  bool entered = false;
  {
    std::unique_lock lock(s_->mu);
    user& u = s_->users[user_id];
    ++u.waiting;
    s_->cv.wait(lock, [&] { return !u.held || ctx.Done(); });
    entered = !ctx.Done();
    if (entered) {
      u.held = true;
    } else if (--u.waiting == 0) {
      s_->users.erase(user_id);
    }
  }
  stop();
  return entered;
}

void Service::userGate::Leave(const std::string& user_id) {
  std::lock_guard lock(s_->mu);
  auto it = s_->users.find(user_id);
  it->second.held = false;
  if (--it->second.waiting == 0) s_->users.erase(it);
  s_->cv.notify_all();
}

Result<Written> Service::replace(storage::Steps& steps, Memory stored, const AddRequest& req,
                                 const std::vector<std::string>& tags, const std::string& hash) {
  const bool changed = stored.Content != req.Content;
  stored.Content = req.Content;
  stored.Hash = hash;
  stored.Kind = req.Kind;
  if (!tags.empty()) stored.Tags = tags;

  // The vector is made again even for the same text, so a replacement also brings an old
  // vector up to the current model.
  auto vec = steps.Outside([&](const Context& c) { return embed(c, req.Content); });
  if (vec) {
    stored.Embedding = std::move(vec->vec);
    stored.EmbedModel = std::move(vec->model);
  } else {
    stored.Embedding.clear();
    stored.EmbedModel.clear();
    if (!steps.Ctx().Done() && !errors::Is(vec.error(), ErrEmbedderMissing)) {
      log_->Warn("güncellenen anının embedding'i üretilemedi", {{"err", vec.error()}});
    }
  }
  if (req.Origin == OriginUser) stored.Origin = OriginUser;
  if (!req.ConversationID.empty()) stored.ConversationID = req.ConversationID;
  stored.Importance = clamp01(std::max(stored.Importance, req.Importance));
  stored.UpdatedAt = now();

  if (Error err = storeEdit(steps, stored)) {
    if (!errors::Is(err, ErrDuplicate)) return Fail(err);
    // The new text is a fact the user already has under another memory: keep that one and
    // drop the replaced one, so the fact is stored once.
    auto other = repo_->GetByHash(steps.Ctx(), stored.UserID, hash);
    if (!other) {
      log_->Warn("güncelleme çakıştı, mevcut kayıt da bulunamadı",
                 {{"id", stored.ID}, {"user", stored.UserID}});
      return Fail(err);
    }
    if (Error del = repo_->Delete(WithoutCancel(steps.Ctx()), stored.UserID, stored.ID)) {
      log_->Warn("çakışan kopya anı silinemedi", {{"id", stored.ID}, {"err", del}});
    }
    return reaffirm(steps, std::move(*other), req);
  }
  if (!changed) return Written{withoutVector(std::move(stored)), OutcomeUnchanged};
  publish(event::kMemoryUpdated, stored.UserID,
          {{"id", stored.ID}, {"kind", stored.Kind}, {"origin", stored.Origin}});
  return Written{withoutVector(std::move(stored)), OutcomeUpdated};
}

Result<Written> Service::reaffirm(const storage::Steps& steps, Memory stored,
                                  const AddRequest& req) {
  stored.UpdatedAt = now();
  if (req.Importance > stored.Importance) stored.Importance = clamp01(req.Importance);
  Outcome outcome = OutcomeUnchanged;
  if (req.Origin == OriginUser && stored.Origin == OriginAuto) {
    stored.Origin = OriginUser;
    outcome = OutcomeUpdated;
  }
  if (Error err = storeEdit(steps, stored)) return Fail(err);
  if (outcome == OutcomeUpdated) {
    publish(event::kMemoryUpdated, stored.UserID,
            {{"id", stored.ID}, {"kind", stored.Kind}, {"origin", stored.Origin}});
  }
  return Written{withoutVector(std::move(stored)), outcome};
}

Result<Memory> Service::Update(const Context& ctx, const UpdateRequest& req) {
  // Every database step, settling included, ends within the store's time-out of here, the
  // model's time aside.
  storage::Steps steps(ctx, opt_.StoreTimeout);
  auto got = repo_->Get(steps.Ctx(), req.UserID, req.ID);
  if (!got) return Fail(got.error());
  Memory m = std::move(*got);

  std::vector<FieldError> problems;
  bool embed_again = false;
  if (req.Content) {
    auto [content, problem] = validateContent(*req.Content);
    if (problem) {
      problems.push_back(*problem);
    } else {
      const std::string hash = HashOf(content);
      // The same hash is the same fact in another spelling: the vector still fits it.
      if (hash != m.Hash) {
        m.Hash = hash;
        m.Embedding.clear();
        m.EmbedModel.clear();
        embed_again = true;
      }
      m.Content = std::move(content);
    }
  }
  if (req.Kind) {
    if (ValidKind(*req.Kind)) {
      m.Kind = *req.Kind;
    } else {
      problems.push_back({"kind", kKindMessage});
    }
  }
  if (req.Tags) {
    auto [tags, problem] = cleanTags(*req.Tags);
    if (problem) {
      problems.push_back(*problem);
    } else {
      m.Tags = std::move(tags);
    }
  }
  if (req.Importance) {
    if (within01(*req.Importance)) {
      m.Importance = *req.Importance;
    } else {
      problems.push_back({"importance", kImportanceMessage});
    }
  }
  if (!problems.empty()) return Fail(Invalid(std::move(problems)));

  // Embedded only once the edit is known to be valid, so a refused edit costs no model call.
  if (embed_again) {
    auto vec = steps.Outside([&](const Context& c) { return embed(c, m.Content); });
    if (vec) {
      m.Embedding = std::move(vec->vec);
      m.EmbedModel = std::move(vec->model);
    } else if (!errors::Is(vec.error(), ErrEmbedderMissing)) {
      if (ctx.Done()) return Fail(ctx.Err());
      log_->Warn("düzenlenen anının embedding'i üretilemedi", {{"err", vec.error()}});
    }
  }
  m.Origin = OriginUser;
  m.UpdatedAt = now();
  if (Error err = storeEdit(steps, m)) return Fail(err);
  publish(event::kMemoryUpdated, m.UserID, {{"id", m.ID}, {"kind", m.Kind}, {"origin", m.Origin}});
  return withoutVector(std::move(m));
}

Error Service::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  if (Error err = repo_->Delete(ctx, user_id, id)) return err;
  publish(event::kMemoryDeleted, user_id, {{"id", id}});
  return {};
}

Result<int> Service::DeleteAll(const Context& ctx, const std::string& user_id) {
  if (unicode::TrimSpace(user_id).empty()) {
    return Fail(Invalid({{"userId", "kullanıcı gerekli"}}));
  }
  auto n = repo_->DeleteAll(ctx, user_id);
  if (!n) return Fail(n.error());
  if (*n > 0) publish(event::kMemoryDeleted, user_id, {{"count", *n}});
  return *n;
}

Result<Memory> Service::Get(const Context& ctx, const std::string& user_id,
                            const std::string& id) {
  auto m = repo_->Get(ctx, user_id, id);
  if (!m) return Fail(m.error());
  return withoutVector(std::move(*m));
}

Result<std::vector<Memory>> Service::List(const Context& ctx, const Filter& f, int limit,
                                          int offset) {
  if (unicode::TrimSpace(f.UserID).empty()) {
    return Fail(Invalid({{"userId", "kullanıcı gerekli"}}));
  }
  if (!f.Kind.empty() && !ValidKind(f.Kind)) return Fail(Invalid({{"kind", kKindMessage}}));
  return repo_->List(ctx, f, limit, offset);
}

Result<int> Service::Count(const Context& ctx, const std::string& user_id) {
  return repo_->Count(ctx, user_id);
}

}  // namespace kuvo::memory
