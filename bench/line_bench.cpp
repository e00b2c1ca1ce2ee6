// The per-line work in MB/s: cutting text into lines, the data-line test, the UTF-8 check.

#include <benchmark/benchmark.h>

#include <string>

#include "base/text.h"
#include "formats/tessaro/line_format.h"

namespace {

using namespace converter;
using namespace converter::formats::tessaro;

std::string sample_text() {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += std::to_string(100000 + i % 20);
    text += ";Lohn;1234;Brutto;";
    text += std::to_string(i % 97);
    text += ";K12;20230101;Netto;12345,67;EUR;Zulage;123;";
    text += i % 2 ? "\r\n" : "\n";
  }
  return text;
}

const std::string& text() {
  static const std::string t = sample_text();
  return t;
}

void BM_SplitLines(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t total = 0;
    for_each_line(text(), [&](std::string_view line) {
      total += line.size();
      return true;
    });
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SplitLines);

void BM_DataLineTest(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t accepted = 0;
    for_each_line(text(), [&](std::string_view line) {
      accepted += is_data_line(line) ? 1 : 0;
      return true;
    });
    benchmark::DoNotOptimize(accepted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_DataLineTest);

void BM_Utf8Check(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(text()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_Utf8Check);

void BM_Utf8CheckNonAscii(benchmark::State& state) {
  std::string umlauts;
  while (umlauts.size() < (std::size_t{8} << 20))
    umlauts +=
        "M\xC3\xBCller;B\xC3\xA4"
        "ckerei;";
  for (auto _ : state) benchmark::DoNotOptimize(is_valid_utf8(umlauts));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * umlauts.size()));
}
BENCHMARK(BM_Utf8CheckNonAscii);

}  // namespace

BENCHMARK_MAIN();
