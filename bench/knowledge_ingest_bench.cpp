// What turning an upload into chunks costs: parse + normalise + chunk over 5 MiB of Turkish text,
// beside merely copying the same bytes (the floor every ingest pays). Also the markup stripper
// on hostile HTML of growing size, to show its time grows linearly with the input.
//
//   kuvo_bench_knowledge_ingest --benchmark_counters_tabular=true
//
// bytes_per_second is the throughput; compare Ingest/ParseChunk with Ingest/Copy.

#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "internal/knowledge/chunk.hpp"
#include "internal/knowledge/parse.hpp"

namespace {

using namespace kuvo::knowledge;

constexpr std::size_t kFiveMiB = 5 * 1024 * 1024;

// Paragraphs of Turkish sentences with the usual mix of one- and two-byte letters.
std::string turkishText(std::size_t bytes) {
  static const char* kSentences[] = {
      "Şirketin yıllık raporu, çalışanların görüşlerini ayrıntılı biçimde özetliyor.",
      "Ağaçların gölgesinde oturan öğrenciler, sınav sonuçlarını heyecanla bekliyordu!",
      "Müşteri hizmetleri ekibi, iade sürecinin üç iş günü içinde tamamlanacağını söyledi.",
      "Peki, toplantı neden ertelendi? Kimse açıklama yapmadı…",
      "İstanbul'daki ofisimizde düzenlenen eğitime yirmi dört kişi katıldı.",
  };
  std::string out;
  out.reserve(bytes + 256);
  std::size_t i = 0;
  while (out.size() < bytes) {
    out += kSentences[i % 5];
    ++i;
    out += (i % 7 == 0) ? "\n\n" : " ";
  }
  out.resize(bytes);
  // Never end inside a multi-byte letter: drop a cut sequence's leading bytes.
  while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
  if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
  return out;
}

// Markup built to hurt a backtracking engine: unclosed tags, deep nesting, unterminated
// comments and scripts.
std::string hostileHTML(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 64);
  const std::string pieces[] = {"<div", "<p><span><b><i>", "<!-- ", "<script ", "&amp", "metin "};
  std::size_t i = 0;
  while (out.size() < bytes) out += pieces[i++ % 6];
  out.resize(bytes);
  return out;
}

void IngestCopy(benchmark::State& state) {
  const std::string text = turkishText(kFiveMiB);
  for (auto _ : state) {
    std::string copy(text.size(), '\0');
    std::memcpy(copy.data(), text.data(), text.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(IngestCopy)->Name("Ingest/Copy")->Unit(benchmark::kMillisecond);

void IngestParseChunk(benchmark::State& state) {
  const std::string text = turkishText(kFiveMiB);
  std::size_t chunks = 0;
  for (auto _ : state) {
    auto parsed = Parse("rapor.txt", "text/plain", text);
    if (!parsed) {
      state.SkipWithError(parsed.error().Message().c_str());
      return;
    }
    auto got = Split(*parsed, {});
    chunks = got.size();
    benchmark::DoNotOptimize(got.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(IngestParseChunk)->Name("Ingest/ParseChunk")->Unit(benchmark::kMillisecond);

void StripHostileHTML(benchmark::State& state) {
  const std::string html = hostileHTML(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out = stripHTML(html);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(StripHostileHTML)
    ->Name("StripHTML/hostile")
    ->Arg(kFiveMiB / 8)
    ->Arg(kFiveMiB / 4)
    ->Arg(kFiveMiB / 2)
    ->Arg(kFiveMiB)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
