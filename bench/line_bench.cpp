// The per-line work in MB/s: cutting text into lines, the data-line test, the UTF-8 check.

#include <benchmark/benchmark.h>

#include <string>

#include "base/text.h"
#include "base/utf8_check.h"
#include "formats/tessaro/line_format.h"

namespace {

using namespace converter;
using namespace converter::formats::tessaro;

// Adds whole lines until the text reaches 8 MiB, so it ends on a line end and runs over by less
// than one line. The first field cycles through 20 values, 100000 to 100019, while the seventh
// stays 20230101.
std::string sample_text() {
  std::string text;
  for (int i = 0; text.size() < (std::size_t{8} << 20); ++i) {
    text += std::to_string(100000 + i % 20);
    text += ";Lohn;1234;Brutto;";
    text += std::to_string(i % 97);
    text += ";K12;20230101;Netto;12345,67;EUR;Zulage;123;";
    // Odd lines end in CR LF and even ones in LF, so both line ends get measured.
    text += i % 2 ? "\r\n" : "\n";
  }
  return text;
}

// Built at the first call and then shared, so each benchmark that uses it reads the same bytes.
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
    // Without a use of the sum the compiler could drop the loop's work.
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_SplitLines);

void BM_DataLineTest(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t accepted = 0;
    for_each_line_and_key(text(), [&](std::string_view, const std::optional<LineKey>& key) {
      // Counts the lines that come with a key.
      accepted += key.has_value() ? 1 : 0;
      return true;
    });
    benchmark::DoNotOptimize(accepted);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_DataLineTest);

// Payroll text: an umlaut or ß every few bytes.
const std::string& umlaut_text() {
  // The literal is split after \x9F, \x9C and \xA4 because a hex escape swallows every hex digit
  // that follows, here the a, b and c of the next letters.
  static const std::string text = [] {
    std::string out;
    while (out.size() < (std::size_t{8} << 20)) {
      out +=
          "010004;45914;M\xC3\xBCller;J\xC3\xBCrgen;Schlo\xC3\x9F"
          "allee 55;37073 G\xC3\xB6ttingen;20241130;7300;\xC3\x9C"
          "berstunden 25 %;1590,10;EUR;B\xC3\xA4"
          "ckerei;;\r\n";
    }
    return out;
  }();
  return text;
}

// The check is a template argument, so the call names a fixed function instead of going through a
// pointer. `bytes` is bound before the loop, which keeps building the text out of the timing.
template <bool (*Check)(std::string_view) noexcept>
void utf8_check_rate(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) benchmark::DoNotOptimize(Check(bytes));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_Utf8Check(benchmark::State& state) {
  utf8_check_rate<is_valid_utf8>(state, text());
}
BENCHMARK(BM_Utf8Check);

void BM_Utf8CheckUmlauts(benchmark::State& state) {
  utf8_check_rate<is_valid_utf8>(state, umlaut_text());
}
BENCHMARK(BM_Utf8CheckUmlauts);

// Runs on the same text as the benchmarks before and after it, so their rates compare directly.
void BM_Utf8CheckUmlautsByBytes(benchmark::State& state) {
  utf8_check_rate<utf8_check::valid_by_bytes>(state, umlaut_text());
}
BENCHMARK(BM_Utf8CheckUmlautsByBytes);

void BM_Utf8CheckUmlautsSse2(benchmark::State& state) {
  utf8_check_rate<utf8_check::valid_sse2>(state, umlaut_text());
}
BENCHMARK(BM_Utf8CheckUmlautsSse2);

}  // namespace

BENCHMARK_MAIN();
