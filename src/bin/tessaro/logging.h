#pragma once

// The program's logging: every record of level info and above goes, as one line, to standard
// output and to "log.txt" in the working directory.

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"
#include "formats/log.h"

namespace converter {

// The log file, in the working directory.
inline constexpr std::string_view k_log_file = "log.txt";

// Whether `path` (below the working directory) is the log file: "log.txt" in the working
// directory, in any letter case, since Windows writes the log into a "Log.txt" that is there; a
// log.txt further down is some other file.
bool is_log_file(const std::filesystem::path& path) noexcept;

// The records of the program itself: the start record.
inline constexpr log::Target k_program_log_target{"norvik_converter_tessaro"};

// Why logging could not start. Nothing has been logged when it is returned.
class StartupError {
 public:
  static StartupError not_accessible(io::Error cause) { return StartupError(std::move(cause)); }
  static StartupError not_a_directory() { return StartupError(std::nullopt); }

  std::string message() const;
  const io::Error* cause() const noexcept { return m_cause ? &*m_cause : nullptr; }

 private:
  explicit StartupError(std::optional<io::Error> cause) : m_cause(std::move(cause)) {}
  std::optional<io::Error> m_cause;  // absent: the log directory is not a directory
};

// Owns the running logging facility. Releasing it (or destroying it) flushes every output and shuts
// logging down; afterwards every record emitted so far is on the console and in the log file.
class LoggerHandle {
 public:
  LoggerHandle() = default;
  LoggerHandle(LoggerHandle&& other) noexcept : m_active(std::exchange(other.m_active, false)) {}
  LoggerHandle& operator=(LoggerHandle&&) = delete;
  LoggerHandle(const LoggerHandle&) = delete;
  LoggerHandle& operator=(const LoggerHandle&) = delete;
  ~LoggerHandle() { release(); }

  // Failures are ignored: the outputs report them on the standard error stream themselves.
  void flush();
  void release();

 private:
  friend Expected<LoggerHandle, StartupError> start_logging();
  explicit LoggerHandle(bool active) : m_active(active) {}
  bool m_active = false;
};

// Sets up logging for the run. The log file is opened (created or emptied) at the first record that
// reaches it, not here.
Expected<LoggerHandle, StartupError> start_logging();

// Whether logging wrote a diagnostic of its own on the standard error stream (an output it could
// not write).
bool logging_diagnosed() noexcept;

// Whether log.txt was written and holds every record of the run so far.
bool log_file_holds_every_record() noexcept;

// One log line without its line end, appended to `out` (any fmt memory buffer): the time as
// "%Y-%m-%d %H:%M:%S", a blank, the message.
template <typename Buffer>
void format_log_line(Buffer& out, const std::tm& time, std::string_view message) {
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%d %H:%M:%S} ", time);
  out.append(message.data(), message.data() + message.size());
}

}  // namespace converter
