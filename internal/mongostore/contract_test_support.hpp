#pragma once

// The contract suites run each store interface against the in-memory store and the database
// store alike, so the two cannot drift apart.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/storage/storage.hpp"
#include "testing/mongo_server.hpp"

namespace kuvo::mongostore {

enum class Backend { Memory, Mongo };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Memory ? "Memory" : "Mongo";
}

// A connected database of its own on the shared test server.
inline std::shared_ptr<storage::DB> FreshDB() {
  using namespace std::chrono_literals;
  auto db = storage::Connect(Context::Background(), testing::MongoURI(), testing::FreshDatabase(),
                             10s, 10s);
  if (!db) throw std::runtime_error(db.error().Message());
  return *db;
}

// A time the database keeps as it is (whole milliseconds).
inline timefmt::Time At(std::int64_t unix_ms) {
  return timefmt::Time(std::chrono::milliseconds(unix_ms));
}

}  // namespace kuvo::mongostore
