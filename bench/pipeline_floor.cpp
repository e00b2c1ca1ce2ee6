// The floor of the converter's own work: what any program that groups these lines must do at the
// least, with none of the converter's checks, on two threads as the converter has them.
//  - The reading thread reads each source file into memory used again (three buffers in turn),
//    cuts it into lines and gives each line the number of its key (fields 1 and 7) within the file,
//    keys told apart by a 64-bit hash alone.
//  - The main thread looks each of the file's keys up once, appends each line (line end made CR LF)
//    to its group's buffer (growing from 256 bytes to 64 KiB in memory handed out again), and
//    writes a full buffer into the group's summary file; the rest at the end.
// No data-line test, no UTF-8 check, no log, no file made durable, no care for what a name holds.
// With --checked, the reading thread makes the converter's own checks (the UTF-8 check of each
// file, the data-line test of each line, which then gives the key) and skips what fails them.
// Run in the working directory like the converter; prints nothing.
//
//   pipeline_floor [--checked]

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <sys/resource.h>
#endif
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "formats/tessaro/line_format.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_padding = 64;  // readable bytes beyond a file's end, for the vector loads

std::uint64_t load_word(const char* p, std::size_t size) {
  std::uint64_t word = 0;
  std::memcpy(&word, p, 8);
  return size >= 8 ? word : word & ((std::uint64_t{1} << (size * 8)) - 1);
}

std::uint64_t hash_field(const char* p, std::size_t size, std::uint64_t h) {
  for (;; p += 8, size -= 8) {
    h = (h ^ load_word(p, size)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    if (size <= 8) return h ^ size;
  }
}

struct Line {
  std::uint32_t start;
  std::uint32_t size;  // without its line end
  std::uint32_t key;   // in File::keys
};

struct File {
  std::string text;  // the file's bytes and k_padding more
  std::size_t size = 0;
  std::vector<Line> lines;
  struct Key {
    std::uint64_t hash;
    std::string_view first, seventh;
  };
  std::vector<Key> keys;
  std::vector<std::uint32_t> slots;  // keys by hash: 0 empty, else place + 1
  bool last = false;
};

// The bits of the 64 bytes at `p` that are `byte`.
std::uint64_t bits_of(const char* p, __m128i byte) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, byte)));
    bits |= std::uint64_t{mask} << (16 * i);
  }
  return bits;
}

// Gives the line its key's number in the file, the key added at its first line.
void add_line(File& file, std::size_t start, std::size_t size, std::string_view first,
              std::string_view seventh) {
  const std::uint64_t hash =
      hash_field(seventh.data(), seventh.size(), hash_field(first.data(), first.size(), 0));
  std::size_t slot = hash & (file.slots.size() - 1);
  while (file.slots[slot] != 0 && file.keys[file.slots[slot] - 1].hash != hash) {
    slot = (slot + 1) & (file.slots.size() - 1);
  }
  if (file.slots[slot] == 0) {
    file.keys.push_back({hash, first, seventh});
    file.slots[slot] = static_cast<std::uint32_t>(file.keys.size());
    if (2 * file.keys.size() > file.slots.size()) {  // at most half full: twice the slots
      file.slots.assign(2 * file.slots.size(), 0);
      for (std::uint32_t i = 0; i < file.keys.size(); ++i) {
        std::size_t at = file.keys[i].hash & (file.slots.size() - 1);
        while (file.slots[at] != 0) at = (at + 1) & (file.slots.size() - 1);
        file.slots[at] = i + 1;
      }
      return add_line(file, start, size, first, seventh);  // the key is found now
    }
  }
  file.lines.push_back(
      {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(size), file.slots[slot] - 1});
}

// Reads `path` into `file` and cuts it; false where it cannot be read. `checked`: the file's
// bytes and every line are checked as the converter checks them, the key taken from that check.
bool read_and_cut(const fs::path& path, File& file, bool checked) {
  std::FILE* in = std::fopen(path.string().c_str(), "rb");
  if (in == nullptr) return false;
  std::setvbuf(in, nullptr, _IONBF, 0);
  std::error_code error;
  const auto file_size = static_cast<std::size_t>(fs::file_size(path, error));
  if (file.text.size() < file_size + k_padding) file.text.resize(file_size + k_padding);
  file.size = std::fread(file.text.data(), 1, file_size, in);
  std::fclose(in);
  std::memset(file.text.data() + file.size, '\n', k_padding);

  file.lines.clear();
  file.keys.clear();
  file.slots.assign(1024, 0);
  const char* text = file.text.data();
  const char* end = text + file.size;
  if (checked && !converter::is_valid_utf8({text, file.size})) return true;

  // 64 bytes at a time: the line feeds and semicolons as bits, taken in order.
  const __m128i feed_byte = _mm_set1_epi8('\n');
  const __m128i semicolon_byte = _mm_set1_epi8(';');
  const char* line = text;
  const char* fields[8] = {line};
  int found = 1;
  for (const char* block = text; line < end; block += 64) {
    std::uint64_t feeds = bits_of(block, feed_byte);
    std::uint64_t semicolons = bits_of(block, semicolon_byte);
    for (;;) {
      const std::uint64_t before_feed = feeds != 0 ? (feeds & (0 - feeds)) - 1 : ~std::uint64_t{0};
      for (std::uint64_t own = semicolons & before_feed; own != 0 && found < 8; own &= own - 1) {
        fields[found++] = block + std::countr_zero(own) + 1;
      }
      if (feeds == 0) break;
      const char* feed = std::min(block + std::countr_zero(feeds), end);
      std::size_t size = static_cast<std::size_t>(feed - line);
      if (size > 0 && line[size - 1] == '\r') --size;
      if (checked) {
        if (auto key = converter::formats::tessaro::parse_data_line({line, size})) {
          add_line(file, static_cast<std::size_t>(line - text), size, key->mandantennummer,
                   key->abrechnungszeitraum);
        }
      } else if (found == 8) {
        add_line(file, static_cast<std::size_t>(line - text), size,
                 {fields[0], static_cast<std::size_t>(fields[1] - fields[0] - 1)},
                 {fields[6], static_cast<std::size_t>(fields[7] - fields[6] - 1)});
      }
      line = feed + 1;
      if (line >= end) break;
      fields[0] = line;
      found = 1;
      semicolons &= ~(before_feed | (before_feed + 1));
      feeds &= feeds - 1;
    }
  }
  return true;
}

constexpr std::size_t k_write_size = 64 << 10;

// A group's buffer holds at most a write; the first is small, each next one twice the size, the
// one it replaces handed out again.
constexpr std::size_t k_buffer_size = k_write_size;
constexpr std::size_t k_first_buffer_size = 256;
constexpr int k_buffer_sizes = 9;  // 256 B to 64 KiB
static_assert(k_first_buffer_size << (k_buffer_sizes - 1) == k_buffer_size);

int size_class(std::size_t size) {
  return std::countr_zero(size / k_first_buffer_size);
}

std::vector<char*> g_free_buffers[k_buffer_sizes];

// The groups' buffers, taken one after the other from one mapping (huge pages where the system
// gives them), as the converter takes its memory.
char* take_buffer(std::size_t size) {
  if (std::vector<char*>& free = g_free_buffers[size_class(size)]; !free.empty()) {
    char* buffer = free.back();
    free.pop_back();
    return buffer;
  }
  constexpr std::size_t k_region = std::size_t{4} << 30;
  static char* region = [] {
#ifdef _WIN32
    return static_cast<char*>(::VirtualAlloc(nullptr, k_region, MEM_RESERVE, PAGE_READWRITE));
#else
    void* pages = ::mmap(nullptr, k_region, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ::madvise(pages, k_region, MADV_HUGEPAGE);
    return static_cast<char*>(pages);
#endif
  }();
  static std::size_t taken = 0;
  if (region == nullptr || taken + size > k_region) std::exit(1);
  char* buffer = region + taken;
  taken += size;
#ifdef _WIN32
  ::VirtualAlloc(buffer, size, MEM_COMMIT, PAGE_READWRITE);
#endif
  return buffer;
}

struct Group {
  std::string name;
  std::size_t capacity = k_first_buffer_size;
  char* buffer = take_buffer(k_first_buffer_size);
  std::size_t used = 0;
  std::FILE* out = nullptr;
};

void write_out(Group& group) {
  if (group.out == nullptr) {
    group.out = std::fopen(group.name.c_str(), "wb");
    if (group.out == nullptr) std::exit(1);
    std::setvbuf(group.out, nullptr, _IONBF, 0);
  }
  if (std::fwrite(group.buffer, 1, group.used, group.out) != group.used) std::exit(1);
  group.used = 0;
}

// Appends a line and CR LF, 16 bytes at a time (the source has k_padding bytes beyond its end).
void append_line(Group& group, const char* line, std::size_t size) {
  while (group.used + size + 2 + 16 > group.capacity && group.capacity < k_buffer_size) {
    const std::size_t capacity = std::min(2 * group.capacity, k_buffer_size);
    char* buffer = take_buffer(capacity);
    std::memcpy(buffer, group.buffer, group.used);
    g_free_buffers[size_class(group.capacity)].push_back(group.buffer);
    group.buffer = buffer;
    group.capacity = capacity;
  }
  if (group.used + size + 2 + 16 > k_buffer_size) {
    write_out(group);
    if (size + 2 + 16 > k_buffer_size) {  // a line longer than a buffer goes out on its own
      if (std::fwrite(line, 1, size, group.out) != size ||
          std::fwrite("\r\n", 1, 2, group.out) != 2) {
        std::exit(1);
      }
      return;
    }
  }
  char* to = group.buffer + group.used;
  for (std::size_t copied = 0; copied < size; copied += 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + copied),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + copied)));
  }
  to[size] = '\r';
  to[size + 1] = '\n';
  group.used += size + 2;
}

}  // namespace

int main(int argc, char** argv) {
  const bool checked = argc == 2 && std::string_view(argv[1]) == "--checked";
#ifdef _WIN32
  _setmaxstdio(8192);
#else
  rlimit open_files{};  // a file open for each large group
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < open_files.rlim_max) {
    open_files.rlim_cur = open_files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &open_files);
  }
#endif
  std::vector<fs::path> paths;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.ends_with(".txt") && !name.starts_with("Zusammenfassung") &&
        name != "log.txt") {
      paths.push_back(entry.path());
    }
  }

  constexpr int k_buffers = 3;
  File files[k_buffers];
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t filled = 0, emptied = 0;  // files handed over and files taken back, in all

  std::thread reader([&] {
    for (std::size_t i = 0; i <= paths.size(); ++i) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return filled - emptied < k_buffers; });
      }
      File& file = files[i % k_buffers];
      file.last = i == paths.size();
      if (!file.last && !read_and_cut(paths[i], file, checked))
        file.lines.clear(), file.keys.clear();
      {
        std::lock_guard lock(mutex);
        ++filled;
      }
      changed.notify_all();
    }
  });

  std::unordered_map<std::string, std::unique_ptr<Group>> groups;
  std::vector<Group*> of_key;
  for (std::size_t i = 0;; ++i) {
    {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return filled > i; });
    }
    File& file = files[i % k_buffers];
    if (file.last) break;
    of_key.clear();
    for (const File::Key& key : file.keys) {
      std::string name = "Zusammenfassung_";
      name += key.first;
      name += '_';
      name += key.seventh;
      name += ".txt";
      auto& group = groups[name];
      if (!group) {
        group = std::make_unique<Group>();
        group->name = std::move(name);
      }
      of_key.push_back(group.get());
    }
    const char* text = file.text.data();
    for (const Line& line : file.lines) {
      Group& group = *of_key[line.key];
      append_line(group, text + line.start, line.size);
    }
    {
      std::lock_guard lock(mutex);
      ++emptied;
    }
    changed.notify_all();
  }
  reader.join();
  for (auto& [name, group] : groups) {
    if (group->used != 0) write_out(*group);
    if (group->out != nullptr) std::fclose(group->out);
  }
  return 0;
}
