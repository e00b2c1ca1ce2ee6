// The logging set-up on spdlog: the line format, the console and log-file outputs (logging.h).

#include "bin/tessaro/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bin/tessaro/diagnostics.h"
#include "formats/log.h"
#include "formats/tessaro/log_target.h"
#include "formats/tessaro/worker_threads.h"
#include "platform/console.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/working_directory.h"

namespace converter {

namespace {

constexpr std::string_view k_log_directory = ".";
constexpr std::size_t k_file_buffer_size = 8192;
constexpr auto k_flush_interval = std::chrono::seconds(1);

Diagnostics& diagnostics() noexcept {
  static Diagnostics said(&platform::write_stderr);
  return said;
}

// Whether log.txt was opened, and whether a record was lost for it since.
std::atomic<bool> g_log_file_opened{false};
std::atomic<bool> g_log_file_lost_records{false};

void diagnostic(std::string_view what, const io::Error& error) {
  diagnostics().say(fmt::format("tessaro: {}: {}", what, error.message()));
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::time_t seconds = std::chrono::system_clock::to_time_t(msg.time);
    if (seconds != m_cached_seconds) {
      // The line's beginning, time and blank, changes once a second at most.
      m_cached_prefix.clear();
      format_log_line(m_cached_prefix, platform::local_time(seconds), std::string_view());
      m_cached_seconds = seconds;
    }
    dest.append(m_cached_prefix.data(), m_cached_prefix.data() + m_cached_prefix.size());
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  std::time_t m_cached_seconds = -1;
  spdlog::memory_buf_t m_cached_prefix;
};

// "log.txt", opened at the first line, written through a buffer. When it cannot be opened or
// written, the lines concerned are lost for the file and the failure is reported; the next line
// tries to open it again. From any thread.
class LogFile {
 public:
  LogFile() { m_buffer.reserve(k_file_buffer_size); }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // The last lines, and the whole file, reach stable storage once, when logging ends.
  ~LogFile() {
    std::lock_guard<std::mutex> lock(m_mutex);
    write_buffer();
    if (!m_file.is_open()) return;
    if (auto error = platform::flush_to_storage(m_file)) {
      diagnostic(fmt::format("cannot write to log file \"{}\"", k_log_file), *error);
    }
  }

  // One line, its line end included.
  void add(std::string_view line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_file.is_open()) {
      auto opened = platform::create_for_writing(platform::in_working_directory(k_log_file));
      if (!opened) {
        g_log_file_lost_records.store(true);
        diagnostic(fmt::format("cannot open log file \"{}\"", k_log_file), opened.error());
        return;
      }
      m_file = std::move(opened.value());
      g_log_file_opened.store(true);
    }
    if (m_buffer.size() + line.size() > k_file_buffer_size) write_buffer();
    if (line.size() >= k_file_buffer_size) {
      write(line);
    } else {
      m_buffer.append(line);
    }
  }

  void flush() {
    std::lock_guard<std::mutex> lock(m_mutex);
    write_buffer();
  }

 private:
  void write_buffer() {
    if (m_buffer.empty()) return;
    write(m_buffer);
    m_buffer.clear();
  }

  void write(std::string_view text) {
    if (!m_file.is_open()) return;
    if (auto error = platform::write_all(m_file, text)) {
      g_log_file_lost_records.store(true);
      diagnostic(fmt::format("cannot write to log file \"{}\"", k_log_file), *error);
    }
  }

  std::mutex m_mutex;
  platform::File m_file;  // guarded by m_mutex
  std::string m_buffer;   // guarded by m_mutex
};

// Standard output, then the log file: each line in one write of its own, in the order the records
// came, on a thread of its own, so that the thread that logs never waits for the console (a
// console window draws each line; a pipe can be full). A line goes to the log file once the
// console has it: the file never holds a line the console has not shown, and its flusher never
// waits for a console write that is blocked. Lines wait here for 256 KiB at the most; past that
// the thread that logs waits for the console, as it would without the thread. Where no thread can
// be had, each line is written as it comes. A failed console write is reported and the run goes
// on.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  explicit ConsoleSink(std::shared_ptr<LogFile> file) : m_file(std::move(file)) {}
  // Starts the thread, before the first line; without one, lines are written as they come.
  void start_thread() noexcept {
    m_thread = formats::tessaro::try_start_thread([this](std::stop_token stop) { work(stop); });
  }
  ~ConsoleSink() override {
    if (!m_thread) return;
    {
      std::lock_guard<platform::Mutex> lock(m_mutex);
      m_thread->request_stop();
      m_wake.notify_one();
    }
    m_thread->join();  // after every line waiting
  }

  void log(const spdlog::details::log_msg& msg) override {
    std::unique_lock<platform::Mutex> lock(m_mutex);
    if (!m_thread) {
      spdlog::memory_buf_t line;
      m_formatter->format(msg, line);
      write_out(std::string_view(line.data(), line.size()));
      return;
    }
    while (m_waiting.size() >= k_most_waiting) {
      ++m_waiters;
      m_done.wait(lock);
      --m_waiters;
    }
    const std::size_t before = m_waiting.size();
    try {
      m_formatter->format(msg, m_waiting);
      m_ends.push_back(m_waiting.size());
    } catch (...) {
      m_waiting.resize(before);  // no piece of a line is left for the next
      throw;
    }
    if (m_asleep) {
      m_asleep = false;
      m_wake.notify_one();
    }
  }

  // Returns once every line that came before is on the console and in the log file's hands.
  void drain() noexcept {
    if (!m_thread) return;
    std::unique_lock<platform::Mutex> lock(m_mutex);
    if (!m_ends.empty()) {
      m_asleep = false;
      m_wake.notify_one();  // at once, not when it would look again
    }
    ++m_waiters;
    m_done.wait(lock, [&] { return m_ends.empty() && !m_writing; });
    --m_waiters;
  }

  // The log file only: the console has nothing to flush, and the flusher never waits for it.
  void flush() override { m_file->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    m_formatter = std::move(formatter);
  }

 private:
  static constexpr std::size_t k_most_waiting = std::size_t{256} << 10;
  // After the last line, how long the thread looks for more before it sleeps until woken: while
  // records come one after another, the thread that logs wakes nobody. Not on Windows, where a
  // timed wait lasts a tick of the system's clock (up to 16 ms) and a wake-up costs little beside
  // a console write.
#ifdef _WIN32
  static constexpr std::chrono::microseconds k_linger{0};
#else
  static constexpr std::chrono::microseconds k_linger{200};
#endif

  void write_out(std::string_view line) {
    if (auto error = platform::write_stdout(line)) {
      diagnostic("cannot write to standard output", *error);
    }
    m_file->add(line);
  }

  void work(std::stop_token stop) {
    spdlog::memory_buf_t lines;
    std::vector<std::size_t> ends;
    bool lingered = false;
    std::unique_lock<platform::Mutex> lock(m_mutex);
    for (;;) {
      if (m_ends.empty()) {
        if (stop.stop_requested()) return;
        if (!lingered && k_linger.count() > 0) {
          m_wake.wait_for(lock, k_linger);
          lingered = true;
        } else {
          m_asleep = true;
          m_wake.wait(lock);
          m_asleep = false;
        }
        continue;
      }
      lingered = false;
      std::swap(lines, m_waiting);
      std::swap(ends, m_ends);
      m_writing = true;
      if (m_waiters > 0) m_done.notify_all();  // room again
      lock.unlock();
      std::size_t begin = 0;
      for (std::size_t end : ends) {
        try {
          write_out(std::string_view(lines.data() + begin, end - begin));
        } catch (const std::exception&) {
          // Out of memory for the log file's buffer or a diagnostic: the line is lost there.
        }
        begin = end;
      }
      lines.clear();
      ends.clear();
      lock.lock();
      m_writing = false;
      if (m_waiters > 0) m_done.notify_all();
    }
  }

  std::shared_ptr<LogFile> m_file;
  platform::Mutex m_mutex;
  platform::Condition m_wake;  // lines came, or the thread is to stop
  platform::Condition m_done;  // lines were taken, or written
  std::unique_ptr<spdlog::formatter> m_formatter =
      std::make_unique<LineFormatter>();  // guarded by m_mutex
  spdlog::memory_buf_t m_waiting;         // guarded by m_mutex: the lines not yet taken
  std::vector<std::size_t> m_ends;        // guarded by m_mutex: where each of them ends
  bool m_writing = false;                 // guarded by m_mutex: lines taken are being written
  bool m_asleep = false;                  // guarded by m_mutex
  int m_waiters = 0;                      // guarded by m_mutex
  std::optional<std::jthread> m_thread;   // last: stopped before the rest goes
};

// The console's lines, to be drained before a flush of the handle.
std::shared_ptr<ConsoleSink> g_console;

// Every module that logs: the program, the framework and the Tessaro format.
constexpr std::array k_targets = {k_program_log_target, formats::k_framework_log_target,
                                  formats::tessaro::k_log_target};

}  // namespace

bool is_log_file(const std::filesystem::path& path) noexcept {
  try {
    const std::filesystem::path normal = path.lexically_normal();
    return !normal.has_parent_path() && fold_case(normal.string()) == k_log_file;
  } catch (const std::exception&) {
    return false;  // a path that cannot be looked at is no log file of this run's
  }
}

std::string StartupError::message() const {
  if (m_cause)
    return "Log cannot be written, e.g. because the configured output directory is not accessible";
  return "Log file cannot be written because the specified path is not a directory";
}

Expected<LoggerHandle, StartupError> start_logging() {
  // The log file goes into the working directory, which is gone when another program removed it.
  if (auto metadata = platform::type_following_links(std::filesystem::path(k_log_directory));
      !metadata) {
    return StartupError::not_accessible(metadata.error());
  }

  try {
    // The console copy of a record first: the log file never holds a record that the console
    // has not shown.
    auto console = std::make_shared<ConsoleSink>(std::make_shared<LogFile>());
    for (log::Target target : k_targets) {
      auto logger = std::make_shared<spdlog::logger>(std::string(target.name), console);
      logger->set_level(spdlog::level::info);
      spdlog::register_logger(logger);
      log::install(target, std::move(logger));
    }
    spdlog::flush_every(k_flush_interval);
    // The flusher first: where only one more thread can be had, it is the flusher's.
    console->start_thread();
    g_console = std::move(console);
    log::install_settle([]() noexcept { g_console->drain(); }, &is_log_file);
  } catch (const std::system_error& e) {
    spdlog::shutdown();
    return StartupError::not_accessible(platform::os_error(e.code().value()));
  } catch (const std::exception&) {
    spdlog::shutdown();
    return StartupError::not_accessible(
        io::Error::custom(io::ErrorKind::OutOfMemory, "logging could not be set up"));
  }
  log::set_max_level(log::Level::info);
  return LoggerHandle(true);
}

void LoggerHandle::flush() {
  if (!m_active) return;
  if (g_console) g_console->drain();
  for (log::Target target : k_targets) {
    if (auto logger = spdlog::get(std::string(target.name))) logger->flush();
  }
}

void LoggerHandle::release() {
  if (!m_active) return;
  flush();
  log::set_max_level(log::Level::off);
  for (log::Target target : k_targets) log::install(target, nullptr);
  log::install_settle(nullptr, nullptr);
  g_console.reset();
  // Drops the loggers and stops the flusher; the last reference to the sinks closes the log file.
  spdlog::shutdown();
  m_active = false;
  diagnostics().say_repeats();
}

bool logging_diagnosed() noexcept {
  return diagnostics().any();
}

bool log_file_holds_every_record() noexcept {
  return g_log_file_opened.load() && !g_log_file_lost_records.load();
}

}  // namespace converter
