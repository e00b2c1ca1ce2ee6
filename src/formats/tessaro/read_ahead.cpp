// The read-ahead's ring, its jobs and its worker threads (read_ahead.h).

#include "formats/tessaro/read_ahead.h"

#include <algorithm>
#include <new>

#include "base/byte_buffer.h"
#include "formats/tessaro/worker_threads.h"
#include "platform/pages.h"
#include "platform/system.h"

namespace converter::formats::tessaro {

ReadRing::~ReadRing() {
  if (m_data != nullptr) platform::free_pages(m_data, m_capacity);
}

std::optional<std::size_t> ReadRing::place(std::size_t size) const noexcept {
  if (!could_ever_fit(size)) return std::nullopt;
  if (m_taken.empty()) return 0;
  std::size_t oldest = m_taken.front().offset;
  // Each file begins on a cache line, where the system reads into memory fastest; every offset
  // taken is such a multiple, the capacity too or not.
  const std::size_t end = m_taken.back().offset + m_taken.back().size;
  const std::size_t next = (end + k_copy_alignment - 1) / k_copy_alignment * k_copy_alignment;
  if (next > oldest) {  // taken: [oldest, next)
    if (next <= m_capacity && m_capacity - next >= size) return next;
    if (oldest >= size) return 0;
    return std::nullopt;
  }
  // Gone round: taken [oldest, end) and [0, next).
  if (oldest - next >= size) return next;
  return std::nullopt;
}

std::span<char> ReadRing::take(std::size_t size) {
  std::optional<std::size_t> offset = place(size);
  if (!offset) return {};
  if (m_data == nullptr) {
    m_data = static_cast<char*>(platform::allocate_pages(m_capacity));
    if (m_data == nullptr) {
      m_failed = true;
      return {};
    }
  }
  m_taken.push_back(Taken{*offset, size});
  return std::span<char>(m_data + *offset, size);
}

std::size_t ReadAhead::default_workers() noexcept {
  const std::size_t cores = platform::usable_cores();
  return std::clamp<std::size_t>(cores > 1 ? cores - 1 : 1, 1, k_max_workers);
}

ReadAhead::ReadAhead(std::function<bool()> idle_work, std::size_t depth, std::uint64_t max_bytes,
                     std::size_t workers)
    : m_idle(std::move(idle_work)),
      m_depth(depth == 0 ? 1 : depth),
      m_max_bytes(max_bytes),
      m_ring(static_cast<std::size_t>(max_bytes)) {
  m_workers.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    auto worker = try_start_thread([this, i](std::stop_token stop) { work(stop, i == 0); });
    if (!worker) break;  // no more threads to be had (a process limit): the run goes on with fewer
    m_workers.push_back(std::move(*worker));
  }
}

ReadAhead::~ReadAhead() {
  stop();
  // Every file taken was copied and given back by now; whatever is left goes.
  while (!m_filling.empty()) delete m_filling.pop_front();
}

void ReadAhead::finish_work() noexcept {
  std::unique_lock<platform::Mutex> lock(m_mutex);
  for (;;) {
    if (m_fills.empty() && m_tasks.empty() && m_running == 0) return;
    if (lend_a_hand(lock, false)) continue;
    m_main_waits = true;
    m_ready.wait(lock);
    m_main_waits = false;
  }
}

void ReadAhead::stop() noexcept {
  finish_work();
  if (m_workers.empty()) return;
  stop_and_join(m_workers, m_mutex, m_wake);
  m_workers.clear();
  // What the workers did not begin is prepared where it is taken.
  m_queue.clear();
}

bool ReadAhead::full(std::uint64_t size) const noexcept {
  if (m_pending.empty()) return false;
  if (m_pending.size() >= m_depth) return true;
  std::lock_guard<platform::Mutex> lock(m_mutex);
  if (m_bytes + size > m_max_bytes) return true;
  // A file that fits the ring waits for room there rather than taking memory of its own.
  std::size_t room = room_for(size);
  return m_ring.could_ever_fit(room) && !m_ring.fits(room);
}

bool ReadAhead::waits_for_filling(std::uint64_t size) const noexcept {
  if (m_filling.empty()) return false;
  if (m_bytes + size > m_max_bytes) return true;
  std::size_t room = room_for(size);
  return m_ring.could_ever_fit(room) && !m_ring.fits(room);
}

void ReadAhead::submit(SourceJob source) {
  std::unique_lock<platform::Mutex> lock(m_mutex);
  // With nothing pending, only the files taken can hold what this one needs: it waits for them.
  if (m_pending.empty()) {
    while (waits_for_filling(source.status ? source.status->size : 0)) {
      if (lend_a_hand(lock, false)) continue;
      m_main_waits = true;
      m_ready.wait(lock);
      m_main_waits = false;
    }
  }
  std::unique_ptr<Job> job;
  if (m_spare.empty()) {
    job = std::make_unique<Job>(std::move(source));
  } else {
    job = std::move(m_spare.back());
    m_spare.pop_back();
    job->source = std::move(source);
  }
  job->ready = false;
  job->filled = false;
  job->room =
      job->source.status ? m_ring.take(room_for(job->source.status->size)) : std::span<char>();
  Job* raw = job.get();
  m_bytes += raw->size();
  lock.unlock();
  m_pending.push_back(std::move(job));
  if (m_workers.empty()) {
    prepare(*raw);
    raw->ready = true;
    return;
  }
  bool wake = false;
  lock.lock();
  m_queue.push_back(raw);
  // Waking a thread costs more than reading a small file: a sleeping worker is woken for a
  // batch of files, or when the main thread needs one.
  wake = m_sleeping > 0 && (m_queue.size() >= k_batch || m_bytes >= k_batch_bytes);
  lock.unlock();
  if (wake) m_wake.notify_one();
}

ReadAhead::Oldest ReadAhead::take_oldest() {
  Job& job = *m_pending.front();
  job.number = ++m_taken;
  if (m_workers.empty()) {
    if (!job.ready) {
      prepare(job);
      job.ready = true;
    }
    return Oldest(*this);
  }
  std::unique_lock<platform::Mutex> lock(m_mutex);
  while (!job.ready) {
    if (m_sleeping > 0 && !m_queue.empty()) m_wake.notify_all();
    if (!m_queue.empty()) {
      // Rather than wait, prepare a file here: this one if the worker has not begun it, else the
      // one furthest ahead, so that the worker goes on in order.
      Job* taken = m_queue.front() == &job ? &job : m_queue.back();
      if (taken == &job) {
        m_queue.pop_front();
      } else {
        m_queue.pop_back();
      }
      lock.unlock();
      prepare(*taken);
      lock.lock();
      taken->ready = true;
      continue;
    }
    if (lend_a_hand(lock, false)) continue;
    m_main_waits = true;
    m_ready.wait(lock, [&] { return job.ready; });
    m_main_waits = false;
  }
  return Oldest(*this);
}

void ReadAhead::prepare(Job& job) {
  prepare_source_file(std::move(job.source.opened), job.source.status, job.prepared, job.room);
}

void ReadAhead::release_oldest() {
  Job* job = m_pending.front().release();
  m_pending.pop_front();
  if (m_workers.empty()) fill_prepared(job->prepared);
  bool wake = false;
  {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    job->filled = job->prepared.filled;
    m_filling.push_back(job);
    if (job->filled) {
      release_filled();
    } else {
      m_fills.push_back(job);
      wake = m_sleeping > 0;
    }
  }
  if (wake) m_wake.notify_one();
}

void ReadAhead::release_filled() noexcept {
  while (!m_filling.empty() && m_filling.head->filled) {
    std::unique_ptr<Job> job(m_filling.pop_front());
    m_filled = job->number;
    m_bytes -= job->size();
    if (!job->room.empty()) m_ring.give_back_oldest();
    job->room = {};
    job->prepared.text = {};
    // A file too large for the ring leaves no buffer of its size behind.
    if (job->prepared.own.capacity() > m_max_bytes) job->prepared.own.release();
    try {
      m_spare.push_back(std::move(job));
    } catch (const std::bad_alloc&) {
      // The job goes; a new one is made when needed.
    }
  }
}

void ReadAhead::post(std::function<void()> task) {
  std::unique_lock<platform::Mutex> lock(m_mutex);
  if (m_workers.empty()) {
    // Every file taken was copied when it was given back; the tasks before ran then too.
    lock.unlock();
    run_task(task);
    return;
  }
  // Tasks hold memory until they have run: past a few waiting, this thread lends a hand first.
  while (m_tasks.size() >= k_max_tasks) {
    if (lend_a_hand(lock, false)) continue;
    m_main_waits = true;
    m_ready.wait(lock);
    m_main_waits = false;
  }
  m_tasks.push_back(Task{m_taken, std::move(task)});
  const bool wake = m_sleeping > 0 && m_tasks.front().after <= m_filled;
  lock.unlock();
  if (wake) m_wake.notify_one();
}

void ReadAhead::run_task(std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::bad_alloc&) {
    m_out_of_memory.store(true);
  }
}

bool ReadAhead::lend_a_hand(std::unique_lock<platform::Mutex>& lock, bool prepare_too) {
  if (!m_fills.empty()) {
    Job* job = m_fills.pop_front();
    ++m_running;
    lock.unlock();
    fill_prepared(job->prepared);
    lock.lock();
    --m_running;
    job->filled = true;
    release_filled();
  } else if (!m_tasks.empty() && m_tasks.front().after <= m_filled) {
    std::function<void()> task = std::move(m_tasks.front().run);
    m_tasks.pop_front();
    ++m_running;
    lock.unlock();
    run_task(task);
    task = nullptr;
    lock.lock();
    --m_running;
  } else if (prepare_too && !m_queue.empty()) {
    Job* job = m_queue.front();
    m_queue.pop_front();
    lock.unlock();
    prepare(*job);
    lock.lock();
    job->ready = true;
  } else {
    return false;
  }
  if (m_main_waits) m_ready.notify_one();
  return true;
}

void ReadAhead::work(std::stop_token stop, bool does_idle_work) {
  const bool has_idle_work = does_idle_work && m_idle;
  bool idle = has_idle_work;  // whether the idle work may have more to do
  std::unique_lock<platform::Mutex> lock(m_mutex);
  for (;;) {
    if (lend_a_hand(lock, true)) {
      idle = has_idle_work;
      continue;
    }
    // Looked at under the lock right before sleeping, every time: stop() asks, then takes the
    // lock, then wakes every worker.
    if (stop.stop_requested()) return;
    if (idle) {
      // Nothing to read: the main thread is busy adding, so do some of its work ahead.
      lock.unlock();
      idle = m_idle();
      lock.lock();
      continue;
    }
    ++m_sleeping;
    m_wake.wait(lock);
    --m_sleeping;
    idle = has_idle_work;
  }
}

}  // namespace converter::formats::tessaro
