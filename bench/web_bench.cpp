// Reading a web page (title, text and links) scales with the page: the patterns run on RE2, so
// a hostile page (anchors or comments that never close) costs time in proportion to its size, not
// to its square. The baseline is one pass that only makes the bytes valid UTF-8.

#include <string>

#include <benchmark/benchmark.h>
#include <boost/url/parse.hpp>

#include "internal/tool/builtin/web.hpp"
#include "pkg/unicode/unicode.hpp"

namespace {

using namespace kuvo::tool::builtin;

std::string repeatTo(std::string_view unit, std::size_t size) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

// 0: an ordinary page; 1: anchors that never close; 2: comments that never close; 3: scripts
// that never close.
std::string page(int kind, std::size_t size) {
  switch (kind) {
    case 1:
      return repeatTo("<a href='/x'>bağlantı ", size);
    case 2:
      return repeatTo("<!-- yorum <p>metin</p> ", size);
    case 3:
      return repeatTo("<script>var a = 1; <b>kalın</b> ", size);
    default:
      return "<title>Sayfa</title>" +
             repeatTo("<div><p>Bir paragraf &amp; metin <a href=\"/yol\">bağlantı</a></p></div>\n",
                      size);
  }
}

const boost::urls::url& base() {
  static const boost::urls::url u = *boost::urls::parse_uri("https://site.test/a/b");
  return u;
}

void BM_ExtractHTML(benchmark::State& state) {
  const std::string html = page(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    pageText out = extractHTML(html, base(), 25);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void BM_ValidUTF8Baseline(benchmark::State& state) {
  const std::string html = page(static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    std::string out = kuvo::unicode::ToValidUTF8(html);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * html.size()));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int kind = 0; kind < 4; ++kind) {
    for (std::int64_t size : {64 << 10, 512 << 10, 2 << 20}) b->Args({kind, size});
  }
  b->ArgNames({"kind", "bytes"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ExtractHTML)->Apply(sizes);
BENCHMARK(BM_ValidUTF8Baseline)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
