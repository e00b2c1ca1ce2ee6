#pragma once

// The writing phase: one summary file per group, in the output directory.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.h"
#include "formats/collector.h"
#include "formats/progress.h"
#include "formats/read_error.h"
#include "formats/source_registry.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "platform/durability.h"

namespace converter::formats::tessaro {

// How many files are made durable together at most: a batch ends earlier when no descriptor of the
// run's budget is free.
struct BatchLimits {
  std::size_t files = 4096;
  std::uint64_t bytes = std::uint64_t{64} << 20;
  // The threads that write a batch's files together; 0: one for each core the process may use
  // beyond the main thread's, two at the least and k_most_batch_writers at the most.
  std::size_t writers = 0;
};
inline constexpr std::size_t k_most_batch_writers = 4;

class GroupStreams;

// Writes every group's summary file, in the collector's group order, after the heading; a notice
// instead when there are no groups. `streams`: the groups written out while the files were read,
// if any; a write that failed there fails its group at its turn. The files are written in batches:
// each batch's files are written and made durable together, then given their names in group order,
// each at its turn with its records; the names are made durable before the phase returns. The first
// file that cannot be written or made durable, and a key that does not make a plain file name, end
// the phase with IoError: the files before it are complete, and no later file is touched. The
// files go into `output`, the working directory that the run opened; where it could not be
// opened, the first group fails with that error at its turn. Every file held open meanwhile holds
// a lease of `budget`; what a turn needs is set aside first. `progress`, where given, is told
// after each summary file.
std::optional<ReadError> write_files(Expected<platform::Directory, io::Error>& output,
                                     const Collector& collector, const SourceRegistry& sources,
                                     const std::optional<std::string>& extension,
                                     platform::Durability& durability,
                                     platform::DescriptorBudget& budget, BatchLimits limits = {},
                                     GroupStreams* streams = nullptr, Progress* progress = nullptr);

}  // namespace converter::formats::tessaro
