#include "formats/collector.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace converter::formats {

namespace {

constexpr std::size_t k_first_block = 256;
constexpr std::size_t k_largest_block = std::size_t{1} << 20;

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

void EntryList::append(std::string_view entry) {
  std::size_t needed = entry.size() + 2;
  if (m_blocks.empty() || m_blocks.back().capacity - m_blocks.back().size < needed) {
    std::size_t capacity = m_blocks.empty()
                               ? k_first_block
                               : std::min(m_blocks.back().capacity * 2, k_largest_block);
    capacity = std::max(capacity, needed);
    // Left uninitialised on purpose: pages of a block that are never filled are never touched.
    m_blocks.push_back(Block{std::unique_ptr<char[]>(new char[capacity]), 0, capacity});
  }
  Block& block = m_blocks.back();
  char* out = block.data.get() + block.size;
  std::memcpy(out, entry.data(), entry.size());
  out[entry.size()] = '\r';
  out[entry.size() + 1] = '\n';
  block.size += needed;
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

std::size_t Collector::KeyHash::operator()(const KeyView& key) const noexcept {
  std::size_t h1 = std::hash<std::string_view>{}(key.first);
  std::size_t h2 = std::hash<std::string_view>{}(key.second);
  return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

EntryList& Collector::list_for(std::string_view mandantennummer,
                               std::string_view abrechnungszeitraum) {
  if (!m_groups.empty()) {
    Group& last = m_groups[m_last];
    if (last.key.mandantennummer == mandantennummer &&
        last.key.abrechnungszeitraum == abrechnungszeitraum) {
      return last.entries;
    }
  }
  auto found = m_index.find(KeyView{mandantennummer, abrechnungszeitraum});
  if (found != m_index.end()) {
    m_last = found->second;
    return m_groups[m_last].entries;
  }
  Group& group = m_groups.emplace_back(
      Group{GroupKey{std::string(mandantennummer), std::string(abrechnungszeitraum)}, {}});
  m_last = m_groups.size() - 1;
  m_index.emplace(KeyView{group.key.mandantennummer, group.key.abrechnungszeitraum}, m_last);
  return group.entries;
}

const Collector::Group* Collector::find(std::string_view mandantennummer,
                                        std::string_view abrechnungszeitraum) const {
  auto found = m_index.find(KeyView{mandantennummer, abrechnungszeitraum});
  return found == m_index.end() ? nullptr : &m_groups[found->second];
}

}  // namespace converter::formats
