// What a store's one rule for keys costs: a workflow's nodes written as BSON with every key
// checked and every append's failure noted, beside the bare libbson appends of the same value
// (no check, no note: the floor for the same work); and the keepable form of a model's tool
// arguments beside the plain copy a store makes of them anyway.
//
//   build/bench/bench/kuvo_bench_bson

#include <benchmark/benchmark.h>
#include <bson/bson.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/storage/bson.hpp"
#include "pkg/json/json.hpp"

namespace {

using nlohmann::json;

// 100 nodes as an editor saves them: an id, a type, a position and a config of a few texts, an
// input map and numbers, two of them past the signed 64-bit range.
json workflowNodes() {
  json nodes = json::array();
  for (int i = 0; i < 100; ++i) {
    json input = {{"müşteri", "Ayşe Yılmaz"},
                  {"tutar", 1250.75},
                  {"adet", i},
                  {"not", "{{prev}} ile gelen kayıt"},
                  {"etiketler", json::array({"a", "b", "ç"})}};
    if (i % 50 == 0) input["büyük"] = std::uint64_t{18446744073709551615ULL};
    nodes.push_back({{"id", "n" + std::to_string(i)},
                     {"type", "tool"},
                     {"label", "Adım " + std::to_string(i)},
                     {"position", {{"x", i * 10}, {"y", 40}}},
                     {"config", {{"name", "biz.add"}, {"input", input}}}});
  }
  return nodes;
}

// The encoder as it was: every append as it comes, nothing checked.
void rawAppend(bson_t* b, const std::string& key, const json& v) {
  const int n = static_cast<int>(key.size());
  switch (v.type()) {
    case json::value_t::boolean:
      bson_append_bool(b, key.data(), n, v.get<bool>());
      break;
    case json::value_t::number_integer:
      bson_append_int64(b, key.data(), n, v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      bson_append_int64(b, key.data(), n, static_cast<std::int64_t>(v.get<std::uint64_t>()));
      break;
    case json::value_t::number_float:
      bson_append_double(b, key.data(), n, v.get<double>());
      break;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      bson_append_utf8(b, key.data(), n, s.data(), static_cast<int>(s.size()));
      break;
    }
    case json::value_t::object: {
      bson_t child;
      bson_append_document_begin(b, key.data(), n, &child);
      for (const auto& [k, e] : v.items()) rawAppend(&child, k, e);
      bson_append_document_end(b, &child);
      break;
    }
    case json::value_t::array: {
      bson_t child;
      bson_append_array_begin(b, key.data(), n, &child);
      std::uint32_t i = 0;
      for (const auto& e : v) rawAppend(&child, std::to_string(i++), e);
      bson_append_array_end(b, &child);
      break;
    }
    default:
      bson_append_null(b, key.data(), n);
  }
}

void BM_NodesToBSON_Checked(benchmark::State& state) {
  const json nodes = workflowNodes();
  for (auto _ : state) {
    kuvo::storage::Doc d;
    d.Json("nodes", nodes);
    benchmark::DoNotOptimize(d.Err());
    benchmark::DoNotOptimize(d.Get()->len);
  }
}
BENCHMARK(BM_NodesToBSON_Checked);

void BM_NodesToBSON_BareBaseline(benchmark::State& state) {
  const json nodes = workflowNodes();
  for (auto _ : state) {
    bson_t* b = bson_new();
    rawAppend(b, "nodes", nodes);
    benchmark::DoNotOptimize(b->len);
    bson_destroy(b);
  }
}
BENCHMARK(BM_NodesToBSON_BareBaseline);

// The refusal a save makes: every key of the nodes looked at, none refused.
void BM_NodesFindUnkeptKey(benchmark::State& state) {
  const json nodes = workflowNodes();
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::json::FindUnkeptKey(nodes, "nodes"));
}
BENCHMARK(BM_NodesFindUnkeptKey);

// A model's tool arguments made keepable, beside the copy a store makes of them anyway.
json toolArguments() {
  json args = {{"collection", "customers"}, {"data", json::object()}};
  for (int i = 0; i < 40; ++i) args["data"]["alan" + std::to_string(i)] = "değer " + std::to_string(i);
  return args;
}

void BM_ToolArgumentsKeepable(benchmark::State& state) {
  const json args = toolArguments();
  for (auto _ : state) benchmark::DoNotOptimize(kuvo::json::Keepable(args));
}
BENCHMARK(BM_ToolArgumentsKeepable);

void BM_ToolArgumentsCopyBaseline(benchmark::State& state) {
  const json args = toolArguments();
  for (auto _ : state) {
    json copy = args;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_ToolArgumentsCopyBaseline);

}  // namespace

BENCHMARK_MAIN();
