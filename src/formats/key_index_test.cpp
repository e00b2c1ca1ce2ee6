// Tests of the key index: places found again, hashes that collide, growth, failures that leave it
// as it was, and keys of real files spread over its slots.

#include "formats/key_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <vector>

namespace converter::formats {
namespace {

// The owner's list of keys, and the index over it.
struct Keys {
  std::vector<std::string> list;
  KeyIndex index;

  std::uint32_t place_of(const std::string& key, std::uint64_t hash) {
    return index.find_or_add(
        hash, [&](std::uint32_t place) { return list[place] == key; },
        [&] {
          list.push_back(key);
          return static_cast<std::uint32_t>(list.size() - 1);
        });
  }
};

TEST(KeyIndex, FindsEachKeyAtThePlaceItWasAddedAt) {
  // Hashes given by hand: the same for different keys, near the end of the slots (the probe
  // wraps around), one for all, and the key's own hash.
  struct Case {
    const char* what;
    std::uint64_t (*hash)(std::size_t key);
  };
  const Case cases[] = {
      {"distinct",
       [](std::size_t k) -> std::uint64_t { return std::uint64_t{k} * 0x9E3779B97F4A7C15ULL; }},
      {"pairs collide", [](std::size_t k) -> std::uint64_t { return std::uint64_t{k / 2}; }},
      {"at the end", [](std::size_t k) -> std::uint64_t { return std::uint64_t{63 - k % 3}; }},
      {"all the same", [](std::size_t) -> std::uint64_t { return std::uint64_t{7}; }},
      {"hash_key",
       [](std::size_t k) -> std::uint64_t {
         const std::string text = std::to_string(k);
         const std::string_view texts[] = {text, "12345678"};
         return hash_key(texts);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Keys keys;
    // Past several growths from the first 64 slots.
    const std::size_t count = 1000;
    for (std::size_t k = 0; k < count; ++k) {
      ASSERT_EQ(keys.place_of("key" + std::to_string(k), c.hash(k)), k);
    }
    for (std::size_t k = count; k-- > 0;) {
      ASSERT_EQ(keys.place_of("key" + std::to_string(k), c.hash(k)), k);
    }
    EXPECT_EQ(keys.index.size(), count);
    EXPECT_EQ(keys.list.size(), count);

    // Cleared, it knows none of them, and places start again from what the owner says.
    keys.index.clear();
    keys.list.clear();
    EXPECT_EQ(keys.index.size(), 0u);
    EXPECT_EQ(keys.place_of("key5", c.hash(5)), 0u);
    EXPECT_EQ(keys.place_of("key1", c.hash(1)), 1u);
    EXPECT_EQ(keys.place_of("key5", c.hash(5)), 0u);
  }
}

TEST(KeyIndex, AKeyThatCannotBeAddedLeavesNoTrace) {
  Keys keys;
  keys.place_of("a", 1);
  EXPECT_THROW(keys.index.find_or_add(
                   1, [](std::uint32_t) { return false; },
                   []() -> std::uint32_t { throw std::bad_alloc(); }),
               std::bad_alloc);
  EXPECT_EQ(keys.index.size(), 1u);
  EXPECT_EQ(keys.place_of("b", 1), 1u);
  EXPECT_EQ(keys.place_of("a", 1), 0u);
  EXPECT_EQ(keys.place_of("b", 1), 1u);
}

// The same texts give the same hash wherever they lie; the hash sees every byte and where each
// text ends.
TEST(KeyIndex, TheHashOfAKeyIsOfItsTexts) {
  const std::string a = "048274";
  const std::string b = "x048274";
  const std::string_view first[] = {a, "12345678"};
  const std::string_view second[] = {std::string_view(b).substr(1), "12345678"};
  EXPECT_EQ(hash_key(first), hash_key(second));
  const std::string_view moved[] = {"04827", "412345678"};
  EXPECT_NE(hash_key(first), hash_key(moved));
  for (std::size_t size = 1; size <= 20; ++size) {
    std::string text(size, 'k');
    const std::string_view one[] = {text};
    const std::uint64_t before = hash_key(one);
    for (std::size_t at = 0; at < size; ++at) {
      text[at] = 'x';
      const std::string_view changed[] = {text};
      EXPECT_NE(hash_key(changed), before) << size << " " << at;
      text[at] = 'k';
    }
  }
}

// The index places a key by the low bits of its hash: keys that differ only in a few digits, as
// client numbers and periods do, must still land apart. Each family is placed in a table at most
// half full, as the index keeps it; a hash that spreads them takes about 1.3 probes a key there,
// one whose low bits miss some digits several times that.
TEST(KeyIndex, KeysOfRealFilesSpreadOverTheSlots) {
  auto number = [](const char* format, int n) {
    char text[32];
    std::snprintf(text, sizeof text, format, n);
    return std::string(text);
  };
  struct Family {
    const char* what;
    int clients;
    int periods;
    std::function<std::string(int)> client;
    std::function<std::string(int)> period;
  };
  const Family families[] = {
      {"six-digit clients, the first of each month", 20, 60,
       [&](int c) { return number("%06d", c); },
       [&](int p) { return number("%04d", 2020 + p / 12) + number("%02d01", p % 12 + 1); }},
      {"clients from 10000, the last of each month", 50, 24,
       [&](int c) { return number("01%04d", c); },
       [&](int p) { return number("%04d", 2024 + p / 12) + number("%02d28", p % 12 + 1); }},
      {"a thousand clients, a hundred days", 1000, 100, [&](int c) { return number("%06d", c); },
       [&](int p) { return number("202001%02d", p); }},
      {"long client texts", 300, 10, [&](int c) { return number("Mandant-%08d", c); },
       [&](int p) { return number("2023%02d01", p + 1); }},
      {"one period, clients differing in the last byte of 16", 1, 1, nullptr, nullptr},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.what);
    std::vector<std::pair<std::string, std::string>> keys;
    if (family.client) {
      for (int c = 0; c < family.clients; ++c) {
        for (int p = 0; p < family.periods; ++p)
          keys.emplace_back(family.client(c), family.period(p));
      }
    } else {
      for (int c = 0; c < 250; ++c) {
        keys.emplace_back("000000000000000" + std::string(1, static_cast<char>(c)), "20240101");
      }
    }
    std::size_t slots = 64;
    while (slots < keys.size() * 2) slots *= 2;
    std::vector<bool> taken(slots);
    std::size_t probes = 0;
    for (const auto& [client, period] : keys) {
      const std::string_view texts[] = {client, period};
      std::size_t i = hash_key(texts) & (slots - 1);
      for (++probes; taken[i]; i = (i + 1) & (slots - 1)) ++probes;
      taken[i] = true;
    }
    EXPECT_LT(static_cast<double>(probes) / static_cast<double>(keys.size()), 2.0)
        << keys.size() << " keys in " << slots << " slots";
  }
}

}  // namespace
}  // namespace converter::formats
