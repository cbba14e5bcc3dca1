#include "internal/knowledge/service.hpp"

#include <chrono>
#include <iterator>
#include <set>
#include <system_error>
#include <thread>

#include "internal/knowledge/chunk.hpp"
#include "internal/knowledge/parse.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::knowledge {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDefaultMaxBytes = 5 * 1024 * 1024;
constexpr int kDefaultMaxChunks = 4000;
constexpr auto kDefaultEmbedTimeout = 30s;
constexpr int kProgressEvery = 10;
constexpr int kMaxConsecutiveFailures = 3;
// How long the writes of an upload that was not told saved are watched for after it was told: a
// write held on its way lands moments after its caller gave up on it, well within a minute.
constexpr auto kLandingWindow = std::chrono::minutes(1);

timefmt::Time now() {
  return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

bool blank(std::string_view s) { return unicode::TrimSpace(s).empty(); }

Error tooLarge(std::int64_t max) {
  return errors::WithCause(ErrTooLarge.Message() + ": en fazla " + std::to_string(max) + " bayt",
                           ErrTooLarge);
}

// The last element of a file name, where "/" and "\" both separate and a drive prefix is
// dropped; empty when nothing usable is left.
std::string lastElement(std::string_view name) {
  std::string trimmed = unicode::TrimSpace(name);
  std::string_view s = trimmed;
  if (s.size() >= 2 && s[1] == ':' &&
      ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) {
    s.remove_prefix(2);
  }
  while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
  const std::size_t sep = s.find_last_of("/\\");
  if (sep != std::string_view::npos) s.remove_prefix(sep + 1);
  if (s == ".") return "";
  return std::string(s);
}

std::string defaultTitle(std::string_view filename, std::string_view text) {
  const std::string base = lastElement(filename);
  if (!base.empty()) {
    const std::size_t dot = base.rfind('.');
    std::string stem = unicode::TrimSpace(std::string_view(base).substr(0, dot));
    if (!stem.empty()) return unicode::TruncateRunes(stem, 200);
  }
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line = unicode::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    std::string_view rest = line;
    while (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
    std::string title = unicode::TruncateRunes(unicode::TrimSpace(rest), 60);
    if (!title.empty()) return title;
    break;
  }
  return "Başlıksız belge";
}

std::vector<FieldError> validateIngest(const IngestRequest& req,
                                       std::vector<std::string>* tags) {
  std::vector<FieldError> errs;
  if (blank(req.UserID)) errs.push_back({"userId", "kullanıcı gerekli"});
  if (unicode::RuneCount(unicode::TrimSpace(req.Title)) > 200) {
    errs.push_back({"title", "başlık en fazla 200 karakter olabilir"});
  }
  if (unicode::RuneCount(req.Source) > 500) {
    errs.push_back({"source", "kaynak en fazla 500 karakter olabilir"});
  }
  if (unicode::RuneCount(req.ProjectID) > 100) {
    errs.push_back({"projectId", "projectId en fazla 100 karakter olabilir"});
  }
  NormalizedTags nt = normalizeTags(req.Tags);
  errs.insert(errs.end(), nt.Errors.begin(), nt.Errors.end());
  *tags = std::move(nt.Tags);
  return errs;
}

// What the embedder reads for a chunk: its document's title leads, so short chunks keep their
// topic.
std::string embedText(const Chunk& c) {
  std::string title = unicode::TrimSpace(unicode::TruncateRunes(c.Title, 80));
  if (title.empty()) return c.Text;
  return title + "\n\n" + c.Text;
}

}  // namespace

std::uint64_t turnstile::Draw() {
  std::lock_guard lock(mu_);
  line_.push_back(next_);
  return next_++;
}

bool turnstile::Enter(const Context& ctx, std::uint64_t me) {
  auto stop = ctx.AfterFunc([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool entered = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ctx.Done() || (!busy_ && line_.front() == me); });
    entered = !ctx.Done();
    if (entered) {
      line_.pop_front();
      busy_ = true;
    } else {
      std::erase(line_, me);
      cv_.notify_all();
    }
  }
  stop();
  return entered;
}

void turnstile::Withdraw(std::uint64_t ticket) {
  std::lock_guard lock(mu_);
  std::erase(line_, ticket);
  cv_.notify_all();
}

void turnstile::Leave() {
  std::lock_guard lock(mu_);
  busy_ = false;
  cv_.notify_all();
}

Service::Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus, Options opts)
    : repo_(std::move(repo)), bus_(std::move(bus)), opt_(std::move(opts)) {
  opt_.Chunk = effectiveChunkOptions(opt_.Chunk);
  if (opt_.MaxBytes <= 0) opt_.MaxBytes = kDefaultMaxBytes;
  if (opt_.MaxChunks <= 0) opt_.MaxChunks = kDefaultMaxChunks;
  if (opt_.EmbedTimeout <= std::chrono::nanoseconds::zero()) opt_.EmbedTimeout = kDefaultEmbedTimeout;
  log_ = opt_.Logger ? opt_.Logger : log::Default();
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
}

std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus, Options opts) {
  return std::make_shared<Service>(std::move(repo), std::move(bus), std::move(opts));
}

void Service::SetEmbedder(std::shared_ptr<llm::Embedder> embedder, std::string model) {
  std::unique_lock lock(emb_mu_);
  embedder_ = std::move(embedder);
  embed_model_ = std::move(model);
}

Service::embedderSnapshot Service::snapshot() const {
  std::shared_lock lock(emb_mu_);
  return {embedder_, embed_model_};
}

void Service::publish(const Context& ctx, event::Event ev) {
  if (bus_) bus_->Publish(ctx, std::move(ev));
}

Result<Document> Service::Ingest(const Context& ctx, const IngestRequest& req) {
  std::vector<std::string> tags;
  if (auto errs = validateIngest(req, &tags); !errs.empty()) return Fail(Invalid(std::move(errs)));

  std::string text;
  if (!blank(req.Text)) {
    text = NormalizeText(req.Text);
    if (text.empty()) return Fail(ErrNoReadableText);
  } else {
    if (req.Content.empty()) {
      return Fail(Invalid({{"text", "metin ya da dosya içeriği gerekli"}}));
    }
    if (static_cast<std::int64_t>(req.Content.size()) > opt_.MaxBytes) {
      return Fail(tooLarge(opt_.MaxBytes));
    }
    auto parsed = Parse(req.Filename, req.ContentType, req.Content);
    if (!parsed) return Fail(parsed.error());
    text = std::move(*parsed);
  }
  if (static_cast<std::int64_t>(text.size()) > opt_.MaxBytes) return Fail(tooLarge(opt_.MaxBytes));

  const std::string title =
      blank(req.Title) ? defaultTitle(req.Filename, text) : unicode::TrimSpace(req.Title);
  const digest::SHA256Sum sum = digest::SHA256(text);
  const std::string hash = digest::Hex(sum.data(), sum.size());

  // The request's database work starts here: whatever settling its writes needs ends within
  // the store's time-out of it.
  const auto settle_by = storage::SettleBy(opt_.StoreTimeout);
  if (Error err = refuseDuplicate(ctx, req.UserID, hash)) return Fail(err);

  std::vector<std::string> pieces = Split(text, opt_.Chunk);
  if (pieces.empty()) return Fail(ErrNoReadableText);
  if (static_cast<int>(pieces.size()) > opt_.MaxChunks) {
    return Fail(errors::WithCause(ErrTooManyChunks.Message() + ": " +
                                      std::to_string(pieces.size()) + " parça (en fazla " +
                                      std::to_string(opt_.MaxChunks) + ")",
                                  ErrTooManyChunks));
  }

  const embedderSnapshot emb = snapshot();
  Document doc;
  doc.ID = id::New("doc");
  doc.UserID = req.UserID;
  doc.ProjectID = unicode::TrimSpace(req.ProjectID);
  doc.Title = title;
  doc.Source = unicode::TrimSpace(req.Source);
  doc.Filename = lastElement(req.Filename);
  doc.ContentType = unicode::TrimSpace(req.ContentType);
  doc.Tags = tags;
  doc.Hash = hash;
  doc.SizeBytes = static_cast<std::int64_t>(text.size());
  // "indexing" until the chunks are stored as well, also without an embedder: a crash between
  // the two writes then leaves a document that the next start's Resume finds and clears away.
  doc.Status = StatusIndexing;
  doc.ChunkCount = static_cast<int>(pieces.size());
  doc.EmbeddedCount = 0;
  doc.CreatedAt = doc.UpdatedAt = now();

  // Held until the chunks are stored, so that a delete of the document, listed meanwhile as
  // "indexing", waits for them and takes them with it rather than leave them after it.
  auto adding = uploads_.Adding(ctx, doc.ID);
  if (!adding) return Fail(adding.error());
  if (Error err = repo_->CreateDocument(ctx, doc)) {
    if (Error answer = settleCreate(ctx, doc, err, settle_by)) return Fail(answer);
  }

  std::vector<Chunk> chunks;
  chunks.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    Chunk c;
    c.ID = id::New("chk");
    c.DocumentID = doc.ID;
    c.UserID = doc.UserID;
    c.ProjectID = doc.ProjectID;
    c.Index = static_cast<int>(i);
    c.Text = std::move(pieces[i]);
    c.Title = doc.Title;
    c.Source = doc.Source;
    c.Tags = doc.Tags;
    c.CreatedAt = doc.CreatedAt;
    chunks.push_back(std::move(c));
  }
  if (Error err = repo_->AddChunks(ctx, chunks)) {
    if (Error answer = settleChunks(ctx, doc, chunks.size(), err, settle_by)) {
      return Fail(answer);
    }
  }

  bool gone = false;
  if (!emb.embedder) {
    // Whole now, and searched by keywords until re-indexed.
    doc.Status = StatusReady;
    Error err = repo_->UpdateDocument(WithoutCancel(ctx), doc);
    gone = errors::Is(err, ErrNotFound);
    if (err && !gone) {
      // Whole all the same: marked ready once the store answers again.
      log_->Warn("belge durumu güncellenemedi", {{"document", doc.ID}, {"err", err}});
      doc.Status = StatusIndexing;
      keepUnfinished({doc.ID, doc.ChunkCount, false, doc.UserID});
    }
  } else if (auto still = repo_->GetDocument(ctx, doc.ID); !still) {
    gone = errors::Is(still.error(), ErrNotFound);
  }
  if (gone) {
    // Deleted by a concurrent request between the two writes: take the chunks back out too.
    (void)repo_->DeleteChunks(WithoutCancel(ctx), doc.ID);
    return Fail(ErrNotFound);
  }

  publish(ctx, event::Event{.Type = event::kKnowledgeDocumentAdded,
                            .UserID = doc.UserID,
                            .Data = {{"id", doc.ID}, {"title", doc.Title},
                                     {"chunks", doc.ChunkCount}}});

  if (emb.embedder) {
    goJob({{doc.ID, doc.ChunkCount, false, doc.UserID}}, false);
  }
  return doc;
}

Error Service::refuseDuplicate(const Context& ctx, const std::string& user_id,
                               const std::string& hash) {
  auto found = repo_->GetDocumentByHash(ctx, user_id, hash);
  if (!found) return errors::Is(found.error(), ErrNotFound) ? Error() : found.error();
  if (!abandoned(found->ID)) return Duplicate(found->ID);
  // Its upload was answered with an error, so it is not kept.
  Error err = repo_->DeleteDocument(ctx, found->ID);
  if (err && !errors::Is(err, ErrNotFound)) return err;
  forgetAbandoned(found->ID);
  return {};
}

Error Service::settleCreate(const Context& ctx, const Document& doc, const Error& err,
                            Context::Clock::time_point until) {
  if (errors::Is(err, ErrDuplicateDocument)) {
    // Another request stored the same content meanwhile, or this insert, sent again after its
    // reply was lost, met itself.
    auto found = repo_->GetDocumentByHash(ctx, doc.UserID, doc.Hash);
    if (!found) return err;
    return found->ID == doc.ID ? Error() : Duplicate(found->ID);
  }
  // The insert may have landed and only its reply been lost.
  return settleWrite(ctx, doc, err, false, until, [&](const Context& rctx) -> Result<bool> {
    auto back = repo_->GetDocument(rctx, doc.ID);
    if (back) return true;
    if (errors::Is(back.error(), ErrNotFound)) return false;
    return Fail(back.error());
  });
}

Error Service::settleChunks(const Context& ctx, const Document& doc, std::size_t n,
                            const Error& err, Context::Clock::time_point until) {
  const Error failed = errors::Wrap(err, "knowledge: parçalar kaydedilemedi");
  return settleWrite(ctx, doc, failed, true, until, [&](const Context& rctx) -> Result<bool> {
    // No one else stores chunks of the document, so the last by index is there only when all
    // are.
    auto last = repo_->ChunksOfDocument(rctx, doc.ID, 1, static_cast<int>(n) - 1);
    if (!last) return Fail(last.error());
    return !last->empty();
  });
}

Error Service::settleWrite(const Context& ctx, const Document& doc, const Error& err,
                           bool document_stored, Context::Clock::time_point until,
                           const std::function<Result<bool>(const Context&)>& landed) {
  const Error settled = storage::Settle(ctx, until, err, landed);
  if (!settled) return {};
  if (storage::MayLand(err)) {
    // The write may land after anything is taken out now: whatever of the upload is stored is
    // taken out in the background, as it lands, and until then the upload is neither kept nor
    // gone.
    takeOutLater(doc, Context::Clock::now() + kLandingWindow);
    return settled;
  }
  // Not kept, or not known: whatever landed is taken out, so that the upload is not kept
  // either way.
  if (cleanupFailedIngest(doc.ID, until)) return err;
  // Whatever landed stays behind until the store answers again, the same text comes again or
  // the next start clears it: until then the upload is neither kept nor gone.
  takeOutLater(doc, Context::Clock::now());
  if (errors::Is(settled, storage::ErrOutcomeUnknown)) return settled;
  if (document_stored) {
    return errors::WithCause(err.Message() + " (yarım kalan belge silinemedi)",
                             storage::ErrOutcomeUnknown);
  }
  return err;
}

bool Service::cleanupFailedIngest(const std::string& id, Context::Clock::time_point until) {
  auto [ctx, cancel] = WithDeadline(Context::Background(), until);
  Error err = repo_->DeleteDocument(ctx, id);
  cancel();
  if (err && !errors::Is(err, ErrNotFound)) {
    log_->Warn("yarım kalan belge temizlenemedi", {{"document", id}, {"err", err}});
    return false;
  }
  return true;
}

void Service::takeOutLater(const Document& doc, Context::Clock::time_point lands_by) {
  {
    std::lock_guard lock(mu_);
    abandoned_.insert(doc.ID);
  }
  keepUnsettled({.what = unsettledUpload::Do::kTakeOut,
                 .id = doc.ID,
                 .user = doc.UserID,
                 .chunks = doc.ChunkCount,
                 .landsBy = lands_by});
}

bool Service::abandoned(const std::string& id) {
  std::lock_guard lock(mu_);
  return abandoned_.contains(id);
}

void Service::forgetAbandoned(const std::string& id) {
  std::lock_guard lock(mu_);
  abandoned_.erase(id);
}

Result<Document> Service::Get(const Context& ctx, const std::string& user_id,
                              const std::string& id) {
  auto doc = repo_->GetDocument(ctx, id);
  if (!doc) return doc;
  if (doc->UserID != user_id) return Fail(ErrNotFound);
  return doc;
}

Result<std::vector<Document>> Service::List(const Context& ctx, DocumentFilter f, int limit,
                                            int offset) {
  f.Tag = unicode::ToLower(unicode::TrimSpace(f.Tag));
  return repo_->ListDocuments(ctx, f, limit, offset);
}

Result<std::vector<Chunk>> Service::Chunks(const Context& ctx, const std::string& user_id,
                                           const std::string& document_id, int limit,
                                           int offset) {
  if (auto doc = Get(ctx, user_id, document_id); !doc) return Fail(doc.error());
  return repo_->ChunksOfDocument(ctx, document_id, limit, offset);
}

Error Service::Delete(const Context& ctx, const std::string& user_id, const std::string& id) {
  if (auto doc = Get(ctx, user_id, id); !doc) {
    if (!errors::Is(doc.error(), ErrNotFound)) return doc.error();
    // A retry of a delete that was cut short finishes it: the client asked for the document to
    // go, was told it had not, and now it has.
    if (Error err = deleteLeftChunks(ctx, user_id, id)) return err;
  } else {
    // An upload still storing the document's chunks stores them before they go.
    auto deleting = uploads_.Deleting(ctx, id);
    if (!deleting) return deleting.error();
    if (Error err = repo_->DeleteDocument(ctx, id)) {
      if (errors::Is(err, ErrNotFound) || !deleteLanded(ctx, id)) return err;
    }
  }
  forgetAbandoned(id);
  publish(ctx, event::Event{.Type = event::kKnowledgeDocumentDeleted,
                            .UserID = user_id,
                            .Data = {{"id", id}}});
  return {};
}

bool Service::deleteLanded(const Context& ctx, const std::string& id) {
  // The reply may have been lost after the delete was carried out.
  auto back = repo_->GetDocument(ctx, id);
  if (back || !errors::Is(back.error(), ErrNotFound)) return false;
  // Gone: its chunks too, whichever order the store took them in.
  return !repo_->DeleteChunks(ctx, id);
}

Error Service::deleteLeftChunks(const Context& ctx, const std::string& user_id,
                                const std::string& id) {
  auto left = repo_->ChunksOfDocument(ctx, id, 1, 0);
  if (!left) return left.error();
  if (left->empty() || left->front().UserID != user_id) return ErrNotFound;
  return repo_->DeleteChunks(ctx, id);
}

bool Service::HasDocuments(const Context& ctx, const std::string& user_id) {
  auto n = repo_->CountDocuments(ctx, DocumentFilter{.UserID = user_id});
  return n && *n > 0;
}

Result<ReindexReport> Service::Reindex(const Context& ctx, const std::string& user_id,
                                       bool force) {
  if (!snapshot().embedder) return Fail(ErrEmbedderMissing);
  auto docs = repo_->ListDocuments(ctx, DocumentFilter{.UserID = user_id}, 0, 0);
  if (!docs) return Fail(docs.error());
  std::vector<jobDoc> queued;
  queued.reserve(docs->size());
  for (const Document& d : *docs) queued.push_back({d.ID, d.ChunkCount, false, d.UserID});
  ReindexReport report{static_cast<int>(queued.size()), force};
  if (!queued.empty() && !goJob(std::move(queued), force)) {
    // Never tell a caller that work was queued when no job will do it.
    return Fail(ErrShuttingDown);
  }
  return report;
}

Result<int> Service::Resume(const Context& ctx) {
  // Chunks whose document is gone go before they can meet a search: an earlier version's delete
  // cut between its writes, or an upload whose document a delete took meanwhile, left them.
  if (auto removed = repo_->RemoveOrphanChunks(ctx); !removed) {
    log_->Warn("silinmiş belgelerden kalan parçalar silinemedi", {{"err", removed.error()}});
  } else if (*removed > 0) {
    log_->Info("silinmiş belgelerden kalan parçalar silindi", {{"chunks", *removed}});
  }
  auto docs = repo_->PendingDocuments(ctx);
  if (!docs) return Fail(docs.error());
  if (snapshot().embedder) {
    // Ready but partial, as an embedding outage left them: their missing chunks are embedded too,
    // after the unfinished ones.
    auto partial = repo_->PartialDocuments(ctx);
    if (!partial) return Fail(partial.error());
    docs->insert(docs->end(), std::make_move_iterator(partial->begin()),
                 std::make_move_iterator(partial->end()));
  }
  // Ready without a chunk, as a delete that took the chunks first left them when cut short:
  // queued like the unfinished ones, which drops them.
  auto chunkless = repo_->ChunklessDocuments(ctx);
  if (!chunkless) return Fail(chunkless.error());
  docs->insert(docs->end(), std::make_move_iterator(chunkless->begin()),
               std::make_move_iterator(chunkless->end()));
  std::vector<jobDoc> queued;
  std::set<std::string> seen;
  for (const Document& d : *docs) {
    // Listed before any request was served, so no ingest is still storing their chunks.
    if (seen.insert(d.ID).second) queued.push_back({d.ID, d.ChunkCount, true, d.UserID});
  }
  const int n = static_cast<int>(queued.size());
  if (n > 0) goJob(std::move(queued), false);
  return n;
}

Error Service::Close(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cancel_();
  const bool all_done = jobs_->Wait(ctx);
  return all_done ? Error() : ctx.Err();
}

bool Service::goJob(std::vector<jobDoc> docs, bool force) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  // Jobs take their turn in the order they were queued, whichever thread runs first.
  const std::uint64_t ticket = sem_.Draw();
  const bool started = goBackground([ticket, docs = std::move(docs), force](Service& self) {
    self.runEmbedJob(self.ctx_, ticket, docs, force);
  });
  // A turn nobody will take would keep every later job waiting.
  if (!started) sem_.Withdraw(ticket);
  return started;
}

bool Service::goBackground(std::move_only_function<void(Service&)> work) {
  // Counted before the thread exists, so that Close, which may begin the moment it does,
  // waits for it; a thread that cannot start is counted off at once.
  jobs_->Add();
  // The thread keeps the service alive while it works, and lets go before it reports back.
  std::move_only_function<void()> body = [self = shared_from_this(), jobs = jobs_,
                                          work = std::move(work)]() mutable {
    try {
      work(*self);
    } catch (const std::exception& e) {
      self->log_->Error("bilgi tabanı arka plan işi beklenmedik biçimde bitti",
                        {{"err", std::string(e.what())}});
    }
    self.reset();
    jobs->Done();
  };
  try {
    if (opt_.StartThread) {
      opt_.StartThread(std::move(body));
    } else {
      std::thread(std::move(body)).detach();
    }
  } catch (const std::system_error& e) {
    jobs_->Done();
    log_->Error("bilgi tabanı arka plan işi başlatılamadı", {{"err", std::string(e.what())}});
    return false;
  }
  return true;
}

void Service::runEmbedJob(const Context& ctx, std::uint64_t ticket,
                          const std::vector<jobDoc>& docs, bool force) {
  if (!sem_.Enter(ctx, ticket)) return;
  struct leave {
    turnstile& t;
    ~leave() { t.Leave(); }
  } guard{sem_};
  bool made = false;
  for (const jobDoc& d : docs) {
    if (ctx.Done()) return;
    made |= embedDocument(ctx, d, force);
  }
  // The embedder answers again, so documents an earlier job left partial get their missing
  // chunks now. Not after a job that made no vector: while an outage lasts, every job would
  // pay for the same failing calls again.
  if (!made) return;
  for (const jobDoc& d : partialBesides(docs)) {
    if (ctx.Done()) return;
    embedDocument(ctx, d, false);
  }
}

void Service::notePartial(const jobDoc& d, bool partial) {
  std::lock_guard lock(mu_);
  if (partial) {
    partial_[d.id] = {d.id, d.chunks, false, d.user};
  } else {
    partial_.erase(d.id);
  }
}

std::vector<Service::jobDoc> Service::partialBesides(const std::vector<jobDoc>& skip) {
  std::set<std::string> done;
  for (const jobDoc& d : skip) done.insert(d.id);
  std::lock_guard lock(mu_);
  std::vector<jobDoc> out;
  for (const auto& [id, d] : partial_) {
    if (!done.contains(id)) out.push_back(d);
  }
  return out;
}

void Service::dropIncomplete(const Context& ctx, const jobDoc& d, std::size_t stored) {
  // Documents keep no text to split again, so the document goes and its text can be uploaded
  // anew; marking it ready would keep a document that finds nothing and refuses that upload.
  Error err = repo_->DeleteDocument(ctx, d.id);
  if (!err) {
    log_->Warn("parçaları eksik kalmış belge silindi; metni yeniden yüklenebilir",
               {{"document", d.id}, {"chunks", stored}, {"total", d.chunks}});
  } else if (!errors::Is(err, ErrNotFound) && !ctx.Done()) {
    // Left "indexing", and tried again once the store answers.
    log_->Warn("yarım kalan belge temizlenemedi", {{"document", d.id}, {"err", err}});
    keepUnfinished(d);
  }
}

bool Service::embedDocument(const Context& ctx, const jobDoc& d, bool force) {
  const std::string& id = d.id;
  const embedderSnapshot emb = snapshot();
  auto chunks = repo_->ChunksOfDocument(ctx, id, 0, 0);
  if (!chunks) {
    if (ctx.Done()) return false;
    log_->Warn("belge parçaları okunamadı", {{"document", id}, {"err", chunks.error()}});
    keepUnfinished(d);
    return false;
  }

  if (chunks->empty() || static_cast<int>(chunks->size()) < d.chunks) {
    // Either the document is gone, or its chunks are not all stored: an ingest still storing
    // them queues its own job afterwards, while one an earlier run left so never finishes.
    if (d.leftover) dropIncomplete(ctx, d, chunks->size());
    notePartial(d, false);
    return false;
  }

  if (!emb.embedder) {
    // Resumed by a server without an embedding model: settle for the vectors already there.
    int have = 0;
    for (const Chunk& c : *chunks) have += c.HasEmbedding("") ? 1 : 0;
    finishDoc(ctx, d, have);
    return false;
  }

  const jobDoc noted{id, static_cast<int>(chunks->size()), false, d.user};
  int embedded = 0;
  std::vector<const Chunk*> todo;
  for (const Chunk& c : *chunks) {
    if (!force && c.HasEmbedding(emb.model)) {
      ++embedded;
    } else {
      todo.push_back(&c);
    }
  }
  if (todo.empty()) {
    finishDoc(ctx, d, embedded);
    notePartial(noted, false);
    return false;
  }
  if (embedded == 0 || force) {
    if (Error err = setProgress(ctx, id, 0, StatusIndexing); errors::Is(err, ErrNotFound)) {
      notePartial(noted, false);
      return false;
    }
  }

  bool made = false;
  int failures = 0;
  for (std::size_t n = 1; n <= todo.size(); ++n) {
    if (ctx.Done()) return made;
    const Chunk& c = *todo[n - 1];
    auto [callCtx, cancel] = WithTimeout(ctx, opt_.EmbedTimeout);
    auto vec = emb.embedder->Embed(callCtx, embedText(c));
    cancel();
    if (!vec) {
      if (ctx.Done()) return made;
      log_->Warn("parça embedding'i üretilemedi",
                 {{"document", id}, {"chunk", c.Index}, {"err", vec.error()}});
      if (++failures >= kMaxConsecutiveFailures) {
        log_->Warn(
            "art arda embedding hatası: belge kısmi bırakıldı (POST /api/knowledge/reindex ile "
            "tamamlanır)",
            {{"document", id}, {"embedded", embedded}, {"total", chunks->size()}});
        break;
      }
      continue;
    }
    if (Error err = repo_->SetChunkEmbedding(ctx, c.ID, *vec, emb.model)) {
      if (errors::Is(err, ErrNotFound)) {
        notePartial(noted, false);
        return made;
      }
      if (ctx.Done()) return made;
      log_->Warn("embedding kaydedilemedi", {{"document", id}, {"chunk", c.Index}, {"err", err}});
    } else {
      ++embedded;
      made = true;
      if (n % kProgressEvery == 0 &&
          errors::Is(setProgress(ctx, id, embedded, StatusIndexing), ErrNotFound)) {
        notePartial(noted, false);
        return made;
      }
    }
    failures = 0;
  }
  if (ctx.Done()) return made;
  finishDoc(ctx, d, embedded);
  notePartial(noted, embedded < noted.chunks);
  return made;
}

Error Service::setProgress(const Context& ctx, const std::string& id, int embedded,
                           const Status& status) {
  auto doc = repo_->GetDocument(ctx, id);
  if (!doc) return doc.error();
  doc->EmbeddedCount = embedded;
  doc->Status = status;
  doc->UpdatedAt = now();
  return repo_->UpdateDocument(ctx, *doc);
}

void Service::finishDoc(const Context& ctx, const jobDoc& d, int embedded) {
  Error err = setProgress(ctx, d.id, embedded, StatusReady);
  if (err && !errors::Is(err, ErrNotFound) && !ctx.Done()) {
    log_->Warn("belge durumu güncellenemedi", {{"document", d.id}, {"err", err}});
    keepUnfinished(d);
  }
}

void Service::keepUnfinished(const jobDoc& d) {
  keepUnsettled({.what = unsettledUpload::Do::kFinish,
                 .id = d.id,
                 .user = d.user,
                 .chunks = d.chunks,
                 .leftover = d.leftover,
                 .pause = d.pause});
}

void Service::keepUnsettled(unsettledUpload u) {
  std::vector<unsettledUpload> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (unsettled_.Add(std::move(u), &dropped) &&
        !goBackground([](Service& self) { self.settleUnsettled(self.ctx_); })) {
      // The uploads stay listed; the next one kept asks for a thread again.
      unsettled_.Unworked();
    }
  }
  letGo(dropped);
}

void Service::letGo(const std::vector<unsettledUpload>& dropped) {
  for (const unsettledUpload& d : dropped) {
    // The next start's repair settles it; a resend of its text meets it as any other upload's.
    if (d.what == unsettledUpload::Do::kTakeOut) forgetAbandoned(d.id);
    log_->Warn("yarım kalan belge sonraki başlangıca bırakıldı",
               {{"document", d.id}, {"user", d.user}});
  }
}

void Service::settleUnsettled(const Context& ctx) {
  while (auto u = unsettled_.Next(ctx)) {
    if (settleOne(ctx, *u)) continue;
    std::vector<unsettledUpload> dropped;
    unsettled_.Again(std::move(*u), &dropped);
    letGo(dropped);
  }
}

bool Service::settleOne(const Context& ctx, const unsettledUpload& u) {
  if (u.what == unsettledUpload::Do::kTakeOut) {
    // A delete cut short, or a write that landed late, may have left chunks without their
    // document: they go too.
    Error err = repo_->DeleteDocument(ctx, u.id);
    if (errors::Is(err, ErrNotFound)) err = repo_->DeleteChunks(ctx, u.id);
    if (err) return ctx.Done();
    // Looked at again while a write of it may still land.
    if (Context::Clock::now() < u.landsBy) return false;
    forgetAbandoned(u.id);
    return true;
  }
  // While the store does not answer this fails at once, and the pauses grow; once it answers,
  // a job finishes the document as it would have, and keeps it again if it cannot.
  auto doc = repo_->GetDocument(ctx, u.id);
  if (!doc) return errors::Is(doc.error(), ErrNotFound) || ctx.Done();
  if (doc->Status == StatusReady) return true;
  goJob({{u.id, u.chunks, u.leftover, u.user, u.pause}}, false);
  return true;
}

}  // namespace kuvo::knowledge
