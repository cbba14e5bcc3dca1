// Error bodies and the mapping of errors to statuses: the one place where a service's error
// becomes what the client sees.

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/conversation/conversation.hpp"
#include "internal/knowledge/knowledge.hpp"
#include "internal/llm/llm.hpp"
#include "internal/skill/skill.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"
#include "internal/storage/told.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/tool.hpp"
#include "internal/workflow/workflow.hpp"
#include "pkg/json/json.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::api {
Error failFields(http::Ctx& c, int status, std::string_view code, std::string_view message,
                 const std::vector<errors::FieldError>& fields) {
  nlohmann::ordered_json e;
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  if (!fields.empty()) {
    e["fields"] = fields;
  }
  nlohmann::ordered_json body;
  body["error"] = std::move(e);
  c.Status(status);
  return c.SendJSON(json::Encode(body));
}

Error fail(http::Ctx& c, int status, std::string_view code, std::string_view message) {
  return failFields(c, status, code, message, {});
}

std::string httpCodeToErrorCode(int status) {
  switch (status) {
    case 400: return "bad_request";
    case 401: return "unauthorized";
    case 403: return "unauthorized";
    case 404: return "not_found";
    case 409: return "conflict";
    case 413: return "too_large";
    default: return status >= 500 ? "internal" : "bad_request";
  }
}

void Server::handleError(http::Ctx& c, const Error& err) const {
  if (errors::Is(err, http::ErrNoWorker)) {
    // No request thread came free for the caller within the wait (its own requests held its
    // share, or callers holding fewer went first): nothing ran, so the same request can simply
    // come again.
    log_->Warn("http istek sırada kaldı", {{"method", c.Method()}, {"path", c.Path()}});
    fail(c, 503, "internal",
         "sunucu meşgul: istek sıra beklerken süresi doldu ve hiç çalıştırılmadı; biraz sonra "
         "yeniden deneyin");
    return;
  }
  if (const http::StatusError* se = http::AsStatusError(err)) {
    if (se->status >= 500) {
      log_->Error("http hata", {{"method", c.Method()},
                                {"path", c.Path()},
                                {"code", se->status},
                                {"err", se->message}});
    }
    fail(c, se->status, httpCodeToErrorCode(se->status), se->message);
    return;
  }
  // A full in-memory store is the caller's limit, whichever handler let it through.
  if (const Error full = storeFull(err)) {
    fail(c, 413, "too_large", full.Message());
    return;
  }
  // An account that already runs its share of searches of the in-memory stores: its own limit,
  // told as it is, the same request passing once one of its searches ends.
  if (errors::Is(err, limits::ErrSearchesBusy)) {
    fail(c, 503, "internal", limits::ErrSearchesBusy.Message());
    return;
  }
  log_->Error("http hata", {{"method", c.Method()}, {"path", c.Path()}, {"err", err}});
  // A write whose fate the store could not tell is not said to have failed: sent again, the
  // same request stores it once.
  if (errors::Is(err, storage::ErrOutcomeUnknown)) {
    fail(c, 503, "internal", storage::kToldUnknown);
    return;
  }
  if (errorStatus(err) == 503) {
    fail(c, 503, "internal", storage::kToldUnavailable);
    return;
  }
  fail(c, 500, "internal", "beklenmeyen sunucu hatası");
}

int errorStatus(const Error& err) {
  if (const http::StatusError* se = http::AsStatusError(err)) return se->status;
  if (storeFull(err)) return 413;
  // The database could not be reached: nothing is wrong with the request, and the same request
  // may succeed in a moment, which 503 tells a client. The code stays the one every other 503 of
  // this API carries.
  if (errors::Is(err, storage::ErrUnavailable) || errors::Is(err, limits::ErrSearchesBusy)) {
    return 503;
  }
  return 500;
}

Error failDomain(http::Ctx& c, const Error& err) {
  // The order is part of the contract: a tool failure that wraps a permission error is a 403,
  // an error that wraps both "not found" and a deadline is a 404.
  if (const auto* v = errors::As<tool::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "tool geçersiz", v->Errors);
  }
  if (const auto* v = errors::As<tool::InputError>(err)) {
    return failFields(c, 400, "validation_error", v->Error(), v->Errors);
  }
  if (errors::Is(err, tool::ErrForbidden) || errors::As<tool::PermissionError>(err)) {
    return fail(c, 403, "permission_denied", "bu tool için yetkiniz yok");
  }
  if (errors::Is(err, tool::ErrDisabled)) {
    return fail(c, 409, "conflict", "tool devre dışı bırakılmış");
  }
  if (errors::Is(err, tool::ErrNotExecutable)) {
    return fail(c, 501, "not_implemented",
                "bu tool için çalıştırılabilir uygulama yok (yalnızca tanımı kayıtlı)");
  }
  if (errors::Is(err, tool::ErrBuiltinUndeletable)) {
    return fail(c, 409, "conflict", "yerleşik tool silinemez; kapatabilirsiniz");
  }
  // A tool whose write the store could not tell did not fail: handed back, it is told as every
  // write of unknown outcome.
  if (errors::Is(err, storage::ErrOutcomeUnknown)) return err;
  if (const auto* f = errors::As<tool::FailedError>(err)) {
    // A tool that failed for the store is answered as the store's failure, by the error handler.
    if (storage::Failed(err)) return err;
    return fail(c, 502, "internal", f->Error());
  }
  // This server's setting, not its failure: told as a kind of tool it does not run. Below the
  // failed run, since a tool that met it inside its own run failed as any other.
  if (errors::Is(err, tool::ErrHTTPDisabled)) {
    return fail(c, 501, "not_implemented",
                "uzak (http) tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)");
  }
  if (errors::Is(err, tool::ErrNotFound)) return fail(c, 404, "not_found", "tool bulunamadı");
  if (errors::Is(err, tool::ErrDuplicateName)) {
    return fail(c, 409, "conflict", "bu ada sahip bir tool zaten var");
  }
  if (const auto* v = errors::As<skill::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "skill geçersiz", v->Errors);
  }
  if (errors::Is(err, skill::ErrNotFound)) return fail(c, 404, "not_found", "skill bulunamadı");
  if (errors::Is(err, skill::ErrDuplicateName)) {
    return fail(c, 409, "conflict", "bu ada sahip bir skill zaten var");
  }
  // The names a copy may take are all taken: the service's words name the skill.
  if (const Error taken = wordsOf(err, skill::ErrNoFreeCopyName)) {
    return fail(c, 409, "conflict", taken.Message());
  }
  if (errors::Is(err, skill::ErrNotRunnable)) {
    return fail(c, 409, "conflict", "skill çalıştırılamaz durumda");
  }
  if (errors::Is(err, skill::ErrUnsupportedExecutor)) {
    return fail(c, 501, "not_implemented", "bu yürütücü henüz desteklenmiyor");
  }
  if (errors::Is(err, skill::ErrToolSystemMissing)) {
    return fail(c, 503, "internal", "tool sistemi bağlı değil");
  }
  if (errors::Is(err, conversation::ErrNotFound)) {
    return fail(c, 404, "not_found", "konuşma bulunamadı");
  }
  if (errors::Is(err, conversation::ErrEmptyMessage)) {
    return fail(c, 400, "bad_request", "mesaj boş olamaz");
  }
  if (errors::Is(err, ErrDeadlineExceeded)) {
    return fail(c, 504, "llm_error", "istek zaman aşımına uğradı");
  }
  if (errors::Is(err, ErrCanceled)) return fail(c, 499, "bad_request", "istek iptal edildi");
  return err;
}

Error wordsOf(const Error& err, const Error& sentinel) {
  for (Error e = err; e; e = e.Cause()) {
    if (e.Cause().SameAs(sentinel)) return e;
  }
  return {};
}

Error storeFull(const Error& err) {
  // The store's own words ("knowledge: ..."), without what the callers on the way added.
  return wordsOf(err, limits::ErrStoreFull);
}

Error failWorkflow(http::Ctx& c, const Error& err) {
  if (const auto* v = errors::As<workflow::ValidationError>(err)) {
    // A graph that was saved but cannot run is a conflict with this server, not a bad request.
    if (v->NotRunnable) {
      return failFields(c, 409, "validation_error", "akış kaydedilebilir ama çalıştırılamaz",
                        v->Errors);
    }
    return failFields(c, 400, "validation_error", "akış geçersiz", v->Errors);
  }
  if (const auto* v = errors::As<workflow::CapabilityError>(err)) {
    return fail(c, 501, "not_implemented", v->Text());
  }
  // The concurrency limit has no code of its own. Its text says which limit it was: the
  // server's, or the share of one account.
  if (errors::Is(err, workflow::ErrTooManyConcurrent)) {
    return fail(c, 429, "conflict", err.Message());
  }
  if (errors::Is(err, workflow::ErrShuttingDown)) {
    return fail(c, 503, "internal", workflow::ErrShuttingDown.Message());
  }
  if (errors::Is(err, workflow::ErrAlreadyFinished)) {
    return fail(c, 409, "conflict", "yürütme zaten bitmiş");
  }
  if (errors::Is(err, workflow::ErrNotFound)) {
    return fail(c, 404, "not_found", "akış ya da yürütme bulunamadı");
  }
  return err;
}

Error failKnowledge(http::Ctx& c, const Error& err) {
  if (const auto* v = errors::As<knowledge::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "belge geçersiz", v->Errors);
  }
  if (const auto* d = errors::As<knowledge::DuplicateError>(err)) {
    return fail(c, 409, "conflict", "aynı içerik zaten yüklü (belge " + d->DocumentID + ")");
  }
  if (errors::Is(err, knowledge::ErrNotFound)) return fail(c, 404, "not_found", "belge bulunamadı");
  // These carry the service's own detail (the limit, the refused format), so the whole text.
  if (errors::Is(err, knowledge::ErrTooLarge) || errors::Is(err, knowledge::ErrTooManyChunks)) {
    return fail(c, 413, "too_large", err.Message());
  }
  if (errors::Is(err, knowledge::ErrUnsupportedFormat)) {
    return fail(c, 415, "bad_request", err.Message());
  }
  if (errors::Is(err, knowledge::ErrNoReadableText)) {
    return fail(c, 400, "bad_request", err.Message());
  }
  return failEmbedding(c, err, knowledge::ErrEmbedderMissing);
}

Error failEmbedding(http::Ctx& c, const Error& err, const Error& missing) {
  if (errors::Is(err, missing) || errors::Is(err, llm::ErrEmbedModelMissing)) {
    return fail(c, 503, "llm_error",
                "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)");
  }
  if (errors::As<llm::ProviderError>(err)) return failLLM(c, err);
  return failDomain(c, err);
}

Error failLLM(http::Ctx& c, const Error& err) {
  if (const auto* pe = errors::As<llm::ProviderError>(err)) {
    if (pe->StatusCode != 0) {
      return fail(c, 502, "llm_error", "LLM sağlayıcısı hata döndürdü: " + pe->Message);
    }
    return fail(c, 502, "llm_error", "LLM sağlayıcısına ulaşılamadı: " + pe->Message);
  }
  return fail(c, 502, "llm_error", "LLM isteği başarısız");
}

}  // namespace kuvo::api
