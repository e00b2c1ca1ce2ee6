#pragma once

// The state a run carries from reading to writing: the entries of every source file read
// successfully, grouped by key, and the extension of the last such file.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace converter::formats {

// The number of line feeds in `text`, plus one when the text does not end with one and is not
// empty.
std::uint64_t count_lines(std::string_view text) noexcept;

// The key of a group; two keys are equal when both texts are equal byte for byte.
struct GroupKey {
  std::string mandantennummer;
  std::string abrechnungszeitraum;

  friend bool operator==(const GroupKey&, const GroupKey&) = default;
};

// "Mandantennummer: <first>; Abrechnungszeitraum: <second>".
std::string display(const GroupKey& key);

// The entries of one group, each an owned copy of a data line, in the order of addition. They are
// stored in large blocks, each entry followed by CR LF, so that the group's summary file can be
// written straight from the blocks.
class EntryList {
 public:
  // `entry` must not be empty and must not hold a line feed.
  void append(std::string_view entry);

  std::uint64_t size() const noexcept { return m_count; }

  // The stored bytes: every entry followed by CR LF, in order, cut into blocks.
  template <typename F>
  void for_each_block(F&& f) const {
    for (const Block& block : m_blocks) f(std::string_view(block.data.get(), block.size));
  }

  // Every entry, without its line end, in order.
  std::vector<std::string_view> entries() const;

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
  };
  std::vector<Block> m_blocks;
  std::uint64_t m_count = 0;
};

// The sum of `count_lines` over the entries of `list`.
std::uint64_t entry_count(const EntryList& list) noexcept;

class Collector {
 public:
  struct Group {
    GroupKey key;
    EntryList entries;
  };

  Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // The list of the group with this key, created (with its own copy of the key) when missing.
  // Callers append to it at once, so that no group stays empty.
  EntryList& list_for(std::string_view mandantennummer, std::string_view abrechnungszeitraum);

  const Group* find(std::string_view mandantennummer,
                    std::string_view abrechnungszeitraum) const;

  // The groups in the order of their first entry.
  const std::deque<Group>& groups() const noexcept { return m_groups; }
  std::uint64_t group_count() const noexcept { return m_groups.size(); }

  // Extension (without dot) of the last source file read successfully, if it had one.
  std::optional<std::string> extension;

 private:
  struct KeyView {
    std::string_view first;
    std::string_view second;
    friend bool operator==(const KeyView&, const KeyView&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const KeyView& key) const noexcept;
  };

  // Groups live in a deque so that the index's views into their keys stay valid.
  std::deque<Group> m_groups;
  std::unordered_map<KeyView, std::size_t, KeyHash> m_index;
  std::size_t m_last = 0;  // the group used last: consecutive lines mostly share a key
};

}  // namespace converter::formats
