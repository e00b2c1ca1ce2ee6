#include "formats/walk.h"

namespace converter::formats {

namespace {

io::Error changed_error() {
  return io::Error::custom(io::ErrorKind::NotFound,
                           "the directory was replaced while the tree was walked");
}

}  // namespace

DirectoryWalk::DirectoryWalk(std::filesystem::path root, std::size_t max_open_listings)
    : m_root(std::move(root)), m_max_open(max_open_listings == 0 ? 1 : max_open_listings) {}

std::optional<DirectoryWalk::Item> DirectoryWalk::take(Level& level) {
  if (!level.pending.empty()) {
    Item item = std::move(level.pending.front());
    level.pending.pop_front();
    return item;
  }
  if (level.listed || !level.directory) return std::nullopt;
  auto item = level.directory->next();
  if (!item) level.listed = true;
  return item;
}

bool DirectoryWalk::close_oldest() {
  if (m_stack.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < m_stack.size(); ++i) {
    Level& level = m_stack[i];
    if (!level.directory) continue;
    if (!level.listed) {
      while (auto item = level.directory->next()) level.pending.push_back(std::move(*item));
      level.listed = true;
    }
    level.directory.reset();
    --m_open;
    return true;
  }
  return false;
}

bool DirectoryWalk::free_descriptor() {
  return close_oldest() || (m_release && m_release());
}

Expected<platform::Directory, io::Error> DirectoryWalk::open_retrying(
    const std::function<Expected<platform::Directory, io::Error>()>& open) {
  if (m_open >= m_max_open) close_oldest();
  for (;;) {
    auto directory = open();
    if (directory || !platform::is_out_of_handles(directory.error()) || !free_descriptor()) {
      return directory;
    }
  }
}

Expected<platform::Directory, io::Error> DirectoryWalk::reopen(const Level& level) {
  // From the root down, each name opened without following a link, and the same directory as
  // before at the end.
  auto directory = platform::Directory::open(m_root);
  for (const platform::Name& name : level.names) {
    if (!directory) break;
    directory = directory->open_directory(name);
  }
  if (!directory) return directory;
  auto id = directory->identity();
  if (!id || !level.identity || !(*id == *level.identity)) return changed_error();
  return directory;
}

std::optional<Expected<WalkEntry, io::Error>> DirectoryWalk::next() {
  using Result = Expected<WalkEntry, io::Error>;
  if (!m_started) {
    m_started = true;
    m_descend = Descend{m_root, {}};
    return Result(WalkEntry{m_root, m_root.native(), platform::EntryType::directory, nullptr});
  }
  if (m_descend) {
    Descend descend = std::move(*m_descend);
    m_descend.reset();
    // The parent is the newest level, and open: its entry was just given.
    const platform::Directory* parent = m_stack.empty() ? nullptr : &*m_stack.back().directory;
    auto directory = open_retrying([&]() -> Expected<platform::Directory, io::Error> {
      if (parent == nullptr) return platform::Directory::open(m_root);
      return parent->open_directory(descend.names.back());
    });
    if (!directory) return Result(std::move(directory.error()));
    auto id = directory->identity();
    m_stack.push_back(Level{std::move(descend.path),
                            std::move(descend.names),
                            std::move(directory.value()),
                            id ? std::optional(*id) : std::nullopt,
                            false,
                            {}});
    ++m_open;
  }
  while (!m_stack.empty()) {
    Level& level = m_stack.back();
    std::optional<Item> item = take(level);
    if (!item) {
      if (level.directory) --m_open;
      m_stack.pop_back();
      continue;
    }
    if (!*item) return Result(std::move(item->error()));
    if (!level.directory) {
      // Closed earlier to stay within the bound; what it listed is opened relative to it.
      auto directory = open_retrying([&] { return reopen(level); });
      if (!directory) {
        level.pending.clear();
        return Result(std::move(directory.error()));
      }
      level.directory = std::move(directory.value());
      ++m_open;
    }
    platform::DirEntry& entry = item->value();
    WalkEntry result{level.path / entry.name, std::move(entry.name), entry.type, &*level.directory};
    if (result.type == platform::EntryType::directory) {
      std::vector<platform::Name> names = level.names;
      names.push_back(result.name);
      m_descend = Descend{result.path, std::move(names)};
    }
    return Result(std::move(result));
  }
  return std::nullopt;
}

Expected<platform::File, io::Error> DirectoryWalk::open_file(const WalkEntry& entry,
                                                             platform::FileStatus* status) {
  if (entry.parent == nullptr) {
    return io::Error::custom(io::ErrorKind::InvalidInput, "is a directory, not a regular file");
  }
  for (;;) {
    auto file = entry.parent->open_file(entry.name, status);
    if (file || !platform::is_out_of_handles(file.error()) || !free_descriptor()) return file;
  }
}

}  // namespace converter::formats
