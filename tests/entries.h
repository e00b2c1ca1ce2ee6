#pragma once

// What the tests read back from a group: its stored entries, in order.

#include <string_view>
#include <vector>

#include "formats/entry_list.h"

namespace converter::testing {

// Every entry the list stores, without its line end, in order.
inline std::vector<std::string_view> entries_of(const formats::EntryList& list) {
  std::vector<std::string_view> result;
  result.reserve(list.size());
  list.for_each_block([&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find('\n');
      result.push_back(bytes.substr(0, end - 1));
      bytes.remove_prefix(end + 1);
    }
  });
  return result;
}

}  // namespace converter::testing
