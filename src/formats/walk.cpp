#include "formats/walk.h"

namespace converter::formats {

DirectoryWalk::DirectoryWalk(std::filesystem::path root, std::size_t max_open_listings)
    : m_root(std::move(root)), m_max_open(max_open_listings == 0 ? 1 : max_open_listings) {}

std::optional<DirectoryWalk::Item> DirectoryWalk::take(Level& level) {
  if (!level.pending.empty()) {
    Item item = std::move(level.pending.front());
    level.pending.pop_front();
    return item;
  }
  if (!level.listing) return std::nullopt;
  auto item = level.listing->next();
  if (!item) {
    level.listing.reset();
    --m_open;
  }
  return item;
}

void DirectoryWalk::close_oldest_listing() {
  for (Level& level : m_stack) {
    if (!level.listing) continue;
    while (auto item = level.listing->next()) level.pending.push_back(std::move(*item));
    level.listing.reset();
    --m_open;
    return;
  }
}

std::optional<Expected<WalkEntry, io::Error>> DirectoryWalk::next() {
  if (!m_started) {
    m_started = true;
    m_descend = m_root;
    return Expected<WalkEntry, io::Error>(
        WalkEntry{m_root, m_root.native(), platform::EntryType::directory});
  }
  if (m_descend) {
    std::filesystem::path directory = std::move(*m_descend);
    m_descend.reset();
    if (m_open >= m_max_open) close_oldest_listing();
    auto listing = platform::DirListing::open(directory);
    if (!listing) return Expected<WalkEntry, io::Error>(std::move(listing.error()));
    m_stack.push_back(Level{std::move(directory), std::move(listing.value()), {}});
    ++m_open;
  }
  while (!m_stack.empty()) {
    Level& level = m_stack.back();
    std::optional<Item> item = take(level);
    if (!item) {
      m_stack.pop_back();
      continue;
    }
    if (!*item) return Expected<WalkEntry, io::Error>(std::move(item->error()));
    platform::DirEntry& entry = item->value();
    WalkEntry result{level.directory / entry.name, std::move(entry.name), entry.type};
    if (result.type == platform::EntryType::directory) m_descend = result.path;
    return Expected<WalkEntry, io::Error>(std::move(result));
  }
  return std::nullopt;
}

}  // namespace converter::formats
