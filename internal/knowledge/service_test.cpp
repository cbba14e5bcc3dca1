#include "internal/knowledge/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "internal/knowledge/memory_repo.hpp"
#include "internal/storage/readback.hpp"
#include "pkg/digest/digest.hpp"
#include "pkg/unicode/unicode.hpp"
#include "testing/eventually.hpp"

namespace kuvo::knowledge {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 20s;  // generous: the suite runs beside other builds

// An embedder whose calls can fail or hold by call number (from 1).
class fakeEmbedder : public llm::Embedder {
 public:
  Result<std::vector<float>> Embed(const Context& ctx, std::string_view text) override {
    int n = 0;
    {
      std::unique_lock lock(mu_);
      n = ++calls_;
      texts_.emplace_back(text);
      cv_.notify_all();
      if (hold_.contains(n)) {
        auto stop = std::function<bool()>();
        lock.unlock();
        stop = ctx.AfterFunc([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        cv_.wait(lock, [&] { return released_.contains(n) || ctx.Done(); });
        lock.unlock();
        stop();
        lock.lock();
        if (ctx.Done()) return Fail(ctx.Err());
      }
      if (fail_.contains(n)) return Fail(errors::New("embed: sahte hata"));
    }
    return std::vector<float>{1.0f, static_cast<float>(n)};
  }

  void FailCalls(std::set<int> calls) {
    std::lock_guard lock(mu_);
    fail_ = std::move(calls);
  }
  void Hold(int call) {
    std::lock_guard lock(mu_);
    hold_.insert(call);
  }
  void Release(int call) {
    std::lock_guard lock(mu_);
    released_.insert(call);
    cv_.notify_all();
  }
  bool WaitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return calls_ >= n; });
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  std::vector<std::string> texts_;
  std::set<int> fail_, hold_, released_;
};

// The in-memory store, recording every document write so tests can follow a job's progress.
class recordingRepo : public MemoryRepo {
 public:
  struct write {
    std::string id;
    Status status;
    int embedded;
  };

  Error UpdateDocument(const Context& ctx, const Document& d) override {
    Error err = MemoryRepo::UpdateDocument(ctx, d);
    std::lock_guard lock(mu_);
    if (!err) writes_.push_back({d.ID, d.Status, d.EmbeddedCount});
    cv_.notify_all();
    return err;
  }

  std::vector<write> Writes(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<write> out;
    for (const auto& w : writes_) {
      if (w.id == id) out.push_back(w);
    }
    return out;
  }

  // Waits until the document was written with status "ready" and, when embedded is not
  // negative, that count.
  bool WaitReady(const std::string& id, int embedded = -1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& w : writes_) {
        if (w.id == id && w.status == StatusReady && (embedded < 0 || w.embedded == embedded)) {
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<write> writes_;
};

class fakeBus : public event::Bus {
 public:
  void Close() override {}
  void Publish(const Context&, event::Event ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(ev));
  }
  std::function<void()> Subscribe(event::Type, event::Handler) override { return [] {}; }
  std::function<void()> SubscribeAll(event::Handler) override { return [] {}; }
  std::vector<event::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

// n paragraphs of about 600 characters: each becomes one chunk of its own.
std::string paragraphs(int n, std::string_view tag = "") {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += "\n\n";
    std::string p = "Paragraf " + std::to_string(i) + std::string(tag) + ".";
    while (p.size() < 600) p += " kelime";
    out += p;
  }
  return out;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cap = log::NewCaptureLogger();
    logs = cap.sink;
    svc = NewService(repo, bus, Options{.Logger = cap.logger});
  }
  void TearDown() override {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE(svc->Close(ctx));
    cancel();
  }

  void WithEmbedder() { svc->SetEmbedder(embedder, "emb-model"); }

  Document MustIngest(std::string text, std::string user = "u") {
    auto d = svc->Ingest(ctx, IngestRequest{.UserID = user, .Text = std::move(text)});
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().Message());
    return d ? *d : Document{};
  }

  Context ctx;
  std::shared_ptr<recordingRepo> repo = std::make_shared<recordingRepo>();
  std::shared_ptr<fakeBus> bus = std::make_shared<fakeBus>();
  std::shared_ptr<fakeEmbedder> embedder = std::make_shared<fakeEmbedder>();
  std::shared_ptr<log::CaptureSink> logs;
  std::shared_ptr<Service> svc;
};

TEST_F(ServiceTest, IngestRefusesBadRequests) {
  const std::string five_mib(5 * 1024 * 1024, 'a');
  struct tc {
    std::string name;
    IngestRequest req;
    std::vector<FieldError> fields;  // expected validation items
    Error sentinel;                  // or an expected sentinel
    std::string message;
  };
  const std::vector<tc> cases = {
      {"every field at once",
       {.UserID = " ",
        .ProjectID = std::string(101, 'p'),
        .Title = "  " + std::string(201, 't') + "  ",
        .Source = std::string(500, 's') + " ",
        .Tags = {std::string(41, 'x')},
        .Text = "metin"},
       {{"userId", "kullanıcı gerekli"},
        {"title", "başlık en fazla 200 karakter olabilir"},
        {"source", "kaynak en fazla 500 karakter olabilir"},
        {"projectId", "projectId en fazla 100 karakter olabilir"},
        {"tags", "etiket en fazla 40 karakter olabilir"}},
       {},
       ""},
      {"neither text nor content", {.UserID = "u", .Text = "  "},
       {{"text", "metin ya da dosya içeriği gerekli"}}, {}, ""},
      {"content one byte too large", {.UserID = "u", .Content = five_mib + "a"}, {}, ErrTooLarge,
       "knowledge: belge çok büyük: en fazla 5242880 bayt"},
      {"text that normalises to nothing", {.UserID = "u", .Text = "\x01\x02"}, {},
       ErrNoReadableText, "knowledge: belgede okunabilir metin yok"},
      {"refused upload passes the parser's error", {.UserID = "u", .Filename = "a.pdf", .Content = "x"},
       {}, ErrUnsupportedFormat,
       "knowledge: desteklenmeyen dosya biçimi: PDF henüz desteklenmiyor; metne çevirip yükleyin"},
      {"too many chunks", {.UserID = "u", .Content = five_mib}, {}, ErrTooManyChunks,
       "knowledge: belge çok fazla parçaya bölündü: 7512 parça (en fazla 4000)"},
  };
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = svc->Ingest(ctx, c.req);
    ASSERT_FALSE(got.has_value());
    if (!c.fields.empty()) {
      const ValidationError* v = errors::As<ValidationError>(got.error());
      ASSERT_NE(v, nullptr) << got.error().Message();
      EXPECT_EQ(v->Errors, c.fields);
    } else {
      EXPECT_TRUE(errors::Is(got.error(), c.sentinel)) << got.error().Message();
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
  EXPECT_EQ(*repo->CountDocuments(ctx, DocumentFilter{.UserID = "u"}), 0);
}

TEST_F(ServiceTest, IngestStoresDocumentAndChunksWithoutEmbedder) {
  // Exactly 5 MiB of two-byte letters stays under the chunk limit and is taken.
  std::string big;
  while (big.size() < 5 * 1024 * 1024) big += "ş";
  for (std::size_t i = 650; i < big.size(); i += 700) big[i] = ' ', big[i + 1] = ' ';
  auto large = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Filename = "büyük.txt", .Content = big});
  ASSERT_TRUE(large.has_value()) << large.error().Message();

  auto d = svc->Ingest(ctx, IngestRequest{.UserID = "u",
                                          .ProjectID = " proje ",
                                          .Source = " https://kaynak.test ",
                                          .Filename = " C:\\belgeler\\notlar.md ",
                                          .ContentType = " text/markdown ",
                                          .Tags = {"Bir", "bir", "İki"},
                                          .Text = "# Başlık\n\nİçerik burada.",
                                          .Content = "yok sayılır"});
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->Status, StatusReady);  // no embedder: searched by keywords until re-indexed
  EXPECT_EQ(d->EmbeddedCount, 0);
  EXPECT_EQ(d->ChunkCount, 1);
  EXPECT_EQ(d->Title, "notlar");
  EXPECT_EQ(d->Filename, "notlar.md");
  EXPECT_EQ(d->ProjectID, "proje");
  EXPECT_EQ(d->Source, "https://kaynak.test");
  EXPECT_EQ(d->ContentType, "text/markdown");
  EXPECT_EQ(d->Tags, (std::vector<std::string>{"bir", "iki"}));
  EXPECT_EQ(d->SizeBytes, static_cast<std::int64_t>(std::string("# Başlık\n\nİçerik burada.").size()));
  EXPECT_EQ(d->Hash.size(), 64u);
  EXPECT_EQ(d->CreatedAt, d->UpdatedAt);
  auto kept = repo->GetDocument(ctx, d->ID);
  EXPECT_EQ(kept->Status, StatusReady);
  EXPECT_EQ(kept->UpdatedAt, d->CreatedAt);

  auto chunks = svc->Chunks(ctx, "u", d->ID, 0, 0);
  ASSERT_TRUE(chunks.has_value());
  ASSERT_EQ(chunks->size(), 1u);
  const Chunk& c = (*chunks)[0];
  EXPECT_EQ(c.Text, "# Başlık\n\nİçerik burada.");
  EXPECT_EQ(c.Title, "notlar");
  EXPECT_EQ(c.ProjectID, "proje");
  EXPECT_EQ(c.Tags, d->Tags);
  EXPECT_EQ(c.CreatedAt, d->CreatedAt);

  auto events = bus->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Type, event::kKnowledgeDocumentAdded);
  EXPECT_EQ(events[1].UserID, "u");
  EXPECT_EQ(events[1].Data["chunks"], 1);
  EXPECT_EQ(events[1].Data["id"], d->ID);

  EXPECT_TRUE(errors::Is(svc->Reindex(ctx, "u", false).error(), ErrEmbedderMissing));
  EXPECT_EQ(embedder->Calls(), 0);
}

// A document tagged "IĞDIR" is found by the tag as Turkish users write it, in the document list
// and in search; its tag is stored as it always was.
TEST_F(ServiceTest, ATagIsFoundInEveryCaseOfItsTurkishWord) {
  auto igdir = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Tags = {"IĞDIR"},
                                              .Text = "Doğu Anadolu'da bir il."});
  ASSERT_TRUE(igdir) << igdir.error().Message();
  EXPECT_EQ(igdir->Tags, std::vector<std::string>{"iğdir"});
  auto istanbul = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Tags = {"İstanbul"},
                                                 .Text = "Boğazın iki yakası bir il."});
  ASSERT_TRUE(istanbul) << istanbul.error().Message();
  struct Case {
    std::string tag;
    std::string want;  // document id; empty: none
  };
  for (const Case& c : {Case{"ığdır", igdir->ID}, Case{"Iğdır", igdir->ID},
                        Case{" IĞDIR ", igdir->ID}, Case{"iğdir", igdir->ID},
                        Case{"İstanbul", istanbul->ID}, Case{"ISTANBUL", istanbul->ID},
                        Case{"ığdırlı", ""}}) {
    SCOPED_TRACE(c.tag);
    auto listed = svc->List(ctx, DocumentFilter{.UserID = "u", .Tag = c.tag}, 0, 0);
    ASSERT_TRUE(listed) << listed.error().Message();
    auto found = svc->Search(ctx, SearchRequest{.UserID = "u", .Query = "il",
                                                .Mode = ModeKeyword, .Tags = {c.tag}});
    ASSERT_TRUE(found) << found.error().Message();
    if (c.want.empty()) {
      EXPECT_TRUE(listed->empty());
      EXPECT_TRUE(found->empty());
      continue;
    }
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].ID, c.want);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].DocumentID, c.want);
  }
}

TEST_F(ServiceTest, DefaultTitles) {
  struct tc {
    std::string filename;
    std::string text;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"/ev/belgeler/Yıllık Rapor.txt", "metin 1", "Yıllık Rapor"},
      {".env", "\n  ## Kurulum Notları  \nikinci", "Kurulum Notları"},
      {"", std::string(100, 'x') + "\nalt", std::string(60, 'x')},
      {"", "###", "Başlıksız belge"},  // a heading mark alone gives no title
      {"C:\\notlar\\", "metin 2", "notlar"},
  };
  int n = 0;
  for (const tc& c : cases) {
    auto d = svc->Ingest(ctx, IngestRequest{.UserID = "u" + std::to_string(n++),
                                            .Filename = c.filename,
                                            .Content = c.text});
    ASSERT_TRUE(d.has_value()) << c.filename;
    EXPECT_EQ(d->Title, c.want) << c.filename;
  }
}

TEST_F(ServiceTest, SameTextTwiceIsADuplicateOfTheFirst) {
  Document first = MustIngest("Aynı içerik.");
  auto again = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = "  Aynı içerik.\r\n"});
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(errors::Is(again.error(), ErrDuplicateDocument));
  ASSERT_NE(errors::As<DuplicateError>(again.error()), nullptr);
  EXPECT_EQ(errors::As<DuplicateError>(again.error())->DocumentID, first.ID);
  EXPECT_EQ(again.error().Message(), "knowledge: aynı içerik zaten yüklü (belge " + first.ID + ")");

  MustIngest("Aynı içerik.", "baska");  // another user may hold the same text
}

TEST_F(ServiceTest, OwnershipAndDelete) {
  Document d = MustIngest("Gizli not.");
  EXPECT_TRUE(errors::Is(svc->Get(ctx, "baska", d.ID).error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(svc->Chunks(ctx, "baska", d.ID, 0, 0).error(), ErrNotFound));
  EXPECT_TRUE(errors::Is(svc->Delete(ctx, "baska", d.ID), ErrNotFound));
  EXPECT_TRUE(svc->HasDocuments(ctx, "u"));
  EXPECT_FALSE(svc->HasDocuments(ctx, "baska"));

  ASSERT_FALSE(svc->Delete(ctx, "u", d.ID));
  EXPECT_FALSE(svc->HasDocuments(ctx, "u"));
  EXPECT_TRUE(repo->SearchableChunks(ctx, ChunkFilter{.UserID = "u"})->empty());
  EXPECT_EQ(bus->Events().back().Type, event::kKnowledgeDocumentDeleted);
}

// What a delete cut after its document and before its chunks leaves is removed by its retry,
// and only for the owner of the chunks.
TEST_F(ServiceTest, ARetriedDeleteRemovesTheChunksItsDocumentLeft) {
  std::vector<Chunk> left;
  for (int i = 0; i < 2; ++i) {
    Chunk c;
    c.ID = "chk_kayip" + std::to_string(i);
    c.DocumentID = "doc_kayip";
    c.UserID = "u";
    c.Index = i;
    c.Text = "Silinmiş belgenin parçası.";
    left.push_back(c);
  }
  ASSERT_FALSE(repo->AddChunks(ctx, left));

  EXPECT_TRUE(errors::Is(svc->Delete(ctx, "baska", "doc_kayip"), ErrNotFound));
  EXPECT_EQ(repo->ChunksOfDocument(ctx, "doc_kayip", 0, 0)->size(), 2u);
  EXPECT_TRUE(bus->Events().empty());

  ASSERT_FALSE(svc->Delete(ctx, "u", "doc_kayip"));
  EXPECT_TRUE(repo->ChunksOfDocument(ctx, "doc_kayip", 0, 0)->empty());
  ASSERT_EQ(bus->Events().size(), 1u);
  EXPECT_EQ(bus->Events().back().Type, event::kKnowledgeDocumentDeleted);
  EXPECT_EQ(bus->Events().back().Data["id"], "doc_kayip");
  EXPECT_TRUE(errors::Is(svc->Delete(ctx, "u", "doc_kayip"), ErrNotFound)) << "nothing is left";
}

// Holds an upload between its document's insert and its chunks' until the test lets it go, and
// notes whether the chunks were stored after a delete of their document was told done.
class heldChunksRepo : public MemoryRepo {
 public:
  bool Holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return holding_; });
  }
  void Let() {
    std::lock_guard lock(mu_);
    let_ = true;
    cv_.notify_all();
  }
  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override {
    {
      std::unique_lock lock(mu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return let_; });
    }
    Error err = MemoryRepo::AddChunks(ctx, chunks);
    if (!err && delete_told) stored_after_delete = true;
    return err;
  }
  std::atomic<bool> delete_told{false};
  std::atomic<bool> stored_after_delete{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool let_ = false;
};

// A document deleted while its upload still stores its chunks (listed "indexing" meanwhile)
// leaves no chunk stored after the delete is told done: the delete waits for the upload.
TEST(ServiceUpload, ADeleteDuringTheUploadLeavesNoChunkAfterIt) {
  const Context ctx;
  auto repo = std::make_shared<heldChunksRepo>();
  auto svc = NewService(repo, nullptr, Options{.Logger = log::NewCaptureLogger().logger});
  auto uploaded = std::async(std::launch::async, [&] {
    return svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(2)});
  });
  ASSERT_TRUE(repo->Holding());
  auto listed = svc->List(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = listed->front().ID;
  auto deleted = std::async(std::launch::async, [&] {
    Error err = svc->Delete(ctx, "u", id);
    repo->delete_told = true;
    return err;
  });
  // A delete that does not wait for the upload is done by now; one that waits is let go with it.
  (void)deleted.wait_for(1s);
  repo->Let();
  EXPECT_FALSE(deleted.get());
  auto doc = uploaded.get();
  if (!doc) {
    EXPECT_TRUE(errors::Is(doc.error(), ErrNotFound)) << doc.error().Message();
  }

  EXPECT_FALSE(repo->stored_after_delete) << "chunks stored after their document's delete";
  EXPECT_TRUE(repo->ChunksOfDocument(ctx, id, 0, 0)->empty());
  auto stored = repo->GetDocument(ctx, id);
  EXPECT_TRUE(!stored && errors::Is(stored.error(), ErrNotFound));
  auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
  EXPECT_FALSE(svc->Close(cc));
  cancel();
}

TEST_F(ServiceTest, EmbeddingRecordsProgressEveryTenChunks) {
  WithEmbedder();
  Document d = MustIngest(paragraphs(25));
  EXPECT_EQ(d.Status, StatusIndexing);
  EXPECT_EQ(d.ChunkCount, 25);
  ASSERT_TRUE(repo->WaitReady(d.ID));

  std::vector<std::pair<Status, int>> got;
  for (const auto& w : repo->Writes(d.ID)) got.emplace_back(w.status, w.embedded);
  EXPECT_EQ(got, (std::vector<std::pair<Status, int>>{
                     {StatusIndexing, 0}, {StatusIndexing, 10}, {StatusIndexing, 20}, {StatusReady, 25}}));
  auto chunks = repo->ChunksOfDocument(ctx, d.ID, 0, 0);
  for (const Chunk& c : *chunks) EXPECT_TRUE(c.HasEmbedding("emb-model")) << c.Index;
  // The embedder reads the title before the chunk text.
  EXPECT_EQ(embedder->Texts()[0].rfind(d.Title + "\n\n", 0), 0u);
}

TEST_F(ServiceTest, ThreeFailuresInARowLeaveTheDocumentPartial) {
  struct tc {
    std::set<int> failing;
    int want_embedded;
  };
  const std::vector<tc> cases = {
      {{4, 5, 6}, 3},  // stops after the third failure in a row
      {{4, 6}, 8},     // a success between failures resets the count
  };
  WithEmbedder();
  int base = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::set<int> calls;
    for (int f : cases[i].failing) calls.insert(base + f);
    embedder->FailCalls(calls);
    Document d = MustIngest(paragraphs(10, "-" + std::to_string(i)));
    ASSERT_TRUE(repo->WaitReady(d.ID));
    auto stored = repo->GetDocument(ctx, d.ID);
    EXPECT_EQ(stored->Status, StatusReady);
    EXPECT_EQ(stored->EmbeddedCount, cases[i].want_embedded) << i;
    base = embedder->Calls();
  }
  EXPECT_TRUE(logs->Contains("art arda embedding hatası"));

  // The second document's job made vectors, so it also completed the first one.
  Document first = *repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0)->rbegin();
  ASSERT_TRUE(repo->WaitReady(first.ID, 10));

  // A later re-index without force embeds only the missing chunks.
  embedder->FailCalls({});
  const int before = embedder->Calls();
  auto rep = svc->Reindex(ctx, "u", false);
  ASSERT_TRUE(rep.has_value());
  EXPECT_EQ(rep->Documents, 2);
  auto all = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
  for (const auto& d : *all) {
    ASSERT_TRUE(repo->WaitReady(d.ID, 10)) << d.ID;
  }
  EXPECT_EQ(embedder->Calls(), before + 2);
}

TEST_F(ServiceTest, TheNextJobThatMakesVectorsCompletesDocumentsLeftPartial) {
  WithEmbedder();
  embedder->FailCalls({3});
  Document a = MustIngest(paragraphs(5, "a"));
  ASSERT_TRUE(repo->WaitReady(a.ID, 4));

  // While the outage lasts, a job that makes no vector leaves the others alone.
  embedder->FailCalls({6, 7, 8});
  Document b = MustIngest(paragraphs(3, "b"));
  ASSERT_TRUE(repo->WaitReady(b.ID, 0));

  embedder->Hold(9);
  Document c = MustIngest(paragraphs(2, "c"));
  ASSERT_TRUE(embedder->WaitCalls(9));
  EXPECT_EQ(embedder->Texts()[8].rfind(c.Title + "\n\n", 0), 0u) << "no call between the jobs";
  embedder->Release(9);

  ASSERT_TRUE(repo->WaitReady(c.ID, 2));
  ASSERT_TRUE(repo->WaitReady(a.ID, 5));
  ASSERT_TRUE(repo->WaitReady(b.ID, 3));
  for (const Document& d : {a, b, c}) {
    auto chunks = repo->ChunksOfDocument(ctx, d.ID, 0, 0);
    for (const Chunk& ch : *chunks) {
      EXPECT_TRUE(ch.HasEmbedding("emb-model")) << d.Title << " #" << ch.Index;
    }
  }
  // a was partial, so it stayed "ready" while its chunk was added; b had no vector at all.
  std::vector<std::pair<Status, int>> got;
  for (const auto& w : repo->Writes(a.ID)) got.emplace_back(w.status, w.embedded);
  EXPECT_EQ(got, (std::vector<std::pair<Status, int>>{{StatusIndexing, 0}, {StatusReady, 4},
                                                      {StatusReady, 5}}));
  EXPECT_EQ(embedder->Calls(), 5 + 3 + 2 + 1 + 3);
}

TEST_F(ServiceTest, ResumeEmbedsTheChunksAnOutageLeftWithoutAVector) {
  WithEmbedder();
  embedder->FailCalls({6});
  Document d = MustIngest(paragraphs(12));
  ASSERT_TRUE(repo->WaitReady(d.ID));
  auto left = repo->GetDocument(ctx, d.ID);
  EXPECT_EQ(left->Status, StatusReady);
  EXPECT_EQ(left->ChunkCount, 12);
  EXPECT_EQ(left->EmbeddedCount, 11);

  // A restart: a new service over the same store, with an embedder that answers.
  {
    auto [c, cancel] = WithTimeout(Context::Background(), kWait);
    ASSERT_FALSE(svc->Close(c));
    cancel();
  }
  const std::size_t writes = repo->Writes(d.ID).size();
  auto answering = std::make_shared<fakeEmbedder>();
  svc = NewService(repo, bus, Options{});
  svc->SetEmbedder(answering, "emb-model");
  auto n = svc->Resume(ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(repo->WaitReady(d.ID, 12));

  auto chunks = repo->ChunksOfDocument(ctx, d.ID, 0, 0);
  for (const Chunk& c : *chunks) EXPECT_TRUE(c.HasEmbedding("emb-model")) << c.Index;
  EXPECT_EQ(answering->Calls(), 1);
  // Only the final count is written: the document never stopped being "ready".
  auto after = repo->Writes(d.ID);
  ASSERT_EQ(after.size(), writes + 1);
  EXPECT_EQ(after.back().status, StatusReady);
  EXPECT_EQ(after.back().embedded, 12);
}

// Stores documents as an earlier run left them: "indexing", with chunks, not yet embedded.
Document storePending(Repository& repo, const std::string& id, int age_s, int chunks) {
  Document d;
  d.ID = id;
  d.UserID = "u";
  d.Hash = id;
  d.Title = id;
  d.Status = StatusIndexing;
  d.ChunkCount = chunks;
  d.CreatedAt = timefmt::Time{} + std::chrono::hours(1000) - std::chrono::seconds(age_s);
  Context ctx;
  EXPECT_FALSE(repo.CreateDocument(ctx, d));
  std::vector<Chunk> cs;
  for (int i = 0; i < chunks; ++i) {
    Chunk c;
    c.ID = id + "-c" + std::to_string(i);
    c.DocumentID = id;
    c.UserID = "u";
    c.Index = i;
    c.Text = "parça " + std::to_string(i);
    cs.push_back(c);
  }
  EXPECT_FALSE(repo.AddChunks(ctx, cs));
  return d;
}

TEST_F(ServiceTest, DeletingADocumentDuringItsJobLeavesNoChunk) {
  WithEmbedder();
  storePending(*repo, "older", 20, 5);
  storePending(*repo, "newer", 10, 3);
  embedder->Hold(2);
  auto n = svc->Resume(ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  ASSERT_TRUE(embedder->WaitCalls(2));  // the second chunk of "older" is being embedded

  ASSERT_FALSE(svc->Delete(ctx, "u", "older"));
  embedder->Release(2);

  // The job gives up on the deleted document and goes on with the next one.
  ASSERT_TRUE(repo->WaitReady("newer"));
  EXPECT_EQ(repo->GetDocument(ctx, "newer")->EmbeddedCount, 3);
  EXPECT_TRUE(repo->ChunksOfDocument(ctx, "older", 0, 0)->empty());
  EXPECT_TRUE(errors::Is(repo->GetDocument(ctx, "older").error(), ErrNotFound));
  EXPECT_EQ(embedder->Calls(), 2 + 3);
}

TEST_F(ServiceTest, CloseStopsRunningAndWaitingJobs) {
  WithEmbedder();
  embedder->Hold(1);
  Document running = MustIngest("Birinci belge.");
  Document waiting = MustIngest("İkinci belge.");
  ASSERT_TRUE(embedder->WaitCalls(1));

  auto [c, cancel] = WithTimeout(Context::Background(), kWait);
  EXPECT_FALSE(svc->Close(c));
  cancel();

  // The waiting job ended without touching its document; both stay for the next start.
  EXPECT_TRUE(repo->Writes(waiting.ID).empty());
  EXPECT_EQ(repo->GetDocument(ctx, waiting.ID)->Status, StatusIndexing);
  EXPECT_EQ(repo->GetDocument(ctx, running.ID)->Status, StatusIndexing);
  EXPECT_EQ(embedder->Calls(), 1);

  // After Close nothing is queued, and re-indexing says so rather than reporting work.
  auto rep = svc->Reindex(ctx, "u", true);
  ASSERT_FALSE(rep.has_value());
  EXPECT_TRUE(errors::Is(rep.error(), ErrShuttingDown));
  EXPECT_EQ(rep.error().Message(), "knowledge: servis kapanıyor");
  Document later = MustIngest("Kapanıştan sonra.");
  EXPECT_EQ(later.Status, StatusIndexing);  // picked up by the next start's Resume
}

TEST_F(ServiceTest, CloseReturnsOnlyOnceNoJobHoldsTheService) {
  // Owners close their store right after the service. A job thread still holding the service
  // would destroy it, and the store with it, later on its own, possibly after the process ended.
  WithEmbedder();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    MustIngest("Belge " + std::to_string(i) + ".");
    auto [c, cancel] = WithTimeout(Context::Background(), kWait);
    ASSERT_FALSE(svc->Close(c));
    cancel();
    ASSERT_EQ(svc.use_count(), 1);
    svc = NewService(repo, bus, Options{.Logger = log::NewCaptureLogger().logger});
    WithEmbedder();
  }
}

TEST_F(ServiceTest, CloseReportsAJobThatOutlivesTheDeadline) {
  // An embedder that ignores cancellation keeps its job alive past Close's deadline.
  class stubborn : public llm::Embedder {
   public:
    Result<std::vector<float>> Embed(const Context&, std::string_view) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      return std::vector<float>{1};
    }
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  auto slow = std::make_shared<stubborn>();
  svc->SetEmbedder(slow, "m");
  MustIngest("Yavaş belge.");
  {
    std::unique_lock lock(slow->mu);
    ASSERT_TRUE(slow->cv.wait_for(lock, kWait, [&] { return slow->entered; }));
  }
  auto [c, cancel] = WithTimeout(Context::Background(), 50ms);
  Error err = svc->Close(c);
  cancel();
  EXPECT_TRUE(errors::Is(err, ErrDeadlineExceeded));
  {
    std::lock_guard lock(slow->mu);
    slow->released = true;
    slow->cv.notify_all();
  }
}

TEST_F(ServiceTest, ResumeWithoutEmbedderSettlesOnExistingVectors) {
  storePending(*repo, "d", 5, 4);
  ASSERT_FALSE(repo->SetChunkEmbedding(ctx, "d-c1", {1, 2}, "eski-model"));
  auto n = svc->Resume(ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(repo->WaitReady("d"));
  EXPECT_EQ(repo->GetDocument(ctx, "d")->EmbeddedCount, 1);
}

// Stops writing as a killed process would: a chunk insert stores only the first `keep` chunks
// and fails, and nothing is deleted afterwards. keep < 0 writes normally.
class dyingRepo : public recordingRepo {
 public:
  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override {
    if (keep < 0) return MemoryRepo::AddChunks(ctx, chunks);
    const auto n = std::min<std::size_t>(static_cast<std::size_t>(keep), chunks.size());
    EXPECT_FALSE(MemoryRepo::AddChunks(ctx, {chunks.begin(), chunks.begin() + n}));
    return errors::New("depo: bağlantı koptu");
  }
  Error DeleteDocument(const Context& ctx, const std::string& id) override {
    if (keep >= 0) return errors::New("depo: bağlantı koptu");
    return MemoryRepo::DeleteDocument(ctx, id);
  }
  int keep = -1;
};

TEST(ServiceRestart, AnIngestCutShortLeavesAWholeDocumentOrNone) {
  const std::string text = paragraphs(4);
  // How a run left the document: through an ingest that died after `keep` chunks, or, with
  // keep < 0, as a server without this repair left one that died before any chunk: "ready".
  struct tc {
    std::string name;
    int keep;
    bool embedder;
  };
  const std::vector<tc> cases = {
      {"no chunk stored, with an embedder", 0, true},
      {"two of four chunks stored, with an embedder", 2, true},
      {"no chunk stored, without an embedder", 0, false},
      {"two of four chunks stored, without an embedder", 2, false},
      {"marked ready without chunks by an earlier version", -1, true},
      {"marked ready without chunks by an earlier version, without an embedder", -1, false},
  };
  const Context ctx;
  for (const tc& c : cases) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<dyingRepo>();
    auto emb = std::make_shared<fakeEmbedder>();
    auto start = [&] {
      auto svc = NewService(repo, nullptr, Options{});
      if (c.embedder) svc->SetEmbedder(emb, "emb-model");
      return svc;
    };
    auto stop = [](Service& svc) {
      auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
      EXPECT_FALSE(svc.Close(cc));
      cancel();
    };

    if (c.keep >= 0) {
      repo->keep = c.keep;
      auto first = start();
      auto got = first->Ingest(ctx, IngestRequest{.UserID = "u", .Text = text});
      ASSERT_FALSE(got.has_value());
      // The broken document could not be taken out: the upload is not told as failed.
      EXPECT_EQ(got.error().Message(),
                "knowledge: parçalar kaydedilemedi: depo: bağlantı koptu (yarım kalan belge "
                "silinemedi)");
      EXPECT_TRUE(errors::Is(got.error(), storage::ErrOutcomeUnknown));
      stop(*first);
      repo->keep = -1;
    } else {
      const digest::SHA256Sum sum = digest::SHA256(text);
      Document d;
      d.ID = "doc_eski";
      d.UserID = "u";
      d.Hash = digest::Hex(sum.data(), sum.size());
      d.Status = StatusReady;
      d.ChunkCount = 4;
      ASSERT_FALSE(repo->CreateDocument(ctx, d));
    }
    auto left = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
    ASSERT_EQ(left->size(), 1u);
    const std::string id = left->front().ID;

    auto cap = log::NewCaptureLogger();
    auto svc = NewService(repo, nullptr, Options{.Logger = cap.logger});
    if (c.embedder) svc->SetEmbedder(emb, "emb-model");
    auto n = svc->Resume(ctx);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 1);
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      auto got = repo->GetDocument(ctx, id);
      return !got && errors::Is(got.error(), ErrNotFound);
    })) << "the document stayed";
    EXPECT_TRUE(repo->ChunksOfDocument(ctx, id, 0, 0)->empty());
    EXPECT_TRUE(kuvo::testing::Eventually(
        [&] { return cap.sink->Contains("parçaları eksik kalmış belge silindi"); }))
        << cap.sink->Text();
    for (const auto& w : repo->Writes(id)) EXPECT_NE(w.status, StatusReady);
    EXPECT_EQ(emb->Calls(), 0) << "nothing of the broken document was embedded";

    // The same text can be uploaded again, and is stored whole.
    auto again = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = text});
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(repo->ChunksOfDocument(ctx, again->ID, 0, 0)->size(), 4u);
    stop(*svc);
  }
}

// A store whose first document insert lands and is answered with an error all the same: its
// reply was lost, or the insert, sent again after that, met itself.
class unansweredRepo : public MemoryRepo {
 public:
  explicit unansweredRepo(Error answer) : answer_(std::move(answer)) {}
  Error CreateDocument(const Context& ctx, const Document& d) override {
    Error err = MemoryRepo::CreateDocument(ctx, d);
    if (err || !armed_.exchange(false)) return err;
    return answer_;
  }

 private:
  const Error answer_;
  std::atomic<bool> armed_{true};
};

TEST(ServiceUpload, AnInsertThatLandedUnansweredIsKeptAndTheUploadFinished) {
  const Context ctx;
  for (const Error& answer : {errors::New("depo: yanıt kayboldu"), ErrDuplicateDocument}) {
    SCOPED_TRACE(answer.Message());
    auto repo = std::make_shared<unansweredRepo>(answer);
    auto svc = NewService(repo, nullptr, Options{.Logger = log::NewCaptureLogger().logger});
    auto doc = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(3)});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(repo->GetDocument(ctx, doc->ID)->Status, StatusReady);
    EXPECT_EQ(repo->ChunksOfDocument(ctx, doc->ID, 0, 0)->size(), 3u);
    EXPECT_EQ(*repo->CountDocuments(ctx, DocumentFilter{.UserID = "u"}), 1);
    (void)svc->Close(ctx);
  }
}

// A store whose connection drops in the middle of an upload: the document's insert, or the
// chunks' after the first chunk, is carried out and reported failed, and every call after it
// fails until the store is healed.
class droppingRepo : public MemoryRepo {
 public:
  enum class At { DocumentInsert, ChunkInsert };
  explicit droppingRepo(At at) : at_(at) {}

  void Heal() { down_ = false; }
  // With n above 0, the store heals by itself once n reads have failed.
  void HealAfterReads(int n) { heal_after_ = n; }
  // The failing write reports its failure only after d.
  void FailAfter(std::chrono::milliseconds d) { fail_after_ = d; }
  int Reads() const { return reads_; }

  Error CreateDocument(const Context& ctx, const Document& d) override {
    if (down_) return dropped();
    Error err = MemoryRepo::CreateDocument(ctx, d);
    if (err || at_ != At::DocumentInsert || !armed_.exchange(false)) return err;
    std::this_thread::sleep_for(fail_after_);
    down_ = true;
    return dropped();
  }
  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override {
    if (down_) return dropped();
    if (at_ != At::ChunkInsert || chunks.empty() || !armed_.exchange(false)) {
      return MemoryRepo::AddChunks(ctx, chunks);
    }
    EXPECT_FALSE(MemoryRepo::AddChunks(ctx, {chunks.front()}));
    down_ = true;
    return dropped();
  }
  Result<Document> GetDocument(const Context& ctx, const std::string& id) override {
    if (readFails()) return Fail(dropped());
    return MemoryRepo::GetDocument(ctx, id);
  }
  Result<Document> GetDocumentByHash(const Context& ctx, const std::string& user_id,
                                     const std::string& hash) override {
    if (down_) return Fail(dropped());
    return MemoryRepo::GetDocumentByHash(ctx, user_id, hash);
  }
  Result<std::vector<Chunk>> ChunksOfDocument(const Context& ctx, const std::string& id,
                                              int limit, int offset) override {
    if (readFails()) return Fail(dropped());
    return MemoryRepo::ChunksOfDocument(ctx, id, limit, offset);
  }
  Error DeleteDocument(const Context& ctx, const std::string& id) override {
    if (down_) return dropped();
    return MemoryRepo::DeleteDocument(ctx, id);
  }
  Error DeleteChunks(const Context& ctx, const std::string& id) override {
    if (down_) return dropped();
    return MemoryRepo::DeleteChunks(ctx, id);
  }

 private:
  static Error dropped() { return errors::New("depo: bağlantı koptu"); }
  bool readFails() {
    ++reads_;
    if (!down_) return false;
    if (heal_after_ > 0 && --heal_after_ == 0) down_ = false;
    return true;
  }
  const At at_;
  std::atomic<bool> armed_{true};
  std::atomic<bool> down_{false};
  std::atomic<int> heal_after_{0};
  std::chrono::milliseconds fail_after_{0};
  std::atomic<int> reads_{0};
};

// The store goes away with an upload's insert and comes back while the upload reads the insert
// back: what it holds decides. A document that landed is finished and told saved; chunks that
// landed only in part are taken out with their document, and the upload is told failed.
TEST(ServiceUpload, AnInsertReadBackOnceTheStoreIsBackDecides) {
  const Context ctx;
  struct tc {
    std::string name;
    droppingRepo::At at;
    bool saved;
  };
  for (const tc& c : {tc{"document insert", droppingRepo::At::DocumentInsert, true},
                      tc{"chunk insert", droppingRepo::At::ChunkInsert, false}}) {
    SCOPED_TRACE(c.name);
    auto repo = std::make_shared<droppingRepo>(c.at);
    repo->HealAfterReads(2);
    auto svc = NewService(repo, nullptr, Options{.Logger = log::NewCaptureLogger().logger});
    auto got = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(3)});
    auto left = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
    if (c.saved) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      ASSERT_EQ(left->size(), 1u);
      EXPECT_EQ(left->front().ID, got->ID);
      EXPECT_EQ(repo->ChunksOfDocument(ctx, got->ID, 0, 0)->size(), 3u);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), "knowledge: parçalar kaydedilemedi: depo: bağlantı koptu");
      EXPECT_TRUE(left->empty()) << "a failed upload left its document";
    }
    auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE(svc->Close(cc));
    cancel();
  }
}

// An upload is settled within the store's time-out of its start: a write whose failure came
// only as that time ran out is told as of unknown outcome at once, without reading it back,
// though the store would answer the second read.
TEST(ServiceUpload, AnInsertThatUsedUpTheStoreTimeOutIsToldUnknownUnread) {
  const Context ctx;
  auto repo = std::make_shared<droppingRepo>(droppingRepo::At::DocumentInsert);
  repo->HealAfterReads(1);
  repo->FailAfter(300ms);
  auto svc = NewService(repo, nullptr,
                        Options{.Logger = log::NewCaptureLogger().logger, .StoreTimeout = 200ms});
  const int before = repo->Reads();
  auto got = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(3)});
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(errors::Is(got.error(), storage::ErrOutcomeUnknown)) << got.error().Message();
  EXPECT_EQ(repo->Reads(), before);
  auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
  EXPECT_FALSE(svc->Close(cc));
  cancel();
}

// An upload whose document stayed behind, because the store went away before it could be read
// back or taken out, is told as of unknown outcome, not as failed. It does not refuse the same
// text sent again once the store is back: the leftover goes, and the text is stored whole.
TEST(ServiceUpload, AnUploadOfUnknownOutcomeLeavesNothingThatRefusesItsTextAgain) {
  const std::string text = paragraphs(3);
  const Context ctx;
  for (const auto at : {droppingRepo::At::DocumentInsert, droppingRepo::At::ChunkInsert}) {
    SCOPED_TRACE(at == droppingRepo::At::DocumentInsert ? "document insert" : "chunk insert");
    auto repo = std::make_shared<droppingRepo>(at);
    auto svc = NewService(repo, nullptr, Options{.Logger = log::NewCaptureLogger().logger});
    // The request's own deadline ends the read-back.
    auto [request, end] = WithTimeout(ctx, std::chrono::milliseconds(300));
    auto first = svc->Ingest(request, IngestRequest{.UserID = "u", .Text = text});
    end();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown)) << first.error().Message();
    // Listed before the store is back: from then on it may be taken out in the background.
    auto left = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
    ASSERT_EQ(left->size(), 1u) << "the store kept the document of the failed upload";
    repo->Heal();

    auto again = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = text});
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    auto now = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
    ASSERT_EQ(now->size(), 1u);
    EXPECT_EQ(now->front().ID, again->ID);
    EXPECT_EQ(repo->ChunksOfDocument(ctx, again->ID, 0, 0)->size(), 3u);
    EXPECT_TRUE(repo->ChunksOfDocument(ctx, left->front().ID, 0, 0)->empty());
    auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE(svc->Close(cc));
    cancel();
  }
}

// A store that stops answering as soon as an upload's chunks are stored, until it is healed:
// the upload is answered as stored, but its document cannot be marked ready then.
class goneAfterChunksRepo : public MemoryRepo {
 public:
  void Heal() { down_ = false; }

  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override {
    if (down_) return gone();
    Error err = MemoryRepo::AddChunks(ctx, chunks);
    down_ = true;
    return err;
  }
  Error UpdateDocument(const Context& ctx, const Document& d) override {
    if (down_) return gone();
    return MemoryRepo::UpdateDocument(ctx, d);
  }
  Result<Document> GetDocument(const Context& ctx, const std::string& id) override {
    if (down_) return Fail(gone());
    return MemoryRepo::GetDocument(ctx, id);
  }
  Result<std::vector<Chunk>> ChunksOfDocument(const Context& ctx, const std::string& id,
                                              int limit, int offset) override {
    if (down_) return Fail(gone());
    return MemoryRepo::ChunksOfDocument(ctx, id, limit, offset);
  }
  Error SetChunkEmbedding(const Context& ctx, const std::string& chunk_id,
                          const std::vector<float>& vector, const std::string& model) override {
    if (down_) return gone();
    return MemoryRepo::SetChunkEmbedding(ctx, chunk_id, vector, model);
  }

 private:
  static Error gone() { return errors::WithCause("depo: yanıt yok", storage::ErrUnavailable); }
  std::atomic<bool> down_{false};
};

// An upload answered as stored whose document the store could not mark ready (its status
// update, or its embedding job, met the store gone) is finished once the store answers again,
// while the server runs: no restart is needed for it to leave "indexing".
TEST(ServiceUpload, AnUploadAnsweredStoredIsFinishedOnceTheStoreIsBack) {
  const Context ctx;
  for (const bool embedder : {false, true}) {
    SCOPED_TRACE(embedder ? "with an embedder" : "without an embedder");
    auto repo = std::make_shared<goneAfterChunksRepo>();
    auto cap = log::NewCaptureLogger();
    auto svc = NewService(repo, nullptr, Options{.Logger = cap.logger});
    if (embedder) svc->SetEmbedder(std::make_shared<fakeEmbedder>(), "emb-model");
    auto doc = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(3)});
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(doc->Status, StatusIndexing);
    // The job, when there is one, has met the store gone too.
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      return cap.sink->Contains(embedder ? "belge parçaları okunamadı"
                                         : "belge durumu güncellenemedi");
    })) << cap.sink->Text();

    repo->Heal();
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      auto now = repo->GetDocument(ctx, doc->ID);
      return now && now->Status == StatusReady;
    })) << cap.sink->Text();
    auto now = repo->GetDocument(ctx, doc->ID);
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->ChunkCount, 3);
    EXPECT_EQ(now->EmbeddedCount, embedder ? 3 : 0);
    auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE(svc->Close(cc));
    cancel();
  }
}

// Options whose first background thread cannot be started, as when the system has none to
// give; the later ones start.
Options refusingFirstThread(std::shared_ptr<log::Logger> logger) {
  auto refused = std::make_shared<std::atomic<bool>>(false);
  Options opts{.Logger = std::move(logger)};
  opts.StartThread = [refused](std::move_only_function<void()> fn) {
    if (!refused->exchange(true)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    std::thread(std::move(fn)).detach();
  };
  return opts;
}

// An upload kept to be finished in the background when no thread can be started for that: the
// upload stays listed and the next one kept starts the thread that finishes both, and Close
// never waits for the thread that did not start.
TEST(ServiceUpload, AThreadThatCannotStartLeavesNothingWaitingForIt) {
  const Context ctx;
  auto repo = std::make_shared<goneAfterChunksRepo>();
  auto cap = log::NewCaptureLogger();
  auto svc = NewService(repo, nullptr, refusingFirstThread(cap.logger));

  auto first = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(2, "a")});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(cap.sink->Contains("bilgi tabanı arka plan işi başlatılamadı")) << cap.sink->Text();
  repo->Heal();
  auto second = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(2, "b")});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  repo->Heal();
  for (const Document* d : {&*first, &*second}) {
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      auto now = repo->GetDocument(ctx, d->ID);
      return now && now->Status == StatusReady;
    })) << d->ID << "\n" << cap.sink->Text();
  }

  auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
  EXPECT_FALSE(svc->Close(cc));
  cancel();
}

// Embedding jobs take their turns in the order they were queued: a job whose thread could not
// start gives its turn up, and the jobs queued after it still run.
TEST(ServiceUpload, AnEmbeddingJobThatCannotStartHoldsNoLaterJobBack) {
  const Context ctx;
  auto repo = std::make_shared<recordingRepo>();
  auto cap = log::NewCaptureLogger();
  auto svc = NewService(repo, nullptr, refusingFirstThread(cap.logger));
  svc->SetEmbedder(std::make_shared<fakeEmbedder>(), "emb-model");

  auto first = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(1, "a")});
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = paragraphs(1, "b")});
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_TRUE(repo->WaitReady(second->ID, 1)) << cap.sink->Text();

  auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
  EXPECT_FALSE(svc->Close(cc));
  cancel();
}

// A store that holds the next insert of a document, or of chunks, on its way: the caller hears
// nothing back (the reply did not come), and the insert lands only when the test delivers it.
class heldWriteRepo : public MemoryRepo {
 public:
  enum class Hold { DocumentInsert, ChunkInsert };
  explicit heldWriteRepo(Hold hold) : hold_(hold) {}

  Error CreateDocument(const Context& ctx, const Document& d) override {
    if (hold_ != Hold::DocumentInsert || !armed_.exchange(false)) {
      return MemoryRepo::CreateDocument(ctx, d);
    }
    std::lock_guard lock(mu_);
    held_ = [this, d] { EXPECT_FALSE(MemoryRepo::CreateDocument(Context(), d)); };
    held_id_ = d.ID;
    return noReply();
  }
  Error AddChunks(const Context& ctx, const std::vector<Chunk>& chunks) override {
    if (hold_ != Hold::ChunkInsert || !armed_.exchange(false)) {
      return MemoryRepo::AddChunks(ctx, chunks);
    }
    std::lock_guard lock(mu_);
    held_ = [this, chunks] { EXPECT_FALSE(MemoryRepo::AddChunks(Context(), chunks)); };
    held_id_ = chunks.front().DocumentID;
    return noReply();
  }
  // Carries the held insert out; the document it was for.
  std::string Deliver() {
    std::lock_guard lock(mu_);
    if (held_) held_();
    held_ = nullptr;
    return held_id_;
  }

 private:
  static Error noReply() { return errors::Wrap(storage::ErrNoReply, "depo: yanıt gelmedi"); }
  const Hold hold_;
  std::atomic<bool> armed_{true};
  std::mutex mu_;
  std::function<void()> held_;
  std::string held_id_;
};

// An upload one of whose inserts is held on its way past the time its request has to settle it
// cannot be told saved, nor failed: it is told as of unknown outcome. When the insert lands
// afterwards, what it stored is taken out in the background: no document stays "indexing" and
// listed, no chunk stays without its document. The same text sent again is stored whole, once.
TEST(ServiceUpload, AnInsertHeldPastTheRequestIsToldUnknownAndWhatLandsLaterIsTakenOut) {
  const Context ctx;
  for (const auto hold : {heldWriteRepo::Hold::DocumentInsert, heldWriteRepo::Hold::ChunkInsert}) {
    SCOPED_TRACE(hold == heldWriteRepo::Hold::DocumentInsert ? "document insert" : "chunk insert");
    auto repo = std::make_shared<heldWriteRepo>(hold);
    auto cap = log::NewCaptureLogger();
    auto svc = NewService(repo, nullptr, Options{.Logger = cap.logger, .StoreTimeout = 300ms});
    const std::string text = paragraphs(3);
    auto first = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = text});
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(errors::Is(first.error(), storage::ErrOutcomeUnknown)) << first.error().Message();

    const std::string id = repo->Deliver();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(kuvo::testing::Eventually([&] {
      auto docs = repo->ListDocuments(ctx, DocumentFilter{.UserID = "u"}, 0, 0);
      auto chunks = repo->ChunksOfDocument(ctx, id, 0, 0);
      return docs && docs->empty() && chunks && chunks->empty();
    })) << cap.sink->Text();

    auto again = svc->Ingest(ctx, IngestRequest{.UserID = "u", .Text = text});
    ASSERT_TRUE(again.has_value()) << again.error().Message();
    EXPECT_EQ(repo->ChunksOfDocument(ctx, again->ID, 0, 0)->size(), 3u);
    EXPECT_EQ(*repo->CountDocuments(ctx, DocumentFilter{.UserID = "u"}), 1);
    auto [cc, cancel] = WithTimeout(Context::Background(), kWait);
    EXPECT_FALSE(svc->Close(cc));
    cancel();
  }
}

}  // namespace
}  // namespace kuvo::knowledge
