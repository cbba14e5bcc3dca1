/*
 * Feeds hand-built errors to the mappers and to the server's error handler, with no request
 * travelling through a router, and compares the status and the exact body with what a client
 * should get. A mapper that answers returns an empty Error and leaves its answer in the context;
 * one that does not know the error returns that same error and leaves the context untouched, so
 * the tests check both the return value and the response. Mappers of the plain two-argument shape
 * share one table runner, while the handler gets a server with a capturing logger, since what it
 * logs is checked too.
 */
#include <gtest/gtest.h>

#include "internal/api/api.hpp"
#include "internal/api/test_app.hpp"
#include "internal/conversation/conversation.hpp"
#include "internal/conversation/memory_repo.hpp"
#include "internal/conversation/service.hpp"
#include "internal/knowledge/knowledge.hpp"
#include "internal/llm/llm.hpp"
#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/http/server.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/limits/turns.hpp"

namespace kuvo::api {
namespace {

using apitest::Body;

// Gives the mappers a context to write into without a connection. The method and path are filled
// because handleError logs both. Until something answers, the response keeps status 0 and an empty
// body, which the hand-back tests rely on.
http::Ctx MakeCtx() {
  http::Request r;
  r.method = "GET";
  r.path = r.raw_path = "/api/x";
  return http::Ctx(std::move(r), Context::Background());
}

// Covers the named statuses and both sides of the default: 405, 426, 429 and 499 have no case of
// their own and lie below 500, so they give bad_request, while 500 and 503 give internal. 403
// gives unauthorized here; the permission_denied of a tool refusal is passed by failDomain itself
// and does not come through this function.
TEST(ErrorsTest, StatusToCode) {
  struct Case {
    int status;
    std::string code;
  } cases[] = {{400, "bad_request"}, {401, "unauthorized"}, {403, "unauthorized"},
               {404, "not_found"},   {405, "bad_request"},  {409, "conflict"},
               {413, "too_large"},   {426, "bad_request"},  {429, "bad_request"},
               {499, "bad_request"}, {500, "internal"},     {503, "internal"}};
  // The status is streamed into the failure text because the rows have no name to tell them apart.
  for (const auto& tc : cases) EXPECT_EQ(httpCodeToErrorCode(tc.status), tc.code) << tc.status;
}

// One error and the answer a mapper gives it.
struct MappingCase {
  // Shown in the trace when a row fails; it plays no part in the check.
  std::string name;
  Error err;
  int status;
  // The whole body as text, so key order counts: code, message, then fields, in the order
  // failFields inserts them. With no field errors the fields key is left out, not sent as an empty
  // list.
  std::string body;
};

// Takes a free function of the shape (Ctx&, const Error&). failEmbedding has a third parameter and
// does not fit, so it is exercised through failKnowledge.
void ExpectMappings(Error (*mapper)(http::Ctx&, const Error&),
                    const std::vector<MappingCase>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new context for each row: a mapper writes its answer into it, and a shared one could let a
    // row pass on the answer left by the row before.
    http::Ctx c = MakeCtx();
    // An empty Error means the mapper sent the answer itself. A row that comes back non-empty was
    // handed on instead, and the checks below still run and show an untouched response.
    EXPECT_FALSE(mapper(c, tc.err));
    EXPECT_EQ(c.Res().status, tc.status);
    EXPECT_EQ(c.Res().body, tc.body);
    EXPECT_EQ(c.Res().headers.Get("Content-Type"), "application/json");
  }
}

// Many rows pin the order of the checks in failDomain. A permission error inside a FailedError
// matches both types and must give 403, not 502, because permission is tested first.
// ErrHTTPDisabled gives 501 when it comes alone but 502 inside a FailedError, because the failed
// run is tested before it.
TEST(ErrorsTest, FailDomainTable) {
  // The deadline sits under other words. The mapper finds it through the chain of causes and sends
  // its fixed text, so "bağlam" must not show up in the body.
  const Error wrapped_deadline = errors::WithCause("bağlam", ErrDeadlineExceeded);
  // The input error row escapes twice: the tool name hava"durumu is quoted inside the message as
  // "hava\"durumu", and JSON then escapes each quote and backslash again, giving
  // \"hava\\\"durumu\". The "not executable" row needs the delimiter j in its raw string, since
  // its text contains a closing parenthesis followed by a quote, which would end a plain R"(
  // literal. Text handed to Body already carries its JSON escapes.
  ExpectMappings(failDomain, {
      {"tool validation with fields",
       tool::NewValidationError({{"name", "zorunlu"}, {"version", "geçersiz"}}), 400,
       R"({"error":{"code":"validation_error","message":"tool geçersiz","fields":[{"field":"name","message":"zorunlu"},{"field":"version","message":"geçersiz"}]}})"},
      {"tool validation without fields", tool::NewValidationError({}), 400,
       R"({"error":{"code":"validation_error","message":"tool geçersiz"}})"},
      {"tool input error", tool::NewInputError("hava\"durumu", {{"a", "x"}, {"b", "y"}}), 400,
       R"({"error":{"code":"validation_error","message":"tool \"hava\\\"durumu\" girdisi geçersiz: 2 hata","fields":[{"field":"a","message":"x"},{"field":"b","message":"y"}]}})"},
      {"permission inside a failed run",
       tool::NewFailedError("t", "", tool::NewPermissionError({"t", {}, {}})), 403,
       R"({"error":{"code":"permission_denied","message":"bu tool için yetkiniz yok"}})"},
      {"disabled", errors::Wrap(tool::ErrDisabled, "x"), 409,
       R"({"error":{"code":"conflict","message":"tool devre dışı bırakılmış"}})"},
      {"not executable", tool::ErrNotExecutable, 501,
       R"j({"error":{"code":"not_implemented","message":"bu tool için çalıştırılabilir uygulama yok (yalnızca tanımı kayıtlı)"}})j"},
      {"builtin", tool::ErrBuiltinUndeletable, 409,
       R"({"error":{"code":"conflict","message":"yerleşik tool silinemez; kapatabilirsiniz"}})"},
      {"failed run", tool::NewFailedError("t", "uzak servis kapalı"), 502,
       R"({"error":{"code":"internal","message":"tool \"t\" başarısız: uzak servis kapalı"}})"},
      {"http tools switched off", errors::Wrap(tool::ErrHTTPDisabled, "çözülemedi"), 501,
       Body("not_implemented", "uzak (http) tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)")},
      // Met by a tool that the run called: that tool's failure, as every other.
      {"a run that met http tools switched off",
       tool::NewFailedError("t", "uzak tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false)",
                            tool::ErrHTTPDisabled),
       502,
       Body("internal",
            R"(tool \"t\" başarısız: uzak tool çalıştırma kapalı (TOOL_HTTP_ENABLED=false))")},
      {"tool not found, wrapped twice",
       errors::WithCause("yok", errors::WithCause("tool: bulunamadı", tool::ErrNotFound)), 404,
       R"({"error":{"code":"not_found","message":"tool bulunamadı"}})"},
      {"duplicate", tool::ErrDuplicateName, 409,
       R"({"error":{"code":"conflict","message":"bu ada sahip bir tool zaten var"}})"},
      {"conversation", errors::Wrap(conversation::ErrNotFound, "get"), 404,
       R"({"error":{"code":"not_found","message":"konuşma bulunamadı"}})"},
      {"empty message", conversation::ErrEmptyMessage, 400,
       R"({"error":{"code":"bad_request","message":"mesaj boş olamaz"}})"},
      {"deadline", wrapped_deadline, 504,
       R"({"error":{"code":"llm_error","message":"istek zaman aşımına uğradı"}})"},
      {"canceled", ErrCanceled, 499,
       R"({"error":{"code":"bad_request","message":"istek iptal edildi"}})"},
  });
}

// The knowledge rows that no request reaches easily; the rest falls to the shared mappers.
TEST(ErrorsTest, FailKnowledgeTable) {
  // The words start with the sentinel's own and add the limit, with the sentinel as cause: the
  // cause picks the 413, and the full text is what the client reads. A mapper that sent the
  // sentinel's message alone would lose the 5242880 and fail this row.
  const Error too_large = errors::WithCause(
      knowledge::ErrTooLarge.Message() + " (en fazla 5242880 bayt)", knowledge::ErrTooLarge);
  // The last three rows pass through all of failKnowledge's own checks. The missing model is
  // answered by failEmbedding; the provider error goes on to failLLM, which answers 502 although
  // the provider said 500; the deadline ends in failDomain with 504. In the first row the "ingest"
  // wrapper is dropped, as the typed error is found beneath it.
  ExpectMappings(failKnowledge, {
      {"validation inside a wrapper",
       errors::Wrap(knowledge::Invalid({{"title", "uzun"}, {"text", "gerekli"}}), "ingest"), 400,
       R"({"error":{"code":"validation_error","message":"belge geçersiz","fields":[{"field":"title","message":"uzun"},{"field":"text","message":"gerekli"}]}})"},
      {"duplicate", knowledge::Duplicate("doc_1"), 409,
       Body("conflict", "aynı içerik zaten yüklü (belge doc_1)")},
      {"too large, with the service's detail", too_large, 413,
       Body("too_large", "knowledge: belge çok büyük (en fazla 5242880 bayt)")},
      {"too many chunks", knowledge::ErrTooManyChunks, 413,
       Body("too_large", "knowledge: belge çok fazla parçaya bölündü")},
      {"no readable text", knowledge::ErrNoReadableText, 400,
       Body("bad_request", "knowledge: belgede okunabilir metin yok")},
      {"no embedding model at the provider", errors::Wrap(llm::ErrEmbedModelMissing, "embed"), 503,
       Body("llm_error", "embedding sağlayıcısı yapılandırılmamış (OLLAMA_EMBED_MODEL ayarla)")},
      {"provider failure", llm::NewProviderError("ollama", 500, "model yüklenemedi"), 502,
       Body("llm_error", "LLM sağlayıcısı hata döndürdü: model yüklenemedi")},
      {"a deadline, through the shared mapping", ErrDeadlineExceeded, 504,
       Body("llm_error", "istek zaman aşımına uğradı")},
  });
}

// One context serves all three calls because none of them may write to it. SameAs asks for the
// very same error, not an equal text, so the handler that gets it next still sees the full chain
// of causes. failKnowledge hands it back after trying failEmbedding and failDomain as well.
TEST(ErrorsTest, FailDomainHandsBackUnknownErrors) {
  http::Ctx c = MakeCtx();
  const Error unknown = errors::New("disk dolu");
  EXPECT_TRUE(failDomain(c, unknown).SameAs(unknown));
  EXPECT_TRUE(failWorkflow(c, unknown).SameAs(unknown));
  EXPECT_TRUE(failKnowledge(c, unknown).SameAs(unknown));
  // An answer written here as well as a returned error would mean two answers to one request, the
  // mapper's and then the handler's.
  EXPECT_EQ(c.Res().status, 0);
  EXPECT_EQ(c.Res().body, "");
}

// A tool whose write the store could not tell did not fail: handed back, it is answered as every
// write of unknown outcome (handleError), not as a failed run.
TEST(ErrorsTest, FailDomainHandsBackAToolWriteOfUnknownOutcome) {
  http::Ctx c = MakeCtx();
  // This error matches two checks in failDomain: it is a FailedError, and its cause chain holds
  // ErrOutcomeUnknown. The second is tested first; the other way round the client would get a 502.
  const Error unknown = tool::NewFailedError(
      "notify.send", storage::ErrOutcomeUnknown.Message(),
      errors::WithCause("eklenemedi", storage::ErrOutcomeUnknown));
  EXPECT_TRUE(failDomain(c, unknown).SameAs(unknown));
  EXPECT_EQ(c.Res().status, 0);
}

// failLLM has no hand-back: each error gets a 502, and the text alone varies. A non-zero provider
// status (503) means it answered with an error, zero means it was not reached, even under a
// wrapper. An error of another type gets the general text, so "başka" stays out of the body.
TEST(ErrorsTest, FailLLM) {
  struct Case {
    Error err;
    std::string message;
  } cases[] = {
      {llm::NewProviderError("ollama", 503, "meşgul"), "LLM sağlayıcısı hata döndürdü: meşgul"},
      {errors::Wrap(llm::NewProviderError("ollama", 0, "bağlantı reddedildi"), "liste"),
       "LLM sağlayıcısına ulaşılamadı: bağlantı reddedildi"},
      {errors::New("başka"), "LLM isteği başarısız"},
  };
  for (const auto& tc : cases) {
    http::Ctx c = MakeCtx();
    EXPECT_FALSE(failLLM(c, tc.err));
    EXPECT_EQ(c.Res().status, 502);
    // The message is spliced in without escaping, which holds while no row contains a quote or a
    // backslash.
    EXPECT_EQ(c.Res().body,
              R"({"error":{"code":"llm_error","message":")" + tc.message + R"("}})");
  }
}

TEST(ErrorsTest, ErrorHandlerHidesUnexpectedErrorsAndKeepsFrameworkMessages) {
  auto cap = log::NewCaptureLogger();
  // The conversation service is the one dependency given: handleError uses the logger and free
  // functions, so the other services can stay unset.
  auto srv = New(Context::Background(), cap.logger, Config{},
                 Deps{.Conversations = conversation::NewService(conversation::NewMemoryRepo())});
  // Several rows depend on the order inside handleError. The request without a thread is also a
  // StatusError of 503, so ErrNoWorker must be tested first, or the client would read "Service
  // Unavailable" and an error would be logged. In the full store row, 11 bytes are charged against
  // an account limit of 10; the answer keeps the store's sentence and drops the service's prefix
  // around it.
  struct Case {
    Error err;
    int status;
    std::string body;
    // Whether the "http hata" line is expected. The row without a request thread does log, but as
    // a warning with other words, so it is false there.
    bool logged;
  } cases[] = {
      {errors::New("gizli iç ayrıntı"), 500,
       R"({"error":{"code":"internal","message":"beklenmeyen sunucu hatası"}})", true},
      {http::NewStatusError(404, "Cannot GET /x"), 404,
       R"({"error":{"code":"not_found","message":"Cannot GET /x"}})", false},
      {errors::Wrap(http::NewStatusError(403, "Forbidden"), "x"), 403,
       R"({"error":{"code":"unauthorized","message":"Forbidden"}})", false},
      {http::NewStatusError(503, "Service Unavailable"), 503,
       R"({"error":{"code":"internal","message":"Service Unavailable"}})", true},
      // A store that could not reach the database, under a repository's and a service's words.
      {errors::Wrap(errors::Wrap(errors::WithCause("No suitable servers found",
                                                   storage::ErrUnavailable),
                                 "mongostore: konuşmalar listelenemedi"),
                    "liste"),
       503,
       R"({"error":{"code":"internal","message":"veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin"}})",
       true},
      // A write that may have been kept, under a service's words: not told as failed.
      {errors::Wrap(storage::OutcomeUnknown(errors::New("anı eklenemedi"),
                                            errors::New("okunamadı")),
                    "anı"),
       503,
       R"({"error":{"code":"internal","message":"veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı isteği biraz sonra yeniden gönderebilirsiniz"}})",
       true},
      // A request that found no request thread within its wait: it never ran, and says so.
      {errors::Typed(http::StatusError{503, "Service Unavailable"}, "Service Unavailable",
                     http::ErrNoWorker),
       503,
       R"({"error":{"code":"internal","message":"sunucu meşgul: istek sıra beklerken süresi doldu ve hiç çalıştırılmadı; biraz sonra yeniden deneyin"}})",
       false},
      // A full in-memory store under a service's words: the store's own, and no error logged.
      {errors::Wrap(limits::Budget(10, 100).Charge("knowledge", "u", 11),
                    "knowledge: parçalar kaydedilemedi"),
       413,
       R"({"error":{"code":"too_large","message":"knowledge: hesabın bellek içi depolardaki yeri doldu (en fazla 10 bayt); yer açmak için kayıt silin"}})",
       false},
      // An account past its share of searches at once, under a service's words: told so, as a
      // refusal to try again, and no error logged.
      {errors::Wrap(limits::ErrSearchesBusy, "knowledge: arama"), 503,
       R"({"error":{"code":"internal","message":"bu hesabın aynı anda çalışan 2 araması var; biri bitince yeniden deneyin"}})",
       false},
  };
  for (const auto& tc : cases) {
    // The sink gathers lines across calls; without this, a line from an earlier row would count
    // for the next one.
    cap.sink->Clear();
    http::Ctx c = MakeCtx();
    srv->handleError(c, tc.err);
    EXPECT_EQ(c.Res().status, tc.status);
    EXPECT_EQ(c.Res().body, tc.body);
    // Comparing with the flag checks both ways: the line must be there when expected and absent
    // when not.
    EXPECT_EQ(cap.sink->Contains("msg=\"http hata\""), tc.logged) << cap.sink->Text();
    // Also catches an error-level line with different words in a row that expects none; a warning
    // is allowed.
    EXPECT_FALSE(cap.sink->Contains("level=ERROR") && !tc.logged);
  }
  cap.sink->Clear();
  http::Ctx c = MakeCtx();
  // The table looks for the message alone; this call checks that the status is logged with it as a
  // field.
  srv->handleError(c, http::NewStatusError(503, "Service Unavailable"));
  EXPECT_TRUE(cap.sink->Contains("code=503")) << cap.sink->Text();
}

}  // namespace
}  // namespace kuvo::api
