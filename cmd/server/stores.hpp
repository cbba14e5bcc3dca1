#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "internal/conversation/conversation.hpp"
#include "internal/notify/notify.hpp"
#include "internal/memory/memory.hpp"
#include "internal/knowledge/knowledge.hpp"
#include "internal/persona/persona.hpp"
#include "internal/skill/skill.hpp"
#include "internal/storage/storage.hpp"
#include "internal/tool/repository.hpp"
#include "internal/user/user.hpp"
#include "internal/workflow/workflow.hpp"

#include "pkg/ctx/context.hpp"
#include "pkg/limits/budget.hpp"
#include "pkg/log/log.hpp"

namespace kuvo::server {

// The repositories of every domain, chosen once at start-up.
struct storeSet {
  std::shared_ptr<conversation::Repository> conversations;
  std::shared_ptr<skill::Repository> skills;
  std::shared_ptr<persona::Repository> personas;
  std::shared_ptr<tool::Repository> tools;
  std::shared_ptr<workflow::Store> workflows;
  std::shared_ptr<user::Store> users;
  std::shared_ptr<notify::Repository> notifications;
  std::shared_ptr<memory::Repository> memories;
  std::shared_ptr<knowledge::Repository> knowledge;

  // True when the members are the in-memory stores that lose their data at exit.
  bool inMemory = true;
  // The database behind the members; null for the in-memory stores.
  std::shared_ptr<storage::DB> db;
};

// Fresh, empty in-memory stores, all charging one budget of what accounts keep (a new one with
// the default bounds when none is given).
storeSet memoryStores(std::shared_ptr<limits::Budget> budget = nullptr);

// Picks the stores by MONGO_ENABLED and returns them with their close function.
std::pair<storeSet, std::function<void()>> openStores(const Context& ctx, const log::Logger& log,
                                                      const config::Config& cfg);

// How long one call into the stores may wait: MONGO_CONNECT_TIMEOUT, which the database
// connection also uses for each call, or its default of 10 s when that is zero or less.
timefmt::Duration storeWait(const config::Config& cfg);

// The database URI with its password and secret options replaced by "***", for the logs.
std::string redactURI(std::string_view uri);

// The database a connection string names in its path ("mongodb://host/name?options"); empty
// when it names none.
std::string uriDatabase(std::string_view uri);

// True unless MONGO_ENABLED is exactly "false" in any letter case.
bool mongoEnabled();

}  // namespace kuvo::server
