// The knowledge base over HTTP: upload a document (JSON text or a multipart file), list, read
// and delete the caller's documents, list a document's chunks, search, and re-embed.

#include <algorithm>
#include <iterator>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/knowledge/service.hpp"
#include "pkg/json/json.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// Answers two cases alike: a multipart body that cannot be read as a form, and a readable form
// without this field.
constexpr const char* kNoFile = "multipart istekte 'file' alanı gerekli";

// The longest search text the endpoint takes, in characters: the size of the largest chunk a
// document can be cut into, far beyond any real query. The chat turn's search is not limited
// here; its cost no longer grows with the query's length.
constexpr std::size_t kMaxSearchQueryRunes = 4000;

// The upload as the knowledge service takes it, or the text of a 400 answer.
Result<knowledge::IngestRequest> parseIngestBody(const http::Ctx& c) {
  // UserID stays empty here, since the body has no say in whose document it is; createKnowledgeDoc
  // sets it afterwards.
  knowledge::IngestRequest req;
  // Media types ignore case, while starts_with does not. The lowered copy serves this test alone;
  // a multipart boundary is case-sensitive and is read from the request itself.
  const std::string type = unicode::ToLower(c.Req().Header("Content-Type"));
  if (type.starts_with("multipart/form-data")) {
    // A body that is no well-formed form has no file either; one past a bound is told so.
    auto form = parseMultipart(c);
    if (!form && badBodyMessage(form.error()) != kBadBody) {
      return Fail(errors::New(std::string(badBodyMessage(form.error()))));
    }
    // form may still hold an error here. A non-null file proves that it does not, so the uses of
    // form after the next check depend on that check.
    const http::FormFile* file = form ? form->File("file") : nullptr;
    if (file == nullptr) return Fail(errors::New(kNoFile));
    // Split as sent: the service trims, folds and drops empty tags.
    const std::string tags = form->Value("tags");
    // Cuts at each comma and keeps empty pieces: "a,,b" gives "a", "" and "b", and an absent field
    // gives one empty tag. After a trailing comma start equals the length, which substr accepts,
    // giving an empty last piece.
    for (std::size_t start = 0;;) {
      const std::size_t comma = tags.find(',', start);
      req.Tags.push_back(tags.substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    req.ProjectID = form->Value("projectId");
    req.Title = form->Value("title");
    req.Source = form->Value("source");
    // The name and type come from the file's own part, not from the request's headers. The bytes
    // go into Content, while the JSON form below fills Text.
    req.Filename = file->filename;
    req.ContentType = file->content_type;
    req.Content = file->content;
    return req;
  }
  // Every other content type, a missing one included, is read as JSON.
  auto body = parseBody(c);
  if (!body) return Fail(errors::New(std::string(badBodyMessage(body.error()))));
  // The list is built in full before the loop looks at it, so all five reads run even if the first
  // fails. Which one failed is not told: each gives the same text.
  for (Error err : {json::Read(*body, "title", req.Title), json::Read(*body, "text", req.Text),
                    json::Read(*body, "source", req.Source),
                    json::Read(*body, "projectId", req.ProjectID),
                    json::Read(*body, "tags", req.Tags)}) {
    if (err) return Fail(errors::New(kBadBody));
  }
  return req;
}

// Returns the parse error itself, not a text, because searchKnowledge passes it to failBody. As
// with uploads, the account is not read from the body.
Result<knowledge::SearchRequest> parseSearchBody(const http::Ctx& c) {
  auto body = parseBody(c);
  if (!body) return Fail(body.error());
  knowledge::SearchRequest req;
  for (Error err : {json::Read(*body, "query", req.Query), json::Read(*body, "mode", req.Mode),
                    json::Read(*body, "limit", req.Limit),
                    json::Read(*body, "minScore", req.MinScore),
                    json::Read(*body, "projectId", req.ProjectID),
                    json::Read(*body, "documentIds", req.DocumentIDs),
                    json::Read(*body, "tags", req.Tags),
                    json::Read(*body, "maxPerDocument", req.MaxPerDocument)}) {
    if (err) return Fail(err);
  }
  return req;
}

// The records as a JSON list, empty rather than null.
template <class T>
OJ items(const std::vector<T>& list) {
  // A default-made JSON value is null and would stay null with no records to add.
  OJ out = OJ::array();
  for (const T& item : list) out.push_back(item);
  return out;
}

}  // namespace

// Lists one page of the caller's documents. A status that is not known is refused with 400 before
// the service is asked, so a misspelt filter does not pass for an empty result.
Error Server::listKnowledgeDocs(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  const std::string status = unicode::TrimSpace(c.Req().Query("status"));
  // Checked after trimming, so " ready " passes as "ready"; an empty status skips the check.
  if (!status.empty() && !knowledge::Valid(status)) {
    return fail(c, 400, "bad_request", "status indexing veya ready olmalı");
  }
  knowledge::DocumentFilter filter;
  // The account comes from the caller's identity, never from the query, so no parameter can name
  // another one. The tag and the search text go on as sent.
  filter.UserID = callerID(c);
  filter.ProjectID = unicode::TrimSpace(c.Req().Query("projectId"));
  filter.Status = status;
  filter.Tag = c.Req().Query("tag");
  filter.Query = c.Req().Query("q");
  auto docs =
      deps_.Knowledge->List(c.RequestContext(), filter, paging->Limit, pageOffset(*paging));
  if (!docs) return failKnowledge(c, docs.error());
  return sendJSON(c, 200, pageBody(items(*docs), *paging));
}

// The caller's id goes to the service together with the document's, and an ErrNotFound from it
// becomes a 404.
Error Server::getKnowledgeDoc(http::Ctx& c) const {
  auto doc = deps_.Knowledge->Get(c.RequestContext(), callerID(c), c.Param("id"));
  if (!doc) return failKnowledge(c, doc.error());
  OJ body = OJ::object();
  body["document"] = *doc;
  return sendJSON(c, 200, body);
}

// Pages like the document list, within one document, and again passes the caller along with the
// document's id.
Error Server::listKnowledgeChunks(http::Ctx& c) const {
  auto paging = parsePaging(c);
  if (!paging) return paging.error();
  auto chunks = deps_.Knowledge->Chunks(c.RequestContext(), callerID(c), c.Param("id"),
                                        paging->Limit, pageOffset(*paging));
  if (!chunks) return failKnowledge(c, chunks.error());
  return sendJSON(c, 200, pageBody(items(*chunks), *paging));
}

// Audits the outcome of the ingest, good or bad. A body that cannot be read is answered before
// that and leaves no audit entry.
Error Server::createKnowledgeDoc(http::Ctx& c) const {
  auto req = parseIngestBody(c);
  if (!req) return fail(c, 400, "bad_request", req.error().Message());
  const std::string caller = callerID(c);
  req->UserID = caller;
  auto doc = deps_.Knowledge->Ingest(c.RequestContext(), *req);
  if (!doc) {
    // The audit gets the service's full message, which the client may not see, as failKnowledge
    // replaces many of them with fixed texts.
    auditFailure(caller, "knowledge.create", doc.error().Message());
    return failKnowledge(c, doc.error());
  }
  auditSuccess(caller, "knowledge.create",
               "id=" + doc->ID + " chunks=" + std::to_string(doc->ChunkCount));
  OJ body = OJ::object();
  body["document"] = *doc;
  return sendJSON(c, 201, body);
}

Error Server::deleteKnowledgeDoc(http::Ctx& c) const {
  const std::string id = c.Param("id");
  const std::string caller = callerID(c);
  // The Error converts to true when there is one, so this branch is the failure. The id is put
  // before the message, since the failure entry would otherwise not say which document it was
  // about.
  if (Error err = deps_.Knowledge->Delete(c.RequestContext(), caller, id)) {
    auditFailure(caller, "knowledge.delete", id + ": " + err.Message());
    return failKnowledge(c, err);
  }
  auditSuccess(caller, "knowledge.delete", id);
  return c.SendStatus(204);
}

Error Server::searchKnowledge(http::Ctx& c) const {
  auto req = parseSearchBody(c);
  if (!req) return failBody(c, req.error());
  // Counts characters, not bytes, so a two-byte letter such as "ş" counts once: 4000 pass and 4001
  // do not. Trimming is for the count alone; the service gets the query as sent.
  if (unicode::RuneCount(unicode::TrimSpace(req->Query)) > kMaxSearchQueryRunes) {
    // Built as the service's own validation error, so the client gets the same 400 shape, with the
    // field named, as for other invalid input.
    return failKnowledge(
        c, knowledge::Invalid({{"query", "arama metni en fazla " +
                                             std::to_string(kMaxSearchQueryRunes) +
                                             " karakter olabilir"}}));
  }
  req->UserID = callerID(c);
  auto hits = deps_.Knowledge->Search(c.RequestContext(), *req);
  if (!hits) return failKnowledge(c, hits.error());
  OJ body = OJ::object();
  body["items"] = items(*hits);
  // The number of hits in this answer, not of all matches in the store.
  body["count"] = hits->size();
  // A request that names no mode is told it ran as hybrid. The request itself is not changed and
  // reached the service with the mode empty.
  body["mode"] = req->Mode.empty() ? knowledge::ModeHybrid : req->Mode;
  return sendJSON(c, 200, body);
}

// Re-embeds for the caller's account and waits for the report before answering. A force value that
// cannot be read is a 400 and is not audited.
Error Server::reindexKnowledge(http::Ctx& c) const {
  auto force = parseFlag(c.Req().Query("force"), "force");
  if (!force) return fail(c, 400, "bad_request", force.error().Message());
  const std::string caller = callerID(c);
  auto report = deps_.Knowledge->Reindex(c.RequestContext(), caller, *force);
  if (!report) {
    auditFailure(caller, "knowledge.reindex", report.error().Message());
    return failKnowledge(c, report.error());
  }
  // Gives, for example, "force=true documents=3". The first piece must be a std::string, because
  // two plain C strings cannot be joined with +.
  auditSuccess(caller, "knowledge.reindex",
               std::string("force=") + (*force ? "true" : "false") +
                   " documents=" + std::to_string(report->Documents));
  return sendJSON(c, 202, *report);
}

}  // namespace kuvo::api
