#include "formats/collector.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "platform/platform.h"

namespace converter::formats {

namespace {

constexpr std::size_t k_slab_size = std::size_t{32} << 20;
constexpr std::size_t k_largest_chunk = std::size_t{64} << 10;
constexpr std::size_t k_alignment = 16;

std::size_t round_up(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

}  // namespace

std::uint64_t count_lines(std::string_view text) noexcept {
  auto feeds = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++feeds;
  return feeds;
}

std::string display(const GroupKey& key) {
  std::string out = "Mandantennummer: ";
  out += key.mandantennummer;
  out += "; Abrechnungszeitraum: ";
  out += key.abrechnungszeitraum;
  return out;
}

Arena::~Arena() {
  for (const Slab& slab : m_slabs) platform::free_pages(slab.data, slab.size);
}

char* Arena::allocate(std::size_t size) {
  size = round_up(size, k_alignment);
  if (size > m_left) {
    // A piece too large for a slab of its own gets one of its size; the current slab stays open.
    bool oversized = size > k_slab_size / 4;
    std::size_t slab_size = oversized ? round_up(size, std::size_t{2} << 20) : k_slab_size;
    auto* data = static_cast<char*>(platform::allocate_pages(slab_size));
    if (data == nullptr) throw std::bad_alloc();
    m_slabs.push_back(Slab{data, slab_size});
    if (oversized) return data;
    {
      std::lock_guard<std::mutex> lock(m_slab_mutex);
      m_slab_begin = data;
      m_slab_end = data + slab_size;
    }
    m_next = data;
    m_left = slab_size;
  }
  char* piece = m_next;
  m_next += size;
  m_left -= size;
  m_frontier.store(m_next, std::memory_order_release);
  return piece;
}

bool Arena::prepare_ahead() noexcept {
  constexpr std::size_t k_step = std::size_t{2} << 20;
  constexpr std::size_t k_distance = std::size_t{6} << 20;
  char* frontier = m_frontier.load(std::memory_order_acquire);
  char* begin = nullptr;
  char* end = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_slab_mutex);
    begin = m_slab_begin;
    end = m_slab_end;
  }
  // Between slabs, or a slab not yet in use: wait for the next round.
  if (frontier == nullptr || frontier < begin || frontier >= end) return false;
  if (m_prepared < frontier || m_prepared > end) m_prepared = frontier;
  char* limit =
      frontier + std::min<std::size_t>(k_distance, static_cast<std::size_t>(end - frontier));
  if (m_prepared >= limit) return false;
  char* stop =
      m_prepared + std::min<std::size_t>(k_step, static_cast<std::size_t>(limit - m_prepared));
  if (!platform::prepare_pages(m_prepared, static_cast<std::size_t>(stop - m_prepared))) {
    m_prepared = end;  // not offered here: nothing more to do in this slab
    return false;
  }
  m_prepared = stop;
  return true;
}

void EntryList::append(std::string_view entry) {
  std::size_t needed = entry.size() + 2;
  if (m_chunks.empty() || m_chunks.back().capacity - m_chunks.back().size < needed) {
    // Chunks grow with the group: small groups waste little, large ones need few chunks.
    std::size_t capacity =
        m_chunks.empty() ? 2 * needed : std::min(m_chunks.back().capacity * 2, k_largest_chunk);
    capacity = round_up(std::max(capacity, needed), k_alignment);
    m_chunks.push_back(Chunk{m_arena->allocate(capacity), 0, capacity});
  }
  Chunk& chunk = m_chunks.back();
  char* out = chunk.data + chunk.size;
  std::memcpy(out, entry.data(), entry.size());
  out[entry.size()] = '\r';
  out[entry.size() + 1] = '\n';
  chunk.size += needed;
  ++m_count;
}

std::vector<std::string_view> EntryList::entries() const {
  std::vector<std::string_view> result;
  result.reserve(m_count);
  for_each_block([&](std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t end = bytes.find('\n');
      result.push_back(bytes.substr(0, end - 1));
      bytes.remove_prefix(end + 1);
    }
  });
  return result;
}

std::uint64_t entry_count(const EntryList& list) noexcept {
  // Every entry is a non-empty text without a line feed, so each one counts exactly one line.
  return list.size();
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t word) noexcept {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 29);
}

std::uint64_t hash_bytes(std::uint64_t h, std::string_view text) noexcept {
  h = mix(h, text.size());
  const char* p = text.data();
  std::size_t left = text.size();
  for (; left >= 8; p += 8, left -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    h = mix(h, word);
  }
  if (left != 0) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, left);
    h = mix(h, word);
  }
  return h;
}

}  // namespace

std::uint64_t Collector::hash_of(std::string_view first, std::string_view second) noexcept {
  return hash_bytes(hash_bytes(0x243F6A8885A308D3ULL, first), second);
}

std::size_t Collector::find_slot(std::string_view first, std::string_view second,
                                 std::uint64_t hash) const noexcept {
  std::size_t mask = m_index.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = m_index[i];
    if (slot.group == nullptr) return i;
    if (slot.hash == hash) {
      const GroupKey& key = slot.group->key;
      if (key.mandantennummer == first && key.abrechnungszeitraum == second) return i;
    }
  }
}

void Collector::grow_index() {
  std::vector<Slot> old = std::move(m_index);
  m_index.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  std::size_t mask = m_index.size() - 1;
  for (const Slot& slot : old) {
    if (slot.group == nullptr) continue;
    std::size_t i = slot.hash & mask;
    while (m_index[i].group != nullptr) i = (i + 1) & mask;
    m_index[i] = slot;
  }
}

EntryList& Collector::list_for(std::string_view mandantennummer,
                               std::string_view abrechnungszeitraum, std::uint64_t hash) {
  if (m_last != nullptr && m_last_hash == hash && m_last->key.mandantennummer == mandantennummer &&
      m_last->key.abrechnungszeitraum == abrechnungszeitraum) {
    return m_last->entries;
  }
  // Kept at most half full, so that probe sequences stay short.
  if ((m_groups.size() + 1) * 2 > m_index.size()) grow_index();
  Slot& slot = m_index[find_slot(mandantennummer, abrechnungszeitraum, hash)];
  if (slot.group == nullptr) {
    m_groups.push_back(
        Group{GroupKey{std::string(mandantennummer), std::string(abrechnungszeitraum)},
              EntryList(m_arena)});
    slot = Slot{hash, &m_groups.back()};
  }
  m_last = slot.group;
  m_last_hash = hash;
  return m_last->entries;
}

const Collector::Group* Collector::find(std::string_view mandantennummer,
                                        std::string_view abrechnungszeitraum) const {
  if (m_index.empty()) return nullptr;
  const Slot& slot = m_index[find_slot(mandantennummer, abrechnungszeitraum,
                                       hash_of(mandantennummer, abrechnungszeitraum))];
  return slot.group;
}

void Collector::note_source(const platform::FileIdentity& id, const std::filesystem::path& path) {
  m_sources.try_emplace(id, path);
}

const std::filesystem::path* Collector::source_at(const platform::FileIdentity& id) const {
  auto found = m_sources.find(id);
  return found == m_sources.end() ? nullptr : &found->second;
}

}  // namespace converter::formats
