// The logging set-up on spdlog: the line format, the console and log-file outputs (logging.h).

#include "bin/tessaro/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>

#include "bin/tessaro/diagnostics.h"
#include "formats/log.h"
#include "formats/tessaro/log_target.h"
#include "platform/console.h"
#include "platform/durability.h"
#include "platform/errors.h"
#include "platform/file.h"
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

// Standard output: every line in one write, shown at once; a failed write is reported and the run
// goes on. It has nothing to flush, so flushing takes no lock: the flusher never waits for a
// console write that is blocked (a full pipe, a selection in a console window) and goes on to the
// log file.
class ConsoleSink final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    spdlog::memory_buf_t line;
    m_formatter->format(msg, line);
    if (auto error = platform::write_stdout(std::string_view(line.data(), line.size()))) {
      diagnostic("cannot write to standard output", *error);
    }
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formatter = std::move(formatter);
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<spdlog::formatter> m_formatter =
      std::make_unique<LineFormatter>();  // guarded by m_mutex
};

// "log.txt", opened at the first record, written through a buffer. When it cannot be opened or
// written, the records concerned are lost for the file and the failure is reported; the next record
// tries to open it again.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink() { m_buffer.reserve(k_file_buffer_size); }
  // The last records, and the whole file, reach stable storage once, when logging ends.
  ~LogFileSink() override {
    std::lock_guard<std::mutex> lock(mutex_);
    write_buffer();
    if (!m_file.is_open()) return;
    if (auto error = platform::flush_to_storage(m_file)) {
      diagnostic(fmt::format("cannot write to log file \"{}\"", k_log_file), *error);
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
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
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string_view text(line.data(), line.size());
    if (m_buffer.size() + text.size() > k_file_buffer_size) write_buffer();
    if (text.size() >= k_file_buffer_size) {
      write(text);
    } else {
      m_buffer.append(text);
    }
  }

  void flush_() override { write_buffer(); }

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

  platform::File m_file;
  std::string m_buffer;
};

// Every module that logs: the program, the framework and the Tessaro format.
constexpr std::array k_targets = {k_program_log_target, formats::k_framework_log_target,
                                  formats::tessaro::k_log_target};

}  // namespace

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
    std::vector<spdlog::sink_ptr> sinks = {std::make_shared<ConsoleSink>(),
                                           std::make_shared<LogFileSink>()};
    for (auto& sink : sinks) sink->set_formatter(std::make_unique<LineFormatter>());
    for (log::Target target : k_targets) {
      auto logger =
          std::make_shared<spdlog::logger>(std::string(target.name), sinks.begin(), sinks.end());
      logger->set_level(spdlog::level::info);
      spdlog::register_logger(logger);
      log::install(target, std::move(logger));
    }
    spdlog::flush_every(k_flush_interval);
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
  for (log::Target target : k_targets) {
    if (auto logger = spdlog::get(std::string(target.name))) logger->flush();
  }
}

void LoggerHandle::release() {
  if (!m_active) return;
  flush();
  log::set_max_level(log::Level::off);
  for (log::Target target : k_targets) log::install(target, nullptr);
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
