/*
 * Prepares opened source files on a second thread and hands them back in the order they were
 * submitted. submit puts a job in m_pending, which the worker never touches, and in m_queue, which
 * both threads use under m_mutex. oldest waits until the front job is ready, and release_oldest
 * then keeps it for reuse. Without a worker, submit prepares the file itself.
 */
#include "formats/read_ahead.h"

#include <system_error>

namespace converter::formats {

ReadAhead::ReadAhead(std::function<bool()> idle_work, std::size_t depth, std::uint64_t max_bytes)
    : m_idle(std::move(idle_work)), m_depth(depth == 0 ? 1 : depth), m_max_bytes(max_bytes) {
  try {
    m_worker.emplace([this] { work(); });
  } catch (const std::system_error&) {
    // No thread to be had (a process limit): the run goes on with one.
  }
}

ReadAhead::~ReadAhead() {
  if (!m_worker) return;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_worker_sleeps = false;
  }
  m_wake.notify_one();
  // The worker looks at m_queue before m_stop, so files still queued are prepared before it ends.
  m_worker->join();
}

bool ReadAhead::full(std::uint64_t size) const noexcept {
  // With nothing pending, even a file larger than m_max_bytes is let in; a caller making room
  // first would otherwise never get on.
  if (m_pending.empty()) return false;
  return m_pending.size() >= m_depth || m_bytes + size > m_max_bytes;
}

void ReadAhead::submit(Expected<platform::File, io::Error> opened,
                       std::optional<platform::FileStatus> status) {
  std::unique_ptr<Job> job;
  if (m_spare.empty()) {
    job = std::make_unique<Job>();
  } else {
    job = std::move(m_spare.back());
    m_spare.pop_back();
  }
  job->opened.emplace(std::move(opened));
  job->status = status;
  job->ready = false;
  // The worker gets only this pointer, which stays good while ownership moves between m_pending
  // and m_spare.
  Job* raw = job.get();
  m_pending.push_back(std::move(job));
  m_bytes += raw->size();
  if (!m_worker) {
    tessaro::prepare_source_file(std::move(*raw->opened), raw->status, raw->prepared);
    raw->opened.reset();
    raw->ready = true;
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.push_back(raw);
    // Waking a thread costs more than reading a small file: a sleeping worker is woken for a
    // batch of files, or when the main thread needs one.
    wake = m_worker_sleeps && (m_queue.size() >= k_batch || m_bytes >= k_batch_bytes);
    if (wake) m_worker_sleeps = false;
  }
  if (wake) m_wake.notify_one();
}

tessaro::PreparedFile& ReadAhead::oldest() {
  Job& job = *m_pending.front();
  if (m_worker) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!job.ready) {
      if (m_worker_sleeps) {
        // The worker's wait tests this flag, so a notify alone would leave it asleep.
        m_worker_sleeps = false;
        m_wake.notify_one();
      }
      m_main_waits = true;
      m_ready.wait(lock, [&] { return job.ready; });
      m_main_waits = false;
    }
  }
  return job.prepared;
}

// Call only after oldest has returned for this job, as until then the worker may still be filling
// it.
void ReadAhead::release_oldest() {
  m_bytes -= m_pending.front()->size();
  m_spare.push_back(std::move(m_pending.front()));
  m_pending.pop_front();
}

void ReadAhead::work() {
  for (;;) {
    Job* job = nullptr;
    // Idle work is tried afresh after each file; once it returns false, the worker sleeps when the
    // queue is empty.
    bool idle = static_cast<bool>(m_idle);
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!idle && m_queue.empty() && !m_stop) {
          m_worker_sleeps = true;
          m_wake.wait(lock, [&] { return m_stop || !m_worker_sleeps; });
          m_worker_sleeps = false;
        }
        if (!m_queue.empty()) {
          job = m_queue.front();
          m_queue.pop_front();
          break;
        }
        if (m_stop) return;
      }
      // Nothing to read: the main thread is busy adding, so do some of its work ahead.
      idle = m_idle && m_idle();
    }
    tessaro::prepare_source_file(std::move(*job->opened), job->status, job->prepared);
    job->opened.reset();
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      job->ready = true;
      wake = m_main_waits;
    }
    if (wake) m_ready.notify_one();
  }
}

}  // namespace converter::formats
