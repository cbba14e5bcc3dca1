#include "internal/tool/registry.hpp"

#include <algorithm>
#include <mutex>

#include "internal/storage/readback.hpp"
#include "internal/tool/http_tool.hpp"

#include "pkg/id/id.hpp"
#include "pkg/unicode/unicode.hpp"

namespace kuvo::tool {

namespace {

// The caller of a run is known only from the request; a stored configuration must never be
// able to name one.
void dropCallerKeys(Tool& t) {
  if (!t.Config.is_object()) return;
  for (std::string_view key : kCallerKeys) t.Config.erase(key);
}

// The record's rules plus, for an "http" record, the parts of its request that could never
// be sent safely (a method or header that would split the request).
std::vector<FieldError> allErrors(const Tool& t) {
  auto errs = Validate(t);
  for (auto& e : HTTPConfigErrors(t)) errs.push_back(std::move(e));
  return errs;
}

Error validationError(const Tool& t) {
  auto errs = allErrors(t);
  if (errs.empty()) return {};
  return NewValidationError(std::move(errs));
}

bool sameDefinition(const Tool& stored, const Tool& def) {
  return stored.Permissions == def.Permissions && stored.Risk == def.Risk &&
         stored.Version == def.Version && stored.Title == def.Title &&
         stored.Description == def.Description && stored.TimeoutMs == def.TimeoutMs &&
         stored.UI == def.UI && stored.InputSchema == def.InputSchema &&
         stored.OutputSchema == def.OutputSchema;
}

}  // namespace

Registry::Registry(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus,
                   std::shared_ptr<const timefmt::Clock> clock)
    : repo_(std::move(repo)), bus_(std::move(bus)), clock_(std::move(clock)) {}

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<Repository> repo,
                                      std::shared_ptr<event::Bus> bus) {
  return std::make_shared<Registry>(std::move(repo), std::move(bus));
}

timefmt::Time Registry::now() const { return clock_ ? clock_->Now() : timefmt::System().Now(); }

void Registry::publish(const event::Type& type, const Tool& t) const {
  if (!bus_) return;
  event::Event ev;
  ev.Type = type;
  ev.Data = nlohmann::json{{"id", t.ID}, {"name", t.Name}};
  bus_->Publish(Context::Background(), std::move(ev));
}

Result<Tool> Registry::Register(const Context& ctx, const Tool& t) {
  Tool c = t.Clone();
  c.ID = id::New("tool");
  c.Builtin = false;
  dropCallerKeys(c);
  Normalize(c);
  if (Error err = validationError(c)) return Fail(err);
  c.CreatedAt = c.UpdatedAt = now();
  Error err = repo_->Create(ctx, c);
  changed();
  if (err) return Fail(err);
  publish(event::kToolRegistered, c);
  return c;
}

Result<Tool> Registry::Update(const Context& ctx, std::string_view id, const Tool& t) {
  auto stored = repo_->Get(ctx, id);
  if (!stored) return Fail(stored.error());
  Tool c = t.Clone();
  c.ID = stored->ID;
  c.CreatedAt = stored->CreatedAt;
  c.Builtin = stored->Builtin;
  dropCallerKeys(c);
  Normalize(c);
  if (Error err = validationError(c)) return Fail(err);
  c.UpdatedAt = now();
  Error err = repo_->Update(ctx, c);
  changed();
  if (err) return Fail(err);
  publish(event::kToolUpdated, c);
  return c;
}

Result<Tool> Registry::SetStatus(const Context& ctx, std::string_view id, const Status& status) {
  auto stored = repo_->Get(ctx, id);
  if (!stored) return Fail(stored.error());
  if (!status.Valid()) {
    return Fail(NewValidationError({{"status", "enabled veya disabled olmalı"}}));
  }
  stored->Status = status;
  stored->UpdatedAt = now();
  Error err = repo_->Update(ctx, *stored);
  changed();
  if (err) return Fail(err);
  publish(event::kToolUpdated, *stored);
  return std::move(*stored);
}

Error Registry::Delete(const Context& ctx, std::string_view id) {
  auto stored = repo_->Get(ctx, id);
  if (!stored) return stored.error();
  if (stored->Builtin) return ErrBuiltinUndeletable;
  Error err = repo_->Delete(ctx, stored->ID);
  changed();
  if (err) return err;
  publish(event::kToolDeleted, *stored);
  return {};
}

Result<Tool> Registry::Get(const Context& ctx, std::string_view id) { return repo_->Get(ctx, id); }

Result<Tool> Registry::GetByName(const Context& ctx, std::string_view name) {
  return repo_->GetByName(ctx, name);
}

Result<std::vector<Tool>> Registry::List(const Context& ctx, const ListFilter& filter, int limit,
                                         int offset) {
  return repo_->List(ctx, filter, limit, offset);
}

Result<std::vector<FieldError>> Registry::Validate(const Context& ctx, std::string_view id,
                                                   const Tool& t) {
  Tool c = t.Clone();
  dropCallerKeys(c);
  Normalize(c);
  std::vector<FieldError> errs = allErrors(c);
  if (!c.Name.empty()) {
    auto other = repo_->GetByName(ctx, c.Name);
    if (other) {
      if (other->ID != id) errs.push_back({"name", "bu ada sahip bir tool zaten var"});
    } else if (!errors::Is(other.error(), ErrNotFound)) {
      return Fail(other.error());
    }
  }
  return errs;
}

void Registry::Bind(std::string_view name, Handler h) {
  std::string key = unicode::TrimSpace(name);
  {
    std::unique_lock lock(mu_);
    handlers_[std::move(key)] = std::move(h);
  }
  changed();
}

bool Registry::ExecutableTool(const Tool* t) const {
  if (t == nullptr) return false;
  std::shared_lock lock(mu_);
  if (handlers_.contains(t->Name)) return true;
  return t->Kind == kKindHTTP && http_.Enabled && http_factory_ != nullptr;
}

Result<Tool> Registry::Find(const Context& ctx, std::string_view ref) {
  std::string key = unicode::TrimSpace(ref);
  if (key.empty()) return Fail(ErrNotFound);
  auto found = repo_->GetByName(ctx, key);
  if (found || !errors::Is(found.error(), ErrNotFound)) return found;
  return repo_->Get(ctx, key);
}

Result<Resolved> Registry::Resolve(const Context& ctx, std::string_view ref) {
  auto found = Find(ctx, ref);
  if (!found) return Fail(found.error());
  Handler h;
  HTTPPolicy policy;
  HTTPHandlerFactory factory;
  {
    std::shared_lock lock(mu_);
    if (auto it = handlers_.find(found->Name); it != handlers_.end()) h = it->second;
    policy = http_;
    factory = http_factory_;
  }
  if (h) return Resolved{std::move(*found), std::move(h)};
  if (found->Kind != kKindHTTP) return Fail(ErrNotExecutable);
  if (!policy.Enabled || !factory) return Fail(ErrHTTPDisabled);
  auto made = factory(*found, policy);
  if (!made) return Fail(made.error());
  return Resolved{std::move(*found), std::move(*made)};
}

void Registry::SetHTTPPolicy(HTTPPolicy p) {
  {
    std::unique_lock lock(mu_);
    http_ = p;
  }
  changed();
}

void Registry::SetHTTPHandlerFactory(HTTPHandlerFactory f) {
  {
    std::unique_lock lock(mu_);
    http_factory_ = std::move(f);
  }
  changed();
}

Result<Tool> Registry::builtinCopy(const Tool& t) const {
  Tool c = t.Clone();
  c.Builtin = true;
  c.Kind = kKindBuiltin;
  dropCallerKeys(c);
  Normalize(c);
  if (Error err = validationError(c)) return Fail(err);
  return c;
}

Result<Ensured> Registry::EnsureBuiltin(const Context& ctx, Handler h, bool enabled,
                                        const Tool& t) {
  auto c = builtinCopy(t);
  if (!c) return Fail(c.error());
  if (h) Bind(c->Name, std::move(h));
  {
    std::lock_guard lock(builtins_mu_);
    auto same = std::find_if(builtins_.begin(), builtins_.end(),
                             [&](const builtinDef& d) { return d.tool.Name == c->Name; });
    if (same == builtins_.end()) {
      builtins_.push_back(builtinDef{t, enabled});
    } else {
      *same = builtinDef{t, enabled};
    }
  }
  // Chosen once: every try stores this same record, which the store keeps once under its id
  // (and its name), so a try sent again after one whose fate is unknown cannot make a second.
  c->ID = id::New("tool");
  if (!enabled) c->Status = kStatusDisabled;
  c->CreatedAt = c->UpdatedAt = now();
  // The store's fate of a try may be unknown (its reply lost, or held past its wait) or the
  // store out of reach for a moment: another try follows any that began within the store's wait
  // of the first, and each is settled in full, so a write held past one try's read-back is found
  // by the next, or stored by it. Only a store that answers none of them in that time, or
  // refuses the record, ends it.
  const auto first = Context::Clock::now();
  const auto wait = store_wait_.load();
  std::chrono::milliseconds pause{100};
  for (;;) {
    const auto began = Context::Clock::now();
    auto ensured = ensureOnce(ctx, *c, enabled);
    if (ensured) return ensured;
    const Error& err = ensured.error();
    // A taken name is an earlier try that landed after this one read: the next read finds it.
    const bool again =
        errors::Is(err, storage::ErrUnavailable) || errors::Is(err, ErrDuplicateName);
    if (!again || began - first >= wait) return ensured;
    if (ctx.WaitFor(pause)) return ensured;
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
}

Result<Ensured> Registry::ensureOnce(const Context& ctx, const Tool& made, bool enabled) {
  auto stored = repo_->GetByName(ctx, made.Name);
  if (!stored) {
    if (!errors::Is(stored.error(), ErrNotFound)) return Fail(stored.error());
    Error err = repo_->Create(ctx, made);
    changed();
    if (err) return Fail(err);
    publish(event::kToolRegistered, made);
    return Ensured{made, true};
  }
  if (stored->ID == made.ID) {
    // An earlier try's record, which landed after that try was told of unknown fate.
    publish(event::kToolRegistered, *stored);
    return Ensured{std::move(*stored), true};
  }
  if (!enabled && stored->Status == kStatusEnabled) {
    stored->Status = kStatusDisabled;
    stored->UpdatedAt = now();
    Error err = repo_->Update(ctx, *stored);
    changed();
    if (err) return Fail(err);
    publish(event::kToolUpdated, *stored);
  }
  return Ensured{std::move(*stored), false};
}

Result<std::vector<std::string>> Registry::RestoreBuiltins(const Context& ctx) {
  std::vector<builtinDef> defs;
  {
    std::lock_guard lock(builtins_mu_);
    defs = builtins_;
  }
  std::vector<std::string> created;
  for (const builtinDef& d : defs) {
    auto ensured = EnsureBuiltin(ctx, nullptr, d.enabled, d.tool);
    if (!ensured) return Fail(ensured.error());
    if (ensured->created) created.push_back(ensured->tool.Name);
  }
  return created;
}

Error Registry::SyncBuiltinFields(const Context& ctx, const Tool& t) {
  auto def = builtinCopy(t);
  if (!def) return def.error();
  auto stored = repo_->GetByName(ctx, def->Name);
  if (!stored) {
    if (errors::Is(stored.error(), ErrNotFound)) return {};
    return stored.error();
  }
  if (sameDefinition(*stored, *def)) return {};
  stored->Title = def->Title;
  stored->Description = def->Description;
  stored->Version = def->Version;
  stored->Kind = kKindBuiltin;
  stored->InputSchema = def->InputSchema;
  stored->OutputSchema = def->OutputSchema;
  stored->Permissions = def->Permissions;
  stored->Risk = def->Risk;
  stored->TimeoutMs = def->TimeoutMs;
  stored->UI = def->UI;
  stored->Builtin = true;
  stored->UpdatedAt = now();
  Error err = repo_->Update(ctx, *stored);
  changed();
  if (err) return err;
  publish(event::kToolUpdated, *stored);
  return {};
}

}  // namespace kuvo::tool
