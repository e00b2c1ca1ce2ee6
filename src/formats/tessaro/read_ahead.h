#pragma once

// The Tessaro reader's read-ahead: source files read and checked (prepare_source_file) on worker
// threads while the main thread adds the files before them to the collector. Files are opened,
// added and logged on the main thread, in the order they were handed over, so what a run writes
// does not change; the workers copy the lines of the files added into the room their groups gave,
// and run the tasks posted to them (groups written out).

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "formats/reading_phase.h"
#include "formats/tessaro/source_reader.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace converter::formats::tessaro {

// Memory for the files read ahead: one region, taken front to back and round again in the order
// the files are handed over, and given back in the same order. File after file lands on memory
// that is already in place, instead of fresh pages per file. Its owner guards it.
class ReadRing {
 public:
  explicit ReadRing(std::size_t capacity) : m_capacity(capacity) {}
  ReadRing(const ReadRing&) = delete;
  ReadRing& operator=(const ReadRing&) = delete;
  ~ReadRing();

  // Room for `size` bytes, or nothing when it does not fit now.
  std::span<char> take(std::size_t size);
  // Whether `size` bytes would fit now; false for ever when they exceed the capacity.
  bool fits(std::size_t size) const noexcept { return place(size).has_value(); }
  bool could_ever_fit(std::size_t size) const noexcept { return size <= m_capacity && !m_failed; }
  // Gives back the room taken first of what is still taken.
  void give_back_oldest() noexcept { m_taken.pop_front(); }

 private:
  std::optional<std::size_t> place(std::size_t size) const noexcept;

  std::size_t m_capacity;
  char* m_data = nullptr;  // allocated at the first take
  bool m_failed = false;   // no memory to be had for it: files get their own
  struct Taken {
    std::size_t offset;
    std::size_t size;
  };
  std::deque<Taken> m_taken;
};

class ReadAhead {
 public:
  static constexpr std::size_t k_default_depth = 32;
  static constexpr std::uint64_t k_default_bytes = std::uint64_t{8} << 20;

  // The workers for the cores this process may use: the main thread has one of them, and
  // prepares files too while it waits for the oldest.
  static std::size_t default_workers() noexcept;

  // Starts `workers` worker threads, as many as can be had. Without any (0, or none to be had),
  // each file is prepared when it is handed over, on the calling thread. `idle_work` is work for
  // the first worker while no file waits for it, a step per call until it returns false.
  explicit ReadAhead(std::function<bool()> idle_work = {}, std::size_t depth = k_default_depth,
                     std::uint64_t max_bytes = k_default_bytes,
                     std::size_t workers = default_workers());
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  ~ReadAhead();

  bool empty() const noexcept { return m_pending.empty(); }
  // Whether a file of `size` bytes must wait until the oldest one has been taken.
  bool full(std::uint64_t size) const noexcept;

  void submit(SourceJob job);

  // The name of the oldest file handed over; not empty.
  const std::string& oldest_name() const noexcept { return m_pending.front()->source.name; }
  const std::filesystem::path& oldest_path() const noexcept {
    return m_pending.front()->source.path;
  }

  class Oldest;
  // The oldest file handed over, once it is prepared: while it is not, the calling thread
  // prepares a waiting file itself rather than wait (this one if the worker has not begun it).
  // When the Oldest goes, the lines add_prepared left to copy are copied (fill_prepared) on a
  // worker, or here without one, and then the file's memory is given back. One at a time.
  Oldest take_oldest();

  // Runs `task` on a worker once the lines of every file taken so far are copied, or here,
  // without workers, once they are. Tasks begin in the order they were posted; stop() waits for
  // them. Where many are waiting, this thread runs some of the work first. A task that runs out of
  // memory (std::bad_alloc) is noted: ran_out_of_memory.
  void post(std::function<void()> task);
  bool ran_out_of_memory() const noexcept { return m_out_of_memory.load(); }

  // Waits until the lines of every file taken are copied and every task posted has run, lending
  // a hand meanwhile.
  void finish_work() noexcept;

  // Ends the worker threads, once the files they are preparing are done, every file taken is
  // copied and every task has run (finish_work); the files not yet prepared are not. Nothing to
  // do when there are none.
  void stop() noexcept;

 private:
  struct Job {
    explicit Job(SourceJob handed_over) : source(std::move(handed_over)) {}
    SourceJob source;  // as handed over; preparing the file uses up its `opened`
    std::uint64_t size() const noexcept { return source.status ? source.status->size : 0; }
    std::span<char> room;  // in m_ring, or empty
    PreparedFile prepared;
    bool ready = false;        // guarded by m_mutex
    std::uint64_t number = 0;  // in the order taken, from 1
    bool filled = false;       // guarded by m_mutex, once taken
    // Links of the lists of jobs taken (so that giving a job back needs no memory); guarded by
    // m_mutex.
    Job* next_taken = nullptr;
    Job* next_fill = nullptr;
  };
  // Jobs linked through one of their links, oldest first; not owning.
  template <Job* Job::*Next>
  struct JobList {
    Job* head = nullptr;
    Job* tail = nullptr;
    bool empty() const noexcept { return head == nullptr; }
    void push_back(Job* job) noexcept {
      job->*Next = nullptr;
      (tail == nullptr ? head : tail->*Next) = job;
      tail = job;
    }
    Job* pop_front() noexcept {
      Job* job = head;
      head = job->*Next;
      if (head == nullptr) tail = nullptr;
      return job;
    }
  };
  struct Task {
    std::uint64_t after;  // the number of the last file taken when it was posted
    std::function<void()> run;
  };
  void work(std::stop_token stop, bool does_idle_work);
  static void prepare(Job& job);
  void release_oldest();
  // Some of the work waiting (a fill, a task whose files are copied, a file to prepare), run on
  // this thread, the lock released meanwhile; false when there is none. `prepare_too`: files to
  // prepare count as work.
  bool lend_a_hand(std::unique_lock<platform::Mutex>& lock, bool prepare_too);
  void run_task(std::function<void()>& task) noexcept;
  // The files taken whose lines are copied, in order: their memory given back. Under m_mutex.
  void release_filled() noexcept;
  // The room a file of `size` bytes reads into: one byte more, so that its end is seen at once.
  static std::size_t room_for(std::uint64_t size) noexcept {
    return static_cast<std::size_t>(size) + 1;
  }
  // Whether a file of `size` bytes must wait for those taken to give their memory back. Under
  // m_mutex.
  bool waits_for_filling(std::uint64_t size) const noexcept;

  const std::function<bool()> m_idle;  // called by the first worker only, never changed
  std::size_t m_depth;
  std::uint64_t m_max_bytes;
  std::deque<std::unique_ptr<Job>> m_pending;  // handed over, not taken yet; main thread only
  std::uint64_t m_taken = 0;                   // files taken; main thread only
  std::atomic<bool> m_out_of_memory{false};
  mutable platform::Mutex m_mutex;
  std::uint64_t m_bytes = 0;  // of the files pending and filling; guarded by m_mutex
  ReadRing m_ring;            // guarded by m_mutex
  // Taken, not yet given back: their lines being copied, or waiting for those before them.
  // Owned by the list (released from their unique_ptr); guarded by m_mutex.
  JobList<&Job::next_taken> m_filling;
  JobList<&Job::next_fill> m_fills;           // of those, the ones to copy; guarded by m_mutex
  std::vector<std::unique_ptr<Job>> m_spare;  // given back, buffers kept; guarded by m_mutex
  platform::Condition m_wake;                 // the workers: work, or a request to stop
  platform::Condition m_ready;                // the main thread: a job prepared, work done
  std::deque<Job*> m_queue;                   // to prepare; guarded by m_mutex
  std::deque<Task> m_tasks;                   // guarded by m_mutex
  std::uint64_t m_filled = 0;  // every file up to this number is copied; guarded by m_mutex
  std::size_t m_running = 0;   // fills and tasks under way; guarded by m_mutex
  std::size_t m_sleeping = 0;  // workers waiting for work; guarded by m_mutex
  bool m_main_waits = false;   // guarded by m_mutex
  // A sleeping worker is woken for this many files, or bytes, waiting for it.
  static constexpr std::size_t k_batch = 8;
  static constexpr std::uint64_t k_batch_bytes = std::uint64_t{1} << 20;
  // Tasks waiting at most: another waits until one has begun.
  static constexpr std::size_t k_max_tasks = 16;
  // More workers than this gain nothing: the main thread adds the files one after another.
  static constexpr std::size_t k_max_workers = 7;
  // Last, so that they are stopped and joined before anything they use goes.
  std::vector<std::jthread> m_workers;
};

class ReadAhead::Oldest {
 public:
  Oldest(Oldest&& other) noexcept : m_ahead(std::exchange(other.m_ahead, nullptr)) {}
  Oldest(const Oldest&) = delete;
  Oldest& operator=(const Oldest&) = delete;
  Oldest& operator=(Oldest&&) = delete;
  ~Oldest() {
    if (m_ahead != nullptr) m_ahead->release_oldest();
  }

  const std::string& name() const noexcept { return job().source.name; }
  const std::filesystem::path& path() const noexcept { return job().source.path; }
  PreparedFile& prepared() noexcept { return m_ahead->m_pending.front()->prepared; }

 private:
  friend class ReadAhead;
  explicit Oldest(ReadAhead& ahead) noexcept : m_ahead(&ahead) {}
  const Job& job() const noexcept { return *m_ahead->m_pending.front(); }
  ReadAhead* m_ahead;
};

}  // namespace converter::formats::tessaro
