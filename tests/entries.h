#pragma once

// What the tests read back from the collector: the group of a key, its stored entries in order.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "formats/collector.h"
#include "formats/entry_list.h"

namespace converter::testing {

// Groups keyed and stored as the program's format has them: two key fields, entries ending in CR
// LF.
inline constexpr std::array<std::string_view, 2> k_test_key_names{"Mandantennummer",
                                                                  "Abrechnungszeitraum"};
inline constexpr formats::GroupShape k_test_shape{k_test_key_names, "\r\n"};

// The list of the group with this key, made when missing (Collector::list_for).
inline formats::EntryList& list_for(formats::Collector& collector,
                                    std::initializer_list<std::string_view> key) {
  return collector.list_for(formats::KeyTexts(key.begin(), key.size()));
}

// The group with this key, or nullptr.
inline const formats::Collector::Group* find_group(const formats::Collector& collector,
                                                   std::initializer_list<std::string_view> key) {
  for (const formats::Collector::Group& group : collector.groups()) {
    if (group.key.equals(formats::KeyTexts(key.begin(), key.size()))) return &group;
  }
  return nullptr;
}

// Every entry the list stores, without its line end, in order. An entry may run on from one block
// into the next.
inline std::vector<std::string> entries_of(const formats::EntryList& list) {
  std::string stored;
  list.for_each_block([&](std::string_view block) { stored.append(block); });
  std::vector<std::string> result;
  std::string_view bytes = stored;
  const std::string_view line_end = list.line_end();
  while (!bytes.empty()) {
    const std::size_t end = bytes.find(line_end);
    result.emplace_back(bytes.substr(0, end));
    bytes.remove_prefix(end + line_end.size());
  }
  return result;
}

}  // namespace converter::testing
