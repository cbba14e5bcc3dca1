// Error bodies and the mapping of errors to statuses: the one place where a service's error
// becomes what the client sees.

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/conversation/conversation.hpp"
#include "internal/llm/llm.hpp"
#include "internal/tool/permission.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::api {
namespace {

template <class FieldErrors>
std::vector<fieldError> CopyFields(const FieldErrors& in) {
  std::vector<fieldError> out;
  out.reserve(in.size());
  for (const auto& f : in) out.push_back({f.Field, f.Message});
  return out;
}

}  // namespace

Error failFields(http::Ctx& c, int status, std::string_view code, std::string_view message,
                 const std::vector<fieldError>& fields) {
  nlohmann::ordered_json e;
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  if (!fields.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& f : fields) {
      nlohmann::ordered_json item;
      item["field"] = f.field;
      item["message"] = f.message;
      list.push_back(std::move(item));
    }
    e["fields"] = std::move(list);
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
  log_->Error("http hata", {{"method", c.Method()}, {"path", c.Path()}, {"err", err}});
  fail(c, 500, "internal", "beklenmeyen sunucu hatası");
}

Error failDomain(http::Ctx& c, const Error& err) {
  // The order is part of the contract: a tool failure that wraps a permission error is a 403,
  // an error that wraps both "not found" and a deadline is a 404.
  if (const auto* v = errors::As<tool::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "tool geçersiz", CopyFields(v->Errors));
  }
  if (const auto* v = errors::As<tool::InputError>(err)) {
    return failFields(c, 400, "validation_error", v->Error(), CopyFields(v->Errors));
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
  if (const auto* f = errors::As<tool::FailedError>(err)) {
    return fail(c, 502, "internal", f->Error());
  }
  if (errors::Is(err, tool::ErrNotFound)) return fail(c, 404, "not_found", "tool bulunamadı");
  if (errors::Is(err, tool::ErrDuplicateName)) {
    return fail(c, 409, "conflict", "bu ada sahip bir tool zaten var");
  }
  // The skill catalogue's kinds join here, between the tool and the conversation rows, once
  // that package exists.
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

Error failWorkflow(http::Ctx& c, const Error& err) {
  // The workflow engine's kinds are matched here once that package exists; until then no
  // workflow error can occur and every error goes to the generic 500.
  (void)c;
  return err;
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
