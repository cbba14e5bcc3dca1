// The administration of behaviour profiles.

#include <nlohmann/json.hpp>

#include "internal/api/api.hpp"
#include "internal/persona/persona.hpp"
#include "internal/storage/errors.hpp"
#include "pkg/json/json.hpp"

namespace kuvo::api {
namespace {

using OJ = nlohmann::ordered_json;

// Sorts a service error by kind and writes the reply itself, except for a store failure. That one
// is handed back unanswered, so callers must return it straight away and leave the response to the
// error handler, which turns an unknown outcome into a 503.
Error failPersona(http::Ctx& c, const Error& err) {
  if (const auto* v = errors::As<persona::ValidationError>(err)) {
    return failFields(c, 400, "validation_error", "profil geçersiz", v->Errors);
  }
  if (errors::Is(err, persona::ErrNotFound)) {
    return fail(c, 404, "not_found", "profil bulunamadı");
  }
  // A store that failed is answered as on every route, by the error handler: a write whose
  // outcome is unknown as unknown, never as failed.
  if (storage::Failed(err)) return err;
  return fail(c, 500, "internal", "profil işlemi başarısız");
}

// A key missing from the body leaves its member at the default, so the service sees an empty name
// or role and not a parse failure. A value of the wrong type, such as a number for name, stops at
// that read and comes back as an error for failBody.
Result<persona::ProfileInput> personaInput(const http::Ctx& c) {
  auto body = parseBody(c);
  if (!body) return Fail(body.error());
  persona::ProfileInput in;
  if (Error err = json::Read(*body, "name", in.Name)) return Fail(err);
  if (Error err = json::Read(*body, "role", in.Role)) return Fail(err);
  if (Error err = json::Read(*body, "instructions", in.Instructions)) return Fail(err);
  if (Error err = json::Read(*body, "notes", in.Notes)) return Fail(err);
  if (Error err = json::Read(*body, "assignedUserIds", in.AssignedUserIDs)) return Fail(err);
  return in;
}

}  // namespace

Error Server::listPersonas(http::Ctx& c) const {
  auto profiles = deps_.Personas->List(c.RequestContext());
  if (!profiles) return failPersona(c, profiles.error());
  // Starting from an array makes an empty list encode as [] and not as null.
  OJ items = OJ::array();
  for (const persona::Profile& p : *profiles) {
    OJ item;
    to_json(item, p);
    items.push_back(std::move(item));
  }
  OJ body = OJ::object();
  // Taken before the move below, after which items no longer holds the elements to count.
  const std::size_t count = items.size();
  body["items"] = std::move(items);
  body["count"] = count;
  return sendJSON(c, 200, body);
}

Error Server::createPersona(http::Ctx& c) const {
  auto in = personaInput(c);
  if (!in) return failBody(c, in.error());
  auto made = deps_.Personas->Create(c.RequestContext(), *in);
  if (!made) return failPersona(c, made.error());
  // Name and user count come from the stored profile, so the log shows what the service made of
  // the input.
  log_->Info("kullanıcı profili oluşturuldu",
             {{"profil", made->Name},
              {"kullanici", static_cast<std::int64_t>(made->AssignedUserIDs.size())},
              {"yonetici", callerID(c)}});
  OJ body;
  to_json(body, *made);
  return sendJSON(c, 201, body);
}

Error Server::updatePersona(http::Ctx& c) const {
  auto in = personaInput(c);
  if (!in) return failBody(c, in.error());
  auto changed = deps_.Personas->Update(c.RequestContext(), c.Param("id"), *in);
  if (!changed) return failPersona(c, changed.error());
  log_->Info("kullanıcı profili güncellendi",
             {{"profil", changed->Name},
              {"kullanici", static_cast<std::int64_t>(changed->AssignedUserIDs.size())},
              {"yonetici", callerID(c)}});
  OJ body;
  to_json(body, *changed);
  return sendJSON(c, 200, body);
}

Error Server::deletePersona(http::Ctx& c) const {
  const std::string id = c.Param("id");
  if (Error err = deps_.Personas->Delete(c.RequestContext(), id)) return failPersona(c, err);
  // Only the id can be logged, since Delete returns no profile to take a name from.
  log_->Info("kullanıcı profili silindi", {{"profil", id}, {"yonetici", callerID(c)}});
  return c.SendStatus(204);
}

}  // namespace kuvo::api
