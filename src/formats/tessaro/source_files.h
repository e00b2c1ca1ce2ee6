#pragma once

// The Tessaro reader as the reading phase drives it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "formats/collector.h"
#include "formats/read_error.h"
#include "formats/reading_phase.h"
#include "formats/source_registry.h"
#include "formats/tessaro/read_ahead.h"
#include "platform/descriptor_budget.h"

namespace converter::formats::tessaro {

class GroupStreams;

// Source files read and checked on a second thread (ReadAhead) and added here, in the order they
// were handed over. After each file added, the large groups go into their pending files where
// `streams` is given (GroupStreams), so that memory does not grow with the input.
class SourceFiles final : public SourceQueue {
 public:
  // The second thread, while no file waits for it, makes the collector's next memory ready. What
  // the walk and the files read ahead need is set aside from `budget` while the reader lasts, so
  // that the groups written out never take the descriptors a source needs.
  SourceFiles(Collector& collector, platform::DescriptorBudget& budget,
              GroupStreams* streams = nullptr);

  // The Tessaro source files: is_source_name.
  bool accepts(std::string_view name) const noexcept override;
  bool empty() const noexcept override { return m_ahead.empty(); }
  bool full(std::uint64_t size) const noexcept override { return m_ahead.full(size); }
  void hand_over(SourceJob job) override { m_ahead.submit(std::move(job)); }
  const std::string& oldest_name() const noexcept override { return m_ahead.oldest_name(); }
  const std::filesystem::path& oldest_path() const noexcept override {
    return m_ahead.oldest_path();
  }
  std::optional<ReadError> add_oldest(Collector& collector, SourceRegistry& sources) override;
  std::optional<ReadError> stop() override;

 private:
  platform::DescriptorBudget::Lease m_for_reading;
  GroupStreams* m_streams;
  ReadAhead m_ahead;
  std::function<void(std::function<void()>)> m_post;  // onto m_ahead
};

}  // namespace converter::formats::tessaro
