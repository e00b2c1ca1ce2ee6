// The floor of the converter's own work: what any program that groups these lines must do at the
// least, with none of the converter's checks, on the threads the converter has: as many readers
// as the process has cores less one (the main thread's), at least one and at most seven, and the
// main thread.
//  - The sources are taken in walk order, in batches of whole files (up to 256 KiB or 64 files),
//    so that a small file costs no hand-over of its own. A reader takes the next batch, reads its
//    files with read() into memory used again (a ring of batches), each file on a 64-byte boundary
//    (the first on a page), cuts them into lines and gives each line the number of its key
//    (fields 1 and 7) within its file, keys told apart by a 64-bit hash alone.
//  - The main thread, batch after batch in walk order, looks each file's keys up once and appends
//    each line (line end made CR LF) to its group's buffer (growing from 256 bytes to 64 KiB,
//    every buffer on a 64-byte boundary, memory handed out again). A full buffer is written into
//    the group's summary file at its place (a positional write) by whichever reader has no batch
//    to read; at the end the readers and the main thread write the rest.
// No data-line test, no UTF-8 check, no log, no file made durable, no care for what a name holds.
// With --checked, the readers make the converter's own checks (the UTF-8 check of each file, the
// data-line test of each line, which then gives the key) and skip what fails them.
// Run in the working directory like the converter; prints nothing.
//
//   pipeline_floor [--checked]

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#endif
#include <emmintrin.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/text.h"
#include "formats/tessaro/line_format.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t k_padding = 64;  // readable bytes beyond a file's end, for the vector loads
constexpr std::size_t k_page = 4096;

std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

// Page-aligned memory of its own, given back when dropped.
struct AlignedDelete {
  void operator()(char* p) const { ::operator delete (p, std::align_val_t{k_page}); }
};
using AlignedBytes = std::unique_ptr<char, AlignedDelete>;
AlignedBytes aligned_bytes(std::size_t size) {
  return AlignedBytes(
      static_cast<char*>(::operator new (round_up(size, k_page), std::align_val_t{k_page})));
}

// The system's own calls, so that nothing stands between the kernel and the aligned memory.
#ifdef _WIN32
using Output = HANDLE;
const Output k_no_output = INVALID_HANDLE_VALUE;

std::size_t read_whole(const fs::path& path, char* to, std::size_t size) {
  HANDLE in = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (in == INVALID_HANDLE_VALUE) return 0;
  std::size_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size - done, 1u << 30));
    if (!::ReadFile(in, to + done, want, &got, nullptr) || got == 0) break;
    done += got;
  }
  ::CloseHandle(in);
  return done;
}

Output open_output(const std::string& name) {
  return ::CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool write_at(Output out, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD written = 0;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::WriteFile(out, bytes, want, &written, &at) || written == 0) return false;
    bytes += written, size -= written, offset += written;
  }
  return true;
}

void close_output(Output out) {
  ::CloseHandle(out);
}
#else
using Output = int;
constexpr Output k_no_output = -1;

std::size_t read_whole(const fs::path& path, char* to, std::size_t size) {
  const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(in, to + done, size - done);
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(in);
  return done;
}

Output open_output(const std::string& name) {
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

bool write_at(Output out, const char* bytes, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    const ssize_t written = ::pwrite(out, bytes, size, static_cast<off_t>(offset));
    if (written <= 0) return false;
    bytes += written, size -= static_cast<std::size_t>(written),
        offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

void close_output(Output out) {
  ::close(out);
}
#endif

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

// One source as a reader leaves it: its bytes (in its batch's memory), lines and keys.
struct File {
  const char* text = nullptr;  // the file's bytes and k_padding more, on a 64-byte boundary
  std::size_t size = 0;
  std::vector<Line> lines;
  struct Key {
    std::uint64_t hash;
    std::string_view first, seventh;
  };
  std::vector<Key> keys;
  std::vector<std::uint32_t> slots;  // keys by hash: 0 empty, else place + 1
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

// Cuts the file's bytes (read already, k_padding bytes of '\n' after them) into lines. `checked`:
// the file's bytes and every line are checked as the converter checks them, the key taken from
// that check.
void cut(File& file, bool checked) {
  file.lines.clear();
  file.keys.clear();
  file.slots.assign(1024, 0);
  const char* text = file.text;
  const char* end = text + file.size;
  if (checked && !converter::is_valid_utf8({text, file.size})) return;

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
          add_line(file, static_cast<std::size_t>(line - text), size, (*key)[0], (*key)[1]);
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
}

struct Source {
  fs::path path;
  std::size_t size;
};

// Files [first, last) of the walk, read and cut together.
struct Batch {
  std::size_t first, last;
  std::size_t bytes;  // memory for them: each file rounded up to 64 bytes with its padding
};

std::vector<Batch> batches_of(const std::vector<Source>& sources) {
  constexpr std::size_t k_batch_bytes = 256 << 10;
  constexpr std::size_t k_batch_files = 64;
  std::vector<Batch> batches;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (batches.empty() || batches.back().bytes >= k_batch_bytes ||
        batches.back().last - batches.back().first >= k_batch_files) {
      batches.push_back({i, i, 0});
    }
    batches.back().last = i + 1;
    batches.back().bytes += round_up(sources[i].size + k_padding, 64);
  }
  return batches;
}

// A place in the ring: one batch's memory and files.
struct Slot {
  AlignedBytes memory;
  std::size_t capacity = 0;
  std::vector<File> files;
  bool ready = false;  // guarded by the pipeline's mutex
};

void read_batch(const std::vector<Source>& sources, const Batch& batch, Slot& slot, bool checked) {
  if (slot.capacity < batch.bytes) {
    slot.capacity = round_up(batch.bytes, k_page);
    slot.memory = aligned_bytes(slot.capacity);
  }
  slot.files.resize(batch.last - batch.first);
  char* at = slot.memory.get();
  for (std::size_t i = batch.first; i < batch.last; ++i) {
    File& file = slot.files[i - batch.first];
    file.size = read_whole(sources[i].path, at, sources[i].size);
    std::memset(at + file.size, '\n', k_padding);
    file.text = at;
    cut(file, checked);
    at += round_up(sources[i].size + k_padding, 64);
  }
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

// The groups' buffers, taken one after the other from one mapping (huge pages where the system
// gives them), as the converter takes its memory; every one on a 64-byte boundary, their sizes
// being powers of two from 256 bytes. Used by the main thread only.
std::vector<char*> g_free_buffers[k_buffer_sizes];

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

// A full buffer on its way into its group's file; or a group's only buffer, at the end, into a
// file the writer creates and closes (so that a small group holds no descriptor for long).
struct Write {
  Output out;  // k_no_output: create `name`
  const std::string* name;
  std::uint64_t offset;
  char* buffer;
  std::size_t size;
};

// What the readers and the main thread share. Everything is guarded by `mutex`.
struct Pipeline {
  std::mutex mutex;
  std::condition_variable for_readers;  // a batch may be read, a write waits, or the end
  std::condition_variable for_main;     // a batch is ready
  std::size_t next_batch = 0;           // the next batch a reader takes
  std::size_t emptied = 0;              // the batches the main thread is done with
  std::deque<Write> writes;
  std::vector<char*> written;  // the buffers of writes done, 64 KiB each
  bool failed = false;
  bool finished = false;  // no more writes will come
};

struct Group {
  std::string name;
  std::size_t capacity = k_first_buffer_size;
  char* buffer = take_buffer(k_first_buffer_size);
  std::size_t used = 0;
  std::uint64_t offset = 0;  // where the next write goes
  Output out = k_no_output;
};

// Hands the group's buffer to the writers and, unless it is the `last`, gives the group a fresh
// one of the same size. The file is created here unless it is the group's only buffer.
void write_out(Pipeline& pipeline, Group& group, bool last = false) {
  if (group.out == k_no_output && !last) {
    group.out = open_output(group.name);
    if (group.out == k_no_output) std::exit(1);
  }
  char* fresh = nullptr;
  {
    std::lock_guard lock(pipeline.mutex);
    pipeline.writes.push_back({group.out, &group.name, group.offset, group.buffer, group.used});
    if (!last && group.capacity == k_buffer_size && !pipeline.written.empty()) {
      fresh = pipeline.written.back();
      pipeline.written.pop_back();
    }
  }
  pipeline.for_readers.notify_one();
  group.offset += group.used;
  group.used = 0;
  group.buffer = last ? nullptr : fresh != nullptr ? fresh : take_buffer(group.capacity);
}

// Appends a line and CR LF, 16 bytes at a time (the source has k_padding bytes beyond its end).
void append_line(Pipeline& pipeline, Group& group, const char* line, std::size_t size) {
  while (group.used + size + 2 + 16 > group.capacity && group.capacity < k_buffer_size) {
    const std::size_t capacity = std::min(2 * group.capacity, k_buffer_size);
    char* buffer = take_buffer(capacity);
    std::memcpy(buffer, group.buffer, group.used);
    g_free_buffers[size_class(group.capacity)].push_back(group.buffer);
    group.buffer = buffer;
    group.capacity = capacity;
  }
  if (group.used + size + 2 + 16 > k_buffer_size) {
    write_out(pipeline, group);
    if (size + 2 + 16 > k_buffer_size) {  // a line longer than a buffer goes out on its own
      if (!write_at(group.out, line, size, group.offset) ||
          !write_at(group.out, "\r\n", 2, group.offset + size)) {
        std::exit(1);
      }
      group.offset += size + 2;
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

// Does one waiting write, the lock held on entry and on return.
void do_write(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  const Write write = pipeline.writes.front();
  pipeline.writes.pop_front();
  lock.unlock();
  bool done = false;
  if (write.out != k_no_output) {
    done = write_at(write.out, write.buffer, write.size, write.offset);
  } else if (const Output out = open_output(*write.name); out != k_no_output) {
    done = write_at(out, write.buffer, write.size, 0);
    close_output(out);
  }
  lock.lock();
  if (!done) pipeline.failed = true;
  pipeline.written.push_back(write.buffer);
}

}  // namespace

int main(int argc, char** argv) {
  const bool checked = argc == 2 && std::string_view(argv[1]) == "--checked";
#ifndef _WIN32
  rlimit open_files{};  // a file open for each large group
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur < open_files.rlim_max) {
    open_files.rlim_cur = open_files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &open_files);
  }
#endif
  std::vector<Source> sources;
  for (const auto& entry : fs::recursive_directory_iterator(".")) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && name.ends_with(".txt") && !name.starts_with("Zusammenfassung") &&
        name != "log.txt") {
      sources.push_back({entry.path(), static_cast<std::size_t>(entry.file_size())});
    }
  }
  const std::vector<Batch> batches = batches_of(sources);

  const std::size_t cores = converter::platform::usable_cores();
  const std::size_t readers = std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, 7);
  const std::size_t ring = 2 * readers + 2;
  std::vector<Slot> slots(ring);
  Pipeline pipeline;

  auto reader = [&] {
    std::unique_lock lock(pipeline.mutex);
    for (;;) {
      pipeline.for_readers.wait(lock, [&] {
        return (pipeline.next_batch < batches.size() &&
                pipeline.next_batch < pipeline.emptied + ring) ||
               !pipeline.writes.empty() || pipeline.finished;
      });
      if (pipeline.next_batch < batches.size() && pipeline.next_batch < pipeline.emptied + ring) {
        const std::size_t b = pipeline.next_batch++;
        Slot& slot = slots[b % ring];
        lock.unlock();
        read_batch(sources, batches[b], slot, checked);
        lock.lock();
        slot.ready = true;
        pipeline.for_main.notify_one();
      } else if (!pipeline.writes.empty()) {
        do_write(pipeline, lock);
      } else if (pipeline.finished) {
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < readers; ++i) threads.emplace_back(reader);

  std::unordered_map<std::string, std::unique_ptr<Group>> groups;
  std::vector<Group*> of_key;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    Slot& slot = slots[b % ring];
    {
      std::unique_lock lock(pipeline.mutex);
      pipeline.for_main.wait(lock, [&] { return slot.ready; });
    }
    for (const File& file : slot.files) {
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
      for (const Line& line : file.lines) {
        append_line(pipeline, *of_key[line.key], file.text + line.start, line.size);
      }
    }
    {
      std::lock_guard lock(pipeline.mutex);
      slot.ready = false;
      ++pipeline.emptied;
    }
    pipeline.for_readers.notify_all();
  }
  for (auto& [name, group] : groups) {
    if (group->used != 0) write_out(pipeline, *group, true);
  }
  {
    std::unique_lock lock(pipeline.mutex);
    pipeline.finished = true;
    pipeline.for_readers.notify_all();
    while (!pipeline.writes.empty()) do_write(pipeline, lock);
  }
  for (std::thread& thread : threads) thread.join();
  for (auto& [name, group] : groups) {
    if (group->out != k_no_output) close_output(group->out);
  }
  return pipeline.failed ? 1 : 0;
}
