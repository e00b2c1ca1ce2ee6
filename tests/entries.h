#pragma once

// What the tests read back from the collector: the group of a key, its stored entries in order.

#include <string>
#include <string_view>
#include <vector>

#include "formats/collector.h"
#include "formats/entry_list.h"

namespace converter::testing {

// The group with this key, or nullptr.
inline const formats::Collector::Group* find_group(const formats::Collector& collector,
                                                   std::string_view mandantennummer,
                                                   std::string_view abrechnungszeitraum) {
  for (const formats::Collector::Group& group : collector.groups()) {
    if (group.key.mandantennummer == mandantennummer &&
        group.key.abrechnungszeitraum == abrechnungszeitraum) {
      return &group;
    }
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
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    result.emplace_back(bytes.substr(0, end - 1));
    bytes.remove_prefix(end + 1);
  }
  return result;
}

}  // namespace converter::testing
