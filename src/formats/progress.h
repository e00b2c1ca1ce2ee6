#pragma once

// How far a run has got, for a display beside the log (a console window's title): told on the
// phases' thread after each file, and cheap to tell, so that a display decides how often to show.

#include <cstddef>
#include <filesystem>

namespace converter::formats {

class Progress {
 public:
  virtual ~Progress() = default;
  // `count` source files are read (or skipped) so far.
  virtual void files_read(std::size_t count) noexcept = 0;
  // The source file at `path` (below the working directory) was skipped with a warning.
  virtual void file_skipped(const std::filesystem::path& path) noexcept = 0;
  // `done` of the run's `total` summary files are written.
  virtual void summaries_written(std::size_t done, std::size_t total) noexcept = 0;
};

}  // namespace converter::formats
