// Writes a deterministic corpus of source files for benchmarking.
//
//   generate_corpus large|many-files|many-groups|payroll <directory>
//
// payroll looks like the exports of a payroll office: German names, streets and wage types with
// umlauts and ß in nearly every line, fields of varying length, amounts with decimal commas, CR LF,
// lines of about 124 bytes, files in folders by office, year and month, 50 clients over 24
// periods in no order within a file.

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
  // The seed must not be 0: shifts and XORs turn a state of 0 into 0 again, so the sequence would
  // never leave it. The callers pass nonzero constants.
  explicit Random(std::uint64_t seed) : m_state(seed) {}
  // Three XOR-shifts step the state, and the new state is itself the result. An added or removed
  // draw therefore shifts every later value and changes the rest of the corpus.
  std::uint64_t next() {
    m_state ^= m_state << 13;
    m_state ^= m_state >> 7;
    m_state ^= m_state << 17;
    return m_state;
  }
  // Reduces the next value to 0 through n - 1. n must not be 0, as it is the divisor.
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t m_state;
};

// One corpus in numbers. clients times periods is the number of possible keys, and
// files_per_folder is a divisor, so it must not be 0.
struct Shape {
  int files;
  int lines_per_file;
  int clients;
  int periods;
  int files_per_folder;
};

// Appends one line of plain ASCII with the client in field 1 and the date in field 7, the two
// fields that form a line's key. The other varying fields are filler drawn from `random`.
void append_line(std::string& out, Random& random, int client, int period, bool crlf) {
  static constexpr std::string_view k_words[] = {"Lohn",   "Gehalt", "Brutto", "Netto",
                                                 "Zulage", "Steuer", "Umlage", "Abzug"};
  char buffer[160];
  // The date is made by arithmetic: period * 100 steps the month digits, so period 0 gives
  // 20200101 and period 11 gives 20201201.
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
  // With the clients and periods used here a line takes at most 84 bytes, so n is what really
  // stands in the buffer and not a length cut off at 160.
  out.append(buffer, static_cast<std::size_t>(n));
  out += crlf ? "\r\n" : "\n";
}

// Takes one draw and gives a view into the caller's table, so the table must outlive the view; the
// tables here are static. N comes from the array, so a table can grow without a count to adjust.
template <std::size_t N>
std::string_view pick(Random& random, const std::string_view (&words)[N]) {
  return words[random.below(N)];
}

// Appends one line field by field, again with the client in field 1 and the date in field 7. Each
// draw stands in a statement of its own, which fixes their order and with it the bytes.
void append_payroll_line(std::string& out, Random& random, int client, int period) {
  static constexpr std::string_view k_surnames[] = {
      "Müller", "Schäfer",  "Köhler", "Bäcker", "Günther", "Jäger",    "Schröder", "Krüger",
      "Weiß",   "Groß",     "Möller", "Böhm",   "Lößner",  "Hoffmann", "Fuchs",    "Schmidt",
      "Wagner", "Brückner", "Pröll",  "Dürr",   "Kühn",    "Hübner",   "Schütz",   "Förster"};
  static constexpr std::string_view k_given[] = {
      "Jürgen", "Jörg",  "Björn", "Sören", "Käthe",  "Günter",   "Anna", "Thomas",
      "Zoë",    "Hanna", "Uwe",   "Jens",  "Bärbel", "Matthäus", "Lena", "Özlem"};
  static constexpr std::string_view k_streets[] = {
      "Hauptstraße", "Bahnhofstraße", "Schloßallee", "Am Mühlbach", "Gärtnerweg", "Lindenstraße",
      "Königsplatz", "Fußgängerzone", "Am Markt",    "Talstraße",   "Mühlenweg",  "Kirchgasse"};
  static constexpr std::string_view k_towns[] = {
      "80331 München",  "50667 Köln",      "40213 Düsseldorf", "90403 Nürnberg",
      "97070 Würzburg", "23552 Lübeck",    "37073 Göttingen",  "66111 Saarbrücken",
      "90762 Fürth",    "49074 Osnabrück", "10115 Berlin",     "01067 Dresden"};
  static constexpr std::string_view k_wage_types[] = {
      "Grundgehalt",   "Überstunden 25 %", "Sonntagszuschlag",     "Nachtzuschlag",
      "Urlaubsgeld",   "Weihnachtsgeld",   "Fahrtkostenzuschuss",  "VWL",
      "KV-Beitrag AN", "Lohnsteuer",       "Solidaritätszuschlag", "Kirchensteuer rk",
      "Sachbezüge",    "Dienstwagen 1 %",  "Feiertagszuschlag",    "Entgeltfortzahlung"};
  static constexpr std::string_view k_cost_centres[] = {
      "Verwaltung",       "Küche",     "Bäckerei",   "Lager", "Vertrieb",
      "Geschäftsführung", "Fertigung", "Außendienst"};
  static constexpr std::string_view k_remarks[] = {"",
                                                   "",
                                                   "",
                                                   "Nachzahlung für Vormonat",
                                                   "Korrektur gemäß Prüfung",
                                                   "Rückrechnung",
                                                   "Änderung Steuerklasse"};
  // Periods run from January 2024 to December 2025; the day is the month's last.
  static constexpr int k_month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Period 14, for example, gives 2025 here and month 3 below.
  int year = 2024 + period / 12;
  int month = period % 12 + 1;
  // The table holds the leap year's 29 days for February: period 1 ends on 20240229, period 13 on
  // 20250228.
  int day = month == 2 && year % 4 != 0 ? 28 : k_month_days[month - 1];
  // From 1 to 500000 cents, so an amount is never zero.
  long long cents = static_cast<long long>(random.below(500000)) + 1;
  bool deduction = random.below(4) == 0;
  // Used again for each formatted piece, so a piece must be appended before the next is formatted.
  // The longest takes 15 bytes.
  char head[64];
  int n = std::snprintf(head, sizeof head, "%06d;%05llu;", 10000 + client,
                        static_cast<unsigned long long>(random.below(100000)));
  out.append(head, static_cast<std::size_t>(n));
  out.append(pick(random, k_surnames));
  out += ';';
  out.append(pick(random, k_given));
  out += ';';
  out.append(pick(random, k_streets));
  // The house number, 1 to 120, belongs to the street's field: the piece opens with a space and
  // only then closes the field.
  n = std::snprintf(head, sizeof head, " %llu;",
                    static_cast<unsigned long long>(random.below(120) + 1));
  out.append(head, static_cast<std::size_t>(n));
  out.append(pick(random, k_towns));
  // The leading semicolon closes the town's field.
  n = std::snprintf(head, sizeof head, ";%04d%02d%02d;%04llu;", year, month, day,
                    static_cast<unsigned long long>(random.below(9000) + 1000));
  out.append(head, static_cast<std::size_t>(n));
  out.append(pick(random, k_wage_types));
  // The sign is written as text before a positive amount. That keeps it on amounts below one euro:
  // 5 cents as a deduction become -0,05, where a division of -5 by 100 would lose the minus.
  n = std::snprintf(head, sizeof head, ";%s%lld,%02lld;EUR;", deduction ? "-" : "", cents / 100,
                    cents % 100);
  out.append(head, static_cast<std::size_t>(n));
  out.append(pick(random, k_cost_centres));
  out += ';';
  out.append(pick(random, k_remarks));
  out += ";\r\n";
}

// 400 files of about 590 KB in folders by office, year and month, as a payroll office exports
// them. Within a file the lines come in no order: any of the 50 clients, half of them of the
// file's own period and the rest of any of the 24 (corrections, late entries).
void write_payroll(const std::filesystem::path& root) {
  // As char8_t the names are taken as UTF-8 on every platform; a path made from plain char would
  // be read in the system's own narrow encoding on Windows.
  static constexpr std::u8string_view k_offices[] = {u8"Kanzlei Nord", u8"Kanzlei Süd",
                                                     u8"Büro Köln"};
  constexpr int k_files = 400;
  constexpr int k_lines = 4770;
  constexpr int k_clients = 50;
  constexpr int k_periods = 24;
  Random random(0x9a7e011u);
  std::string text;
  for (int file = 0; file < k_files; ++file) {
    const int file_period = file % k_periods;
    // 3 divides 24, so a period always falls to the same office, and the 400 files land in 24
    // folders of 16 or 17 files. File 25 has period 1 and goes to Kanzlei Süd/2024/Monat 2.
    std::filesystem::path dir = root / std::filesystem::path(k_offices[file % 3]) /
                                std::to_string(2024 + file_period / 12) /
                                ("Monat " + std::to_string(file_period % 12 + 1));
    std::filesystem::create_directories(dir);
    text.clear();
    for (int line = 0; line < k_lines; ++line) {
      const int client = static_cast<int>(random.below(k_clients));
      // The second draw can hit the file's own period too, so slightly more than half of the lines
      // carry it.
      const int period =
          random.below(2) == 0 ? file_period : static_cast<int>(random.below(k_periods));
      append_payroll_line(text, random, client, period);
    }
    // Binary mode keeps the line ends as they were built. The stream is a temporary, so the file
    // is flushed and closed at the end of this statement.
    std::ofstream(dir / ("Lohnexport_" + std::to_string(file) + ".csv.txt"), std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: generate_corpus large|many-files|many-groups|payroll <directory>\n");
    return 2;
  }
  std::string_view kind = argv[1];
  std::filesystem::path root = argv[2];
  Shape shape{};
  if (kind == "payroll") {
    write_payroll(root);
    return 0;
  }
  // In the order of Shape's fields: large has 2,000,000 lines and 200 possible keys, many-files
  // 200,000 lines in 100 folders.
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
  // The lengths 5, 10 and 11 of the three names give each kind a seed of its own; a new name of
  // the same length would share one.
  Random random(0x7e55a20u + kind.size());
  std::string text;
  for (int file = 0; file < shape.files; ++file) {
    int folder = file / shape.files_per_folder;
    // Folder numbers run on while the years repeat after four: in the large corpus file 85 has
    // folder 4 and goes to jahr2020/lieferung4.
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
