// Writes a deterministic corpus of source files for benchmarking.
//
//   generate_corpus large|many-files|many-groups <directory>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

// A small, fixed pseudo-random sequence, so that every run writes the same bytes.
class Random {
 public:
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  std::uint64_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return m_state;
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t m_state;
};

struct Shape {
  int files;
  int lines_per_file;
  int clients;
  int periods;
  int files_per_folder;
};

void append_line(std::string& out, Random& random, int client, int period, bool crlf) {
  static constexpr std::string_view k_words[] = {"Lohn",   "Gehalt", "Brutto", "Netto",
                                                 "Zulage", "Steuer", "Umlage", "Abzug"};
  char buffer[160];
  int n =
      std::snprintf(buffer, sizeof buffer,
                    "%06d;%s;%04llu;%s;%llu;K%02llu;%08d;%s;%llu,%02llu;EUR;%s;%llu;Abrechnung;",
                    client, std::string(k_words[random.below(8)]).c_str(),
                    static_cast<unsigned long long>(random.below(10000)),
                    std::string(k_words[random.below(8)]).c_str(),
                    static_cast<unsigned long long>(random.below(100)),
                    static_cast<unsigned long long>(random.below(100)), 20200101 + period * 100,
                    std::string(k_words[random.below(8)]).c_str(),
                    static_cast<unsigned long long>(random.below(100000)),
                    static_cast<unsigned long long>(random.below(100)),
                    std::string(k_words[random.below(8)]).c_str(),
                    static_cast<unsigned long long>(random.below(1000)));
  out.append(buffer, static_cast<std::size_t>(n));
  out += crlf ? "\r\n" : "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: generate_corpus large|many-files|many-groups <directory>\n");
    return 2;
  }
  std::string_view kind = argv[1];
  std::filesystem::path root = argv[2];
  Shape shape{};
  if (kind == "large")
    shape = {400, 5000, 20, 10, 20};
  else if (kind == "many-files")
    shape = {20000, 10, 50, 12, 200};
  else if (kind == "many-groups")
    shape = {20, 10000, 1000, 100, 5};
  else {
    std::fprintf(stderr, "unknown corpus %s\n", argv[1]);
    return 2;
  }
  Random random(0x7e55a20u + kind.size());
  std::string text;
  for (int file = 0; file < shape.files; ++file) {
    int folder = file / shape.files_per_folder;
    std::filesystem::path dir = root / ("jahr" + std::to_string(2020 + folder % 4)) /
                                ("lieferung" + std::to_string(folder));
    std::filesystem::create_directories(dir);
    text.clear();
    bool crlf = file % 2 == 0;
    for (int line = 0; line < shape.lines_per_file; ++line) {
      int client;
      int period;
      if (kind == "many-groups") {
        // Every key appears twice: 200,000 lines, 100,000 keys.
        int index = (file * shape.lines_per_file + line) % (shape.clients * shape.periods);
        client = index / shape.periods;
        period = index % shape.periods;
      } else {
        client = static_cast<int>(random.below(static_cast<std::uint64_t>(shape.clients)));
        period = static_cast<int>(random.below(static_cast<std::uint64_t>(shape.periods)));
      }
      append_line(text, random, client, period, crlf);
    }
    std::ofstream(dir / ("daten" + std::to_string(file) + ".txt"), std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  return 0;
}
