// Tests of reading a source file into the collector: whole or not at all, keys in file order.

#include "formats/tessaro/source_reader.h"

#include <gtest/gtest.h>

#include "entries.h"
#include "formats/tessaro/line_format.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "temp_dir.h"

namespace converter::formats::tessaro {
namespace {

using converter::testing::entries_of;
using converter::testing::find_group;

using converter::testing::TempDir;
using Entries = std::vector<std::string>;

const std::string k_a1 = "048274;a;b;c;d;e;12345678;f;g;h;i;j;k";
const std::string k_a2 = "048274;x;b;c;d;e;12345678;f;g;h;i;j;k  ";
const std::string k_b1 = "48274;a;b;c;d;e;12345678;f;g;h;i;j;k";

std::string lines(std::initializer_list<std::string_view> parts, std::string_view end) {
  std::string text;
  for (std::string_view part : parts) {
    text += part;
    text += end;
  }
  return text;
}

// A source file read whole on this thread, as the reading threads and the main thread read it
// between them: prepared, added, its lines copied. Its buffer is kept from one file to the next.
class Reader {
 public:
  std::optional<ReadError> read_source_file(Collector& collector, SourceRegistry& sources,
                                            const std::filesystem::path& path) {
    platform::FileStatus status;
    auto opened = platform::open_for_reading(path, &status);
    std::optional<platform::FileStatus> known;
    if (opened) known = status;
    prepare_source_file(std::move(opened), known, m_prepared);
    auto error = SourceReader::add_prepared(collector, sources, m_prepared, path);
    fill_prepared(m_prepared);
    return error;
  }

 private:
  PreparedFile m_prepared;
};

class SourceReaderTest : public ::testing::Test {
 protected:
  TempDir dir;
  Collector collector{k_group_shape};
  SourceRegistry sources;
  Reader reader;
};

TEST_F(SourceReaderTest, ThreeLinesTwoKeysInFileOrder) {
  auto path = dir.write("a.txt", lines({k_a1, k_b1, k_a2}, "\r\n"));
  EXPECT_FALSE(reader.read_source_file(collector, sources, path));
  ASSERT_EQ(collector.group_count(), 2u);
  EXPECT_EQ(entries_of(find_group(collector, {"048274", "12345678"})->entries),
            (Entries{k_a1, k_a2}));
  EXPECT_EQ(entries_of(find_group(collector, {"48274", "12345678"})->entries), (Entries{k_b1}));
}

TEST_F(SourceReaderTest, SecondFileAppendsAfterTheFirst) {
  auto first = dir.write("a.txt", lines({k_a1}, "\n"));
  auto second = dir.write("b.txt", lines({k_a2, k_a1}, "\n"));
  EXPECT_FALSE(reader.read_source_file(collector, sources, first));
  EXPECT_FALSE(reader.read_source_file(collector, sources, second));
  ASSERT_EQ(collector.group_count(), 1u);
  EXPECT_EQ(entries_of(collector.groups()[0].entries), (Entries{k_a1, k_a2, k_a1}));
}

TEST_F(SourceReaderTest, ZeroBytesIsValidAndAddsNothing) {
  EXPECT_FALSE(reader.read_source_file(collector, sources, dir.write("empty.txt", "")));
  EXPECT_EQ(collector.group_count(), 0u);
}

TEST_F(SourceReaderTest, InvalidLineAddsNothing) {
  struct Case {
    std::string content;
    std::string line;
  };
  const Case cases[] = {
      {lines({k_a1, k_b1}, "\n") + "bad last line ", "bad last line "},
      {lines({k_a1}, "\r\n") + "\r\n", ""},  // two line ends at the end: an empty last line
      {lines({"123;048274;11/2023", k_a1}, "\n"), "123;048274;11/2023"},
      {std::string(k_a1) + "\nbad\r", "bad\r"},  // a CR ending the last line is part of it
  };
  for (const Case& c : cases) {
    auto error = reader.read_source_file(collector, sources, dir.write("bad.txt", c.content));
    ASSERT_TRUE(error);
    ASSERT_NE(error->invalid_line(), nullptr);
    EXPECT_EQ(error->invalid_line()->line, c.line);
    EXPECT_EQ(collector.group_count(), 0u);
  }
}

TEST_F(SourceReaderTest, UnreadableFilesGiveIoError) {
  auto missing = reader.read_source_file(collector, sources, dir.path() / "missing.txt");
  ASSERT_TRUE(missing && missing->cause());
  EXPECT_EQ(missing->cause()->kind(), io::ErrorKind::NotFound);
  EXPECT_EQ(missing->cause()->labelled(),
            "Os { code: 2, kind: NotFound, message: \"" + platform::os_error_text(2) + "\" }");

  auto latin1 = reader.read_source_file(collector, sources,
                                        dir.write("latin1.txt", std::string(k_a1) + "\xE4\n"));
  ASSERT_TRUE(latin1 && latin1->cause());
  EXPECT_EQ(latin1->cause()->labelled(),
            "Error { kind: InvalidData, message: \"stream did not contain valid UTF-8\" }");
  EXPECT_EQ(collector.group_count(), 0u);
}

TEST_F(SourceReaderTest, BufferIsReusedWithoutLeftovers) {
  // A long file, then a short one: nothing of the first may show up in the second.
  EXPECT_FALSE(reader.read_source_file(collector, sources,
                                       dir.write("long.txt", lines({k_a1, k_a1, k_a1}, "\n"))));
  EXPECT_FALSE(
      reader.read_source_file(collector, sources, dir.write("short.txt", lines({k_b1}, "\n"))));
  EXPECT_EQ(entries_of(find_group(collector, {"48274", "12345678"})->entries), (Entries{k_b1}));
  EXPECT_EQ(find_group(collector, {"048274", "12345678"})->entries.size(), 3u);
}

// The bytes land in the room given when they fit, and in the file's own buffer when they do not,
// or when the file grew after its size was taken; either way the file is read whole.
TEST_F(SourceReaderTest, ReadsIntoTheRoomGivenOrItsOwnBuffer) {
  const std::string text = lines({k_a1, k_b1}, "\r\n");
  struct Case {
    const char* what;
    std::string content;
    std::size_t room;
    std::size_t size_when_opened;
    bool in_room;
  };
  const Case cases[] = {
      {"fits, one byte to spare", text, text.size() + 1, text.size(), true},
      {"room too small", text, text.size(), text.size(), false},
      {"grew after it was opened", text, 11, 10, false},
      {"empty file", "", 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FileStatus status;
    auto opened = platform::open_for_reading(dir.write("f.txt", c.content), &status);
    ASSERT_TRUE(opened);
    status.size = c.size_when_opened;
    std::string room(c.room, '#');
    PreparedFile prepared;
    prepare_source_file(std::move(opened), status, prepared, std::span<char>(room));
    ASSERT_FALSE(prepared.error);
    ASSERT_FALSE(prepared.out_of_memory);
    EXPECT_EQ(prepared.text.data() == room.data(), c.in_room);
    EXPECT_EQ(prepared.text, c.content);
    EXPECT_EQ(prepared.lines.size(), c.content.empty() ? 0u : 2u);
  }
}

// Beyond PreparedFile::k_max_lines the places of the lines are not kept, and the lines are cut
// and keyed again when the file is added: the entries must be the same as below the limit.
TEST_F(SourceReaderTest, AFileOfMoreLinesThanArePreparedIsAddedTheSame) {
  const std::size_t count = PreparedFile::k_max_lines + 3;
  std::string text;
  text.reserve(count * (k_a1.size() + 2));
  for (std::size_t i = 0; i < count; ++i) {
    text += i % 3 == 2 ? k_b1 : k_a1;
    text += "\r\n";
  }
  EXPECT_FALSE(reader.read_source_file(collector, sources, dir.write("many.txt", text)));
  ASSERT_EQ(collector.group_count(), 2u);
  EXPECT_EQ(collector.groups()[0].key, (GroupKey{"048274", "12345678"}));
  EXPECT_EQ(find_group(collector, {"048274", "12345678"})->entries.size(), count - count / 3);
  EXPECT_EQ(find_group(collector, {"48274", "12345678"})->entries.size(), count / 3);
  std::string written;
  find_group(collector, {"048274", "12345678"})
      ->entries.for_each_block([&](std::string_view block) { written += block; });
  EXPECT_EQ(written.size(), (count - count / 3) * (k_a1.size() + 2));
  EXPECT_EQ(written.substr(0, k_a1.size() + 2), std::string(k_a1) + "\r\n");
}

// The file's keys are told apart on the reading side, each looked up once: many keys (the table
// of them grows), and keys that differ only in length, in one field or in one byte of 8 to 16,
// keep their groups and their order of first entry as line by line.
TEST_F(SourceReaderTest, ManyKeysOfOneFileKeepTheirGroupsAndOrder) {
  auto line_of = [](const std::string& first, std::size_t round, const std::string& period) {
    std::string line = first;
    line += ';';
    line += std::to_string(round);
    line += ";b;c;d;e;";
    line += period;
    line += ";f;g;h;i;j;k";
    return line;
  };
  std::vector<std::pair<std::string, std::string>> keys;
  for (int i = 0; i < 500; ++i) {
    std::string first = "K";
    first += std::to_string(i);
    keys.emplace_back(first, "20240131");
  }
  for (const char* first :
       {"1", "11", "111", "12345678", "12345679", "1234567890123456", "1234567890123457"}) {
    keys.emplace_back(first, "20240131");
    keys.emplace_back(first, "20240130");
  }
  std::string text;
  std::vector<std::pair<std::string, std::string>> order;  // of each key's first line
  for (int round = 0; round < 3; ++round) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // The keys in a different order each round; the first round gives the order of groups.
      const auto& [first, period] = keys[(k * 7 + static_cast<std::size_t>(round)) % keys.size()];
      if (round == 0) order.emplace_back(first, period);
      text += line_of(first, static_cast<std::size_t>(round), period);
      text += '\n';
    }
  }
  EXPECT_FALSE(reader.read_source_file(collector, sources, dir.write("keys.txt", text)));
  ASSERT_EQ(collector.group_count(), keys.size());
  for (std::size_t g = 0; g < order.size(); ++g) {
    const Collector::Group& group = collector.groups()[g];
    ASSERT_EQ(group.key, (GroupKey{order[g].first, order[g].second})) << g;
    const auto entries = entries_of(group.entries);
    ASSERT_EQ(entries.size(), 3u) << g;
    for (std::size_t round = 0; round < 3; ++round) {
      EXPECT_EQ(entries[round], line_of(order[g].first, round, order[g].second));
    }
  }
}

// Keys whose texts differ only in their size, in a zero byte or in a byte past the eighth are
// different keys, whether their texts fit in a word or not; each keeps its own lines.
TEST_F(SourceReaderTest, KeysThatDifferOnlyInSizeOrAZeroByteStayApart) {
  using namespace std::string_literals;
  // Field 1 ends in no digit: the lines are data lines by their second and eighth fields, and field
  // 7 may be anything.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"A", "x"},        {"A", "x\0"s},        {"A", ""},          {"A\0"s, "x"},
      {"A", "xxxxxxxx"}, {"A", "xxxxxxxx\0"s}, {"A", "xxxxxxxxx"}, {"A", "xxxxxxxxy"},
      {"AAAAAAAA", "x"}, {"AAAAAAAAA", "x"},
  };
  auto line_of = [](const std::pair<std::string, std::string>& key, int round) {
    return key.first + ";1;b;c;d;e;" + key.second + ";20240131;" + std::to_string(round) +
           ";g;h;i;j;k";
  };
  std::string text;
  for (int round = 0; round < 2; ++round) {
    for (const auto& key : keys) text += line_of(key, round) + "\n";
  }
  EXPECT_FALSE(reader.read_source_file(collector, sources, dir.write("sizes.txt", text)));
  ASSERT_EQ(collector.group_count(), keys.size());
  for (std::size_t g = 0; g < keys.size(); ++g) {
    const Collector::Group& group = collector.groups()[g];
    EXPECT_EQ(group.key, (GroupKey{keys[g].first, keys[g].second})) << g;
    EXPECT_EQ(entries_of(group.entries), (Entries{line_of(keys[g], 0), line_of(keys[g], 1)})) << g;
  }
}

// Lines copied into the room their groups gave run on from one chunk into the next: long lines of
// two keys, mixed over three files, come back whole and in order.
TEST_F(SourceReaderTest, LinesOverChunkBoundariesComeBackWhole) {
  std::vector<std::string> expected[2];
  for (int file = 0; file < 3; ++file) {
    std::string text;
    for (int i = 0; i < 300; ++i) {
      const int key = (i * 7 + file) % 3 == 0 ? 1 : 0;
      std::string line = key == 0 ? "048274" : "48274";
      line += ';';
      line += std::to_string(file);
      line += '-';
      line += std::to_string(i);
      line += ";b;c;d;e;12345678;f;g;h;i;j;";
      line.append(static_cast<std::size_t>(100 + (i * 37) % 900), 'z');
      expected[key].push_back(line);
      text += line;
      text += '\n';
    }
    std::string name = "f";
    name += std::to_string(file);
    name += ".txt";
    EXPECT_FALSE(reader.read_source_file(collector, sources, dir.write(name, text)));
  }
  ASSERT_EQ(collector.group_count(), 2u);
  EXPECT_EQ(entries_of(find_group(collector, {"048274", "12345678"})->entries), expected[0]);
  EXPECT_EQ(entries_of(find_group(collector, {"48274", "12345678"})->entries), expected[1]);
}

}  // namespace
}  // namespace converter::formats::tessaro
