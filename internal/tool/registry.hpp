#pragma once

// The tool catalogue: stores normalised, validated definitions in a Repository, binds the
// handlers of built-in tools to their names, holds the policy of user-defined HTTP tools and
// tells the executor which record and handler run for a reference.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/event/event.hpp"
#include "internal/tool/repository.hpp"
#include "internal/tool/tool.hpp"
#include "pkg/ctx/context.hpp"
#include "pkg/errors/errors.hpp"
#include "pkg/timefmt/timefmt.hpp"

namespace kuvo::httpclient {
class Client;
}  // namespace kuvo::httpclient

namespace kuvo::tool {

// The setting of user-defined HTTP tools. The zero value keeps them off.
struct HTTPPolicy {
  bool Enabled = false;            // HTTP tools may run at all
  bool AllowPrivate = false;       // the guarded client skips its address check
  std::int64_t MaxBytes = 0;       // most answer bytes kept; 0 or less means 1048576
  int MaxRedirects = 0;            // most redirects followed; 0 or less means 2
  timefmt::Duration Timeout{0};    // whole-request limit; 0 or less means 30 s
  // When set, HTTP tools send through it as it is instead of a new guarded client per call.
  std::shared_ptr<httpclient::Client> DefaultClient{};
};

// Makes the handler of one call of an "http" tool from its record and the policy; a record
// whose configuration is unusable gives a ValidationError.
using HTTPHandlerFactory = std::function<Result<Handler>(const Tool& t, const HTTPPolicy& p)>;

// What Resolve found: the record and the handler that runs it.
struct Resolved {
  Tool tool;
  Handler handler;
};

// What EnsureBuiltin left in the store and whether it created the record.
struct Ensured {
  Tool tool;
  bool created = false;
};

class Registry {
 public:
  // bus may be null (nothing is published); clock null means the system clock.
  Registry(std::shared_ptr<Repository> repo, std::shared_ptr<event::Bus> bus,
           std::shared_ptr<const timefmt::Clock> clock = nullptr);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores a new record under a fresh "tool" id; the given id, times and built-in flag are
  // ignored, and the configuration keys that name a caller (kCallerKeys) are dropped. Publishes
  // "ToolRegistered".
  Result<Tool> Register(const Context& ctx, const Tool& t);
  // Replaces the stored record's definition; id, creation time and built-in flag stay, the
  // caller keys of the configuration are dropped. Publishes "ToolUpdated".
  Result<Tool> Update(const Context& ctx, std::string_view id, const Tool& t);
  // Switches a record on ("enabled") or off ("disabled"). Publishes "ToolUpdated".
  Result<Tool> SetStatus(const Context& ctx, std::string_view id, const Status& status);
  // Removes a record that is not built-in. Publishes "ToolDeleted".
  Error Delete(const Context& ctx, std::string_view id);

  Result<Tool> Get(const Context& ctx, std::string_view id);
  Result<Tool> GetByName(const Context& ctx, std::string_view name);
  Result<std::vector<Tool>> List(const Context& ctx, const ListFilter& filter, int limit,
                                 int offset);

  // Dry run for an editor: the field errors of the record, plus "name" when another stored
  // record (an id other than id) holds the name. Stores and publishes nothing.
  Result<std::vector<FieldError>> Validate(const Context& ctx, std::string_view id,
                                           const Tool& t);

  // Binds the handler to the trimmed name, replacing an earlier one.
  void Bind(std::string_view name, Handler h);
  // The record can run: a bound handler, or an "http" record while HTTP tools are on.
  bool ExecutableTool(const Tool* t) const;
  // The record a reference names: the trimmed text as a name or, failing that, as an id;
  // ErrNotFound when neither. Resolve runs the record this finds, so whoever judges a call by
  // its tool finds the tool that runs.
  Result<Tool> Find(const Context& ctx, std::string_view ref);
  // The record Find finds, with the handler that runs it.
  Result<Resolved> Resolve(const Context& ctx, std::string_view ref);

  void SetHTTPPolicy(HTTPPolicy p);
  // The maker of HTTP-tool handlers. Without one, "http" records cannot run and resolve to
  // ErrHTTPDisabled.
  void SetHTTPHandlerFactory(HTTPHandlerFactory f);

  // Registers one built-in tool at start-up: binds the handler (when given), creates the record
  // when missing (disabled when enabled is false) and switches a stored one off when enabled
  // is false. A user's choice to switch a built-in tool off survives. A store that cannot be
  // reached, or whose write's fate is unknown, is tried again with the same record until the
  // store's wait (SetStoreWait) has passed since the first try.
  Result<Ensured> EnsureBuiltin(const Context& ctx, Handler h, bool enabled, const Tool& t);
  // How long EnsureBuiltin tries a built-in tool's record again; none (zero) until set.
  void SetStoreWait(timefmt::Duration wait) { store_wait_ = wait; }
  // Refreshes the stored definition of a built-in tool when its code-side definition changed,
  // keeping the id, name, status, tags, retry policy, configuration and creation time.
  Error SyncBuiltinFields(const Context& ctx, const Tool& t);
  // Creates again, as start-up did, the records of the built-in tools registered so far that the
  // store no longer has (a database emptied while the process ran); the bound handlers stay.
  // Returns the names of the records created, in registration order.
  Result<std::vector<std::string>> RestoreBuiltins(const Context& ctx);

  // A number that grows with every change of what the catalogue offers: each stored change
  // (made or attempted), each bound handler and each change of the HTTP-tool policy or handler
  // maker. Read before a listing, it tells whether what was worked out from that listing is
  // still current.
  std::uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  // Counts a change; called after the change, so a reader that saw the old number re-reads.
  void changed() { version_.fetch_add(1, std::memory_order_acq_rel); }
  timefmt::Time now() const;
  void publish(const event::Type& type, const Tool& t) const;
  // The copy a built-in definition is checked and stored as.
  Result<Tool> builtinCopy(const Tool& t) const;
  // One try of EnsureBuiltin with the record `made`, stored when no record has its name.
  Result<Ensured> ensureOnce(const Context& ctx, const Tool& made, bool enabled);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<event::Bus> bus_;
  std::shared_ptr<const timefmt::Clock> clock_;

  // Guards handlers_, http_ and http_factory_ only; never held across a repository call.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Handler> handlers_;
  HTTPPolicy http_;
  HTTPHandlerFactory http_factory_;
  std::atomic<std::uint64_t> version_{0};
  std::atomic<timefmt::Duration> store_wait_{timefmt::Duration::zero()};

  // What EnsureBuiltin was given, by name in registration order, for RestoreBuiltins. Guarded
  // by builtins_mu_, never held across a repository call.
  struct builtinDef {
    Tool tool;
    bool enabled = true;
  };
  std::mutex builtins_mu_;
  std::vector<builtinDef> builtins_;
};

std::shared_ptr<Registry> NewRegistry(std::shared_ptr<Repository> repo,
                                      std::shared_ptr<event::Bus> bus);

}  // namespace kuvo::tool
