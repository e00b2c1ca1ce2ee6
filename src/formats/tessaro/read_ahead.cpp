#include "formats/tessaro/read_ahead.h"

#include <algorithm>
#include <system_error>

#include "base/byte_buffer.h"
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
    try {
      m_workers.emplace_back([this, i](std::stop_token stop) { work(stop, i == 0); });
    } catch (const std::system_error&) {
      break;  // no more threads to be had (a process limit): the run goes on with fewer
    }
  }
}

ReadAhead::~ReadAhead() {
  stop();
}

void ReadAhead::stop() noexcept {
  if (m_workers.empty()) return;
  // Asked under no callback of the token's: a worker waits on the mutex's own condition and
  // looks at its token whenever it wakes, so taking the mutex once after asking means each
  // either sees the request or is waiting for the notice.
  for (std::jthread& worker : m_workers) worker.request_stop();
  { std::lock_guard<std::mutex> lock(m_mutex); }
  m_wake.notify_all();
  m_workers.clear();  // joins
  // What the workers did not begin is prepared where it is taken.
  m_queue.clear();
}

bool ReadAhead::full(std::uint64_t size) const noexcept {
  if (m_pending.empty()) return false;
  if (m_pending.size() >= m_depth || m_bytes + size > m_max_bytes) return true;
  // A file that fits the ring waits for room there rather than taking memory of its own.
  std::size_t room = room_for(size);
  return m_ring.could_ever_fit(room) && !m_ring.fits(room);
}

void ReadAhead::submit(SourceJob source) {
  std::unique_ptr<Job> job;
  if (m_spare.empty()) {
    job = std::make_unique<Job>();
  } else {
    job = std::move(m_spare.back());
    m_spare.pop_back();
  }
  job->name = std::move(source.name);
  job->path = std::move(source.path);
  job->opened.emplace(std::move(source.opened));
  job->status = source.status;
  job->ready = false;
  job->room = job->status ? m_ring.take(room_for(job->status->size)) : std::span<char>();
  Job* raw = job.get();
  m_pending.push_back(std::move(job));
  m_bytes += raw->size();
  if (m_workers.empty()) {
    prepare(*raw);
    raw->ready = true;
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(raw);
    // Waking a thread costs more than reading a small file: a sleeping worker is woken for a
    // batch of files, or when the main thread needs one.
    wake = m_sleeping > 0 && (m_queue.size() >= k_batch || m_bytes >= k_batch_bytes);
  }
  if (wake) m_wake.notify_one();
}

ReadAhead::Oldest ReadAhead::take_oldest() {
  Job& job = *m_pending.front();
  if (m_workers.empty()) {
    if (!job.ready) {
      prepare(job);
      job.ready = true;
    }
    return Oldest(*this);
  }
  std::unique_lock<std::mutex> lock(m_mutex);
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
    m_main_waits = true;
    m_ready.wait(lock, [&] { return job.ready; });
    m_main_waits = false;
  }
  return Oldest(*this);
}

void ReadAhead::prepare(Job& job) {
  prepare_source_file(std::move(*job.opened), job.status, job.prepared, job.room);
  job.opened.reset();
}

void ReadAhead::release_oldest() {
  std::unique_ptr<Job> job = std::move(m_pending.front());
  m_pending.pop_front();
  m_bytes -= job->size();
  if (!job->room.empty()) m_ring.give_back_oldest();
  job->room = {};
  job->prepared.text = {};
  // A file too large for the ring leaves no buffer of its size behind.
  if (job->prepared.own.capacity() > m_max_bytes) job->prepared.own.release();
  m_spare.push_back(std::move(job));
}

void ReadAhead::work(std::stop_token stop, bool does_idle_work) {
  for (;;) {
    Job* job = nullptr;
    bool idle = does_idle_work && m_idle;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!idle && m_queue.empty() && !stop.stop_requested()) {
          ++m_sleeping;
          m_wake.wait(lock, [&] { return stop.stop_requested() || !m_queue.empty(); });
          --m_sleeping;
        }
        if (!m_queue.empty()) {
          job = m_queue.front();
          m_queue.pop_front();
          break;
        }
        if (stop.stop_requested()) return;
      }
      // Nothing to read: the main thread is busy adding, so do some of its work ahead.
      idle = does_idle_work && m_idle && m_idle();
    }
    prepare(*job);
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      job->ready = true;
      wake = m_main_waits;
    }
    if (wake) m_ready.notify_one();
  }
}

}  // namespace converter::formats::tessaro
