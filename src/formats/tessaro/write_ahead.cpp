// The write-ahead thread and its slots (write_ahead.h).

#include "formats/tessaro/write_ahead.h"

#include <algorithm>
#include <vector>

#include "formats/tessaro/worker_threads.h"

namespace converter::formats::tessaro {

WriteAhead::WriteAhead(const std::deque<Collector::Group>& groups,
                       const platform::Directory& output, platform::PendingFile::NameSource names,
                       platform::DescriptorBudget& budget)
    : m_groups(groups), m_output(output), m_names(std::move(names)), m_budget(budget) {
  if (groups.size() < 2) return;
  // Without a thread to be had, every file is written at its turn.
  m_worker = try_start_thread([this](std::stop_token stop) { work(stop); });
}

WriteAhead::~WriteAhead() {
  if (!m_worker) return;
  stop_and_join(std::span(&*m_worker, 1), m_mutex, m_worker_wake);  // before the slots go
  m_worker.reset();
}

void WriteAhead::released_locked(Writer writer) {
  if (writer == Writer::main) {
    m_main_holds = false;
    return;
  }
  m_worker_holds = false;
  m_worker_wake.notify_one();
}

void WriteAhead::begin_turn(std::size_t index) {
  std::vector<std::optional<SummaryFile>> dropped;  // removed outside the lock
  std::lock_guard<platform::Mutex> lock(m_mutex);
  m_turn = index;
  for (auto slot = m_slots.begin(); slot != m_slots.end() && slot->first < index;) {
    if (!slot->second.ready) {
      ++slot;  // still being written: dropped when it is stored
      continue;
    }
    dropped.push_back(std::move(slot->second.file));
    released_locked(slot->second.writer);
    slot = m_slots.erase(slot);
  }
}

std::optional<std::size_t> next_written_ahead(const std::deque<Collector::Group>& groups,
                                              std::size_t turn, std::size_t next_claim) noexcept {
  // A group written out while the files were read has its file already, and is finished at its
  // turn.
  auto skipped = [&](std::size_t i) {
    const EntryList& entries = groups[i].entries;
    return entries.byte_size() < WriteAhead::k_smallest_ahead || entries.written_out_bytes() > 0;
  };
  std::size_t index = std::max(next_claim, turn + 1);
  while (index < groups.size() && skipped(index)) ++index;
  if (index >= groups.size()) return std::nullopt;
  return index;
}

std::optional<std::size_t> WriteAhead::claim_locked(Writer writer) {
  const std::optional<std::size_t> found = next_written_ahead(m_groups, m_turn, m_next_claim);
  m_next_claim = found ? *found + 1 : m_groups.size();
  if (!found) return std::nullopt;
  const std::size_t index = *found;
  m_slots[index].writer = writer;
  (writer == Writer::main ? m_main_holds : m_worker_holds) = true;
  return index;
}

std::optional<SummaryFile> WriteAhead::prepare(std::size_t index) const {
  std::optional<platform::DescriptorBudget::Lease> lease = m_budget.try_take();
  if (!lease) return std::nullopt;  // the group is written at its batch or its turn
  try {
    auto file = SummaryFile::create(m_output, m_names, std::move(*lease));
    if (!file) return std::nullopt;
    if (file->complete(m_groups[index].entries)) return std::nullopt;
    return std::move(file.value());
  } catch (const std::exception&) {
    return std::nullopt;  // memory ran out, say: the file is written at its turn
  }
}

void WriteAhead::store(std::size_t index, std::optional<SummaryFile> file) {
  std::optional<SummaryFile> dropped;  // removed outside the lock
  std::lock_guard<platform::Mutex> lock(m_mutex);
  Slot& slot = m_slots[index];
  if (index < m_turn) {
    if (file) dropped.emplace(std::move(*file));  // its turn has passed
    released_locked(slot.writer);
    m_slots.erase(index);
    return;
  }
  if (file) slot.file.emplace(std::move(*file));
  slot.ready = true;
  if (m_main_waits) m_main_wake.notify_one();
}

std::optional<SummaryFile> WriteAhead::take() {
  if (!m_worker) return std::nullopt;
  std::unique_lock<platform::Mutex> lock(m_mutex);
  for (;;) {
    auto slot = m_slots.find(m_turn);
    if (slot == m_slots.end()) return std::nullopt;  // not claimed: written at its turn
    if (slot->second.ready) {
      std::optional<SummaryFile> file = std::move(slot->second.file);
      released_locked(slot->second.writer);
      m_slots.erase(slot);
      return file;
    }
    // The worker is at it: write a later group meanwhile.
    if (!m_main_holds) {
      if (auto index = claim_locked(Writer::main)) {
        lock.unlock();
        store(*index, prepare(*index));
        lock.lock();
        continue;
      }
    }
    m_main_waits = true;
    m_main_wake.wait(lock);
    m_main_waits = false;
  }
}

void WriteAhead::work(std::stop_token stop) {
  std::unique_lock<platform::Mutex> lock(m_mutex);
  for (;;) {
    m_worker_wake.wait(lock, [&] { return stop.stop_requested() || !m_worker_holds; });
    if (stop.stop_requested()) return;
    std::optional<std::size_t> index = claim_locked(Writer::worker);
    if (!index) return;  // every large group is claimed
    lock.unlock();
    store(*index, prepare(*index));
    lock.lock();
  }
}

}  // namespace converter::formats::tessaro
