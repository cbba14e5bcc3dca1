#pragma once

// The one entry point of the knowledge base: takes documents in, stores them as chunks, embeds
// the chunks in the background one job at a time, and lists, reads, deletes and re-embeds a
// user's documents.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/event/event.hpp"
#include "internal/knowledge/knowledge.hpp"
#include "internal/knowledge/unsettled.hpp"
#include "internal/llm/llm.hpp"
#include "internal/storage/parents.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/ctx/waitgroup.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::knowledge {

// Lets one holder at a time through, in the order the tickets were drawn; a waiter whose
// context ends leaves the line.
class turnstile {
 public:
  // A place in the line, drawn when the work is queued rather than when its thread runs.
  std::uint64_t Draw();
  // True once it is the ticket's turn; false when ctx ended first.
  bool Enter(const Context& ctx, std::uint64_t ticket);
  // Gives up a ticket that will never enter.
  void Withdraw(std::uint64_t ticket);
  void Leave();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::uint64_t> line_;
  std::uint64_t next_ = 0;
  bool busy_ = false;
};

class Service : public std::enable_shared_from_this<Service> {
 public:
  // Use NewService.
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus, Options opts);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Sets the embedder and the name of its model; documents ingested from now on are embedded.
  void SetEmbedder(std::shared_ptr<llm::Embedder> embedder, std::string model);

  // Checks the request, turns its text or file into normalised text, refuses content the user
  // already has (DuplicateError), stores the document and its chunks and, with an embedder,
  // queues their embedding. Returns the stored document. A write whose reply was lost is read
  // back: one that landed is kept and the upload finished; otherwise what landed is taken out
  // before the error is returned, or, when the store cannot be reached for that or the write
  // may still land, in the background once it answers (or when the same text comes again). A
  // document answered as stored that the store could not mark ready is finished in the
  // background too.
  Result<Document> Ingest(const Context& ctx, const IngestRequest& req);
  // The user's document; another user's gives ErrNotFound.
  Result<Document> Get(const Context& ctx, const std::string& user_id, const std::string& id);
  // The filter's tag is trimmed and lower-cased; the rest goes to the store as it is.
  Result<std::vector<Document>> List(const Context& ctx, DocumentFilter f, int limit,
                                     int offset);
  // The chunks of the user's document, by index.
  Result<std::vector<Chunk>> Chunks(const Context& ctx, const std::string& user_id,
                                    const std::string& document_id, int limit, int offset);
  // Removes the user's document and its chunks; a running job leaves it alone afterwards, and
  // an upload still storing its chunks stores them first, so none are left after it. A
  // delete whose reply was lost is read back, and counts as done when the document is gone. Of
  // a document already gone, chunks of the user's that a delete cut short left are removed too
  // (no error); ErrNotFound when nothing is left.
  Error Delete(const Context& ctx, const std::string& user_id, const std::string& id);
  // Whether the user has any document; false on a store failure.
  bool HasDocuments(const Context& ctx, const std::string& user_id);
  // The chunks of the user's documents that best answer the query, best first: by vector
  // similarity, by the share of query words found, or both. An empty list when nothing
  // qualifies.
  Result<std::vector<Hit>> Search(const Context& ctx, const SearchRequest& req);
  // Queues the embedding of all the user's documents, newest first; with force every chunk is
  // embedded again. ErrEmbedderMissing without an embedder, ErrShuttingDown after Close.
  Result<ReindexReport> Reindex(const Context& ctx, const std::string& user_id, bool force);
  // Removes chunks whose document is gone (a failure is only logged), then queues the documents
  // of every user still being indexed, oldest first, and those that deletes cut between their
  // writes left without chunks, to be dropped; returns their number.
  Result<int> Resume(const Context& ctx);
  // Starts no job afterwards, stops the running ones and waits for them until ctx ends (then its
  // error; the jobs still stop on their own). Reads, ingest and search keep working.
  Error Close(const Context& ctx);

 private:
  struct embedderSnapshot {
    std::shared_ptr<llm::Embedder> embedder;
    std::string model;
  };
  embedderSnapshot snapshot() const;

  // What one search scores with.
  struct scoring {
    SearchMode mode;
    ChunkFilter filter;
    std::vector<std::string> tokens;
    std::vector<float> qvec;
    std::string model;
    double min_score;
    int limit;
  };
  // Ranks through the store's own vector search; nothing when the store cannot, and the search
  // scans instead.
  std::optional<std::vector<Hit>> scoreByVector(const Context& ctx, const scoring& sc);
  // Scores every chunk of the filter in process.
  Result<std::vector<Hit>> scoreByScan(const Context& ctx, const scoring& sc);
  // One document of an embedding job, with what its caller saw of it.
  struct jobDoc {
    std::string id;
    int chunks = 0;         // its chunk count
    bool leftover = false;  // left unfinished by an earlier run of the server
    std::string user;       // its account
    // When the job finishes a document left unsettled: the pause before the try that queued it.
    std::chrono::milliseconds pause{0};
  };
  // Starts a background job embedding the documents in order, unless Close began or no thread
  // could be started for it.
  bool goJob(std::vector<jobDoc> docs, bool force);
  // Runs work on a thread of its own that Close waits for; with mu_ held, before Close began.
  // False when no thread could be started: nothing of the work runs, and Close does not wait
  // for it.
  bool goBackground(std::move_only_function<void(Service&)> work);
  void runEmbedJob(const Context& ctx, std::uint64_t ticket, const std::vector<jobDoc>& docs,
                   bool force);
  // True when it stored at least one new vector.
  bool embedDocument(const Context& ctx, const jobDoc& d, bool force);
  // Removes a document an earlier run stored without all its chunks.
  void dropIncomplete(const Context& ctx, const jobDoc& d, std::size_t stored);
  // Notes whether a job left the document partial, so a later job completes it.
  void notePartial(const jobDoc& d, bool partial);
  // The documents left partial that are not among skip.
  std::vector<jobDoc> partialBesides(const std::vector<jobDoc>& skip);
  Error setProgress(const Context& ctx, const std::string& id, int embedded, const Status& status);
  // Marks the document ready; when the store fails to, it is kept to be finished later.
  void finishDoc(const Context& ctx, const jobDoc& d, int embedded);
  // Keeps an upload the store could not bring to an end, to be settled in the background; a
  // thread works the list while it holds any, unless Close began.
  void keepUnsettled(unsettledUpload u);
  void keepUnfinished(const jobDoc& d);
  // Leaves the uploads that gave way on the list to the next start's repair.
  void letGo(const std::vector<unsettledUpload>& dropped);
  // The thread working the unsettled uploads, until none is left or ctx ends.
  void settleUnsettled(const Context& ctx);
  // One try of an unsettled upload; true when nothing is left to do for it.
  bool settleOne(const Context& ctx, const unsettledUpload& u);
  // DuplicateError naming the user's document with that content, unless it is the leftover of
  // an upload that was reported failed: that one is taken out instead.
  Error refuseDuplicate(const Context& ctx, const std::string& user_id, const std::string& hash);
  // Settles an insert of the document that failed with err: no error when it is stored all the
  // same, else the error to answer with (after taking out whatever may have landed).
  // All of them end by `until`.
  Error settleCreate(const Context& ctx, const Document& doc, const Error& err,
                     Context::Clock::time_point until);
  // The same for the insert of the document's n chunks.
  Error settleChunks(const Context& ctx, const Document& doc, std::size_t n, const Error& err,
                     Context::Clock::time_point until);
  // Reads back a write of the document that failed with err, through `landed`, while the store
  // cannot tell: no error when it landed; else the document is taken out and the answer is err.
  // A write that may still land (storage::MayLand) is told as of unknown outcome
  // (storage::ErrOutcomeUnknown), and what of it lands later is taken out in the background. So
  // is a document that cannot be taken out now and may be stored (the read did not answer, or
  // document_stored says the write was one of its chunks).
  Error settleWrite(const Context& ctx, const Document& doc, const Error& err,
                    bool document_stored, Context::Clock::time_point until,
                    const std::function<Result<bool>(const Context&)>& landed);
  // Whether a delete of the document that reported a failure took it all the same, and its
  // chunks with it.
  bool deleteLanded(const Context& ctx, const std::string& id);
  // Removes what a delete cut short left of a document that is gone: its chunks, when they are
  // the user's. ErrNotFound when there are none.
  Error deleteLeftChunks(const Context& ctx, const std::string& user_id, const std::string& id);
  // Takes out a document whose upload fails, under a context of its own that ends by `until`;
  // false when the store cannot be reached for it by then.
  bool cleanupFailedIngest(const std::string& id, Context::Clock::time_point until);
  // Notes the document of an upload that was not told saved as abandoned, and takes out in the
  // background whatever of it is stored, until lands_by has passed and nothing is left.
  void takeOutLater(const Document& doc, Context::Clock::time_point lands_by);
  bool abandoned(const std::string& id);
  void forgetAbandoned(const std::string& id);
  void publish(const Context& ctx, event::Event ev);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<log::Logger> log_;
  Options opt_;

  mutable std::shared_mutex emb_mu_;
  std::shared_ptr<llm::Embedder> embedder_;
  std::string embed_model_;

  Context ctx_;
  CancelFunc cancel_;

  // Guards closed_, partial_ and abandoned_, and the start of the thread working unsettled_.
  std::mutex mu_;
  bool closed_ = false;
  std::shared_ptr<WaitGroup> jobs_ = std::make_shared<WaitGroup>();  // what Close waits for
  // Documents a job of this run left with chunks still lacking a vector, by id.
  std::map<std::string, jobDoc> partial_;
  // Documents of uploads not told saved that may be left in the store, by id: the same text
  // sent again takes them out rather than being refused by them.
  std::set<std::string> abandoned_;

  // Uploads storing a document's chunks and the document's deletes, kept apart.
  storage::Parents uploads_;

  turnstile sem_;
  // Uploads left unsettled by the store, worked on a thread of their own (goBackground).
  unsettledList unsettled_;
};

// A new service with the options' defaults filled in and no embedder.
std::shared_ptr<Service> NewService(std::shared_ptr<Repository> repo,
                                    std::shared_ptr<event::Bus> bus, Options opts);

}  // namespace kuvo::knowledge
