// A group's summary file from its first byte to its name, and the copies of a group's bytes
// (summary_file.h).

#include "formats/tessaro/summary_file.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/byte_buffer.h"

namespace converter::formats::tessaro {

namespace {

// Collects one group's bytes in a pending file and counts what reaches it, so that the file turns
// complete only when the count equals the bytes written out earlier plus those still stored.
// write_out may run several times before complete appends the rest and compares; both append
// through write_group. A failure is kept, and later calls return it instead of writing. move_to
// carries the counted bytes into another pending file, and a durable file falls back to complete
// whenever it changes.
std::uint64_t group_bytes(const EntryList& entries) noexcept {
  return entries.written_out_bytes() + entries.byte_size();
}

}  // namespace

std::optional<io::Error> write_group(platform::File& file, const StoredBlocks& blocks,
                                     std::uint64_t& written) {
  // The blocks go to the file as they are, a batch at a time.
  constexpr std::size_t k_batch = 64;
  std::string_view batch[k_batch];
  std::size_t count = 0;
  written = 0;
  std::optional<io::Error> error;
  // Adds up what reached the file even when the write fails, as callers cut or report by that
  // count. With 130 blocks it runs three times: 64, 64 and, after the loop, 2.
  auto write_batch = [&] {
    std::uint64_t n = 0;
    error = platform::write_all_gathered(file, std::span(batch, count), &n);
    written += n;
    count = 0;
  };
  blocks.for_each_block([&](std::string_view block) {
    // The walk goes on after a failure, so the remaining blocks are skipped here; a later write
    // would leave a gap.
    if (error) return;
    batch[count++] = block;
    if (count == k_batch) write_batch();
  });
  if (!error && count != 0) write_batch();
  return error;
}

// `written` is also the read offset and is not reset here, so the caller passes both counts as 0.
std::optional<io::Error> copy_whole_lines(platform::File& from, platform::File& to,
                                          std::uint64_t& written, std::uint64_t& whole) {
  constexpr std::size_t k_piece = std::size_t{256} << 10;
  AlignedBytes buffer = allocate_aligned(k_piece);
  for (;;) {
    auto got = platform::read_at(from, written, buffer.get(), k_piece);
    if (!got) return std::move(got.error());
    if (*got == 0) return std::nullopt;
    std::uint64_t n = 0;
    auto error = platform::write_all(to, std::string_view(buffer.get(), *got), &n);
    // Only the part that reached `to` is searched, so after a short write `whole` never counts a
    // line end that is missing there. A piece without a line end leaves `whole` at its earlier
    // value.
    std::string_view reached(buffer.get(), static_cast<std::size_t>(n));
    if (std::size_t end = reached.rfind('\n'); end != std::string_view::npos) {
      whole = written + end + 1;
    }
    written += n;
    if (error) return error;
  }
}

std::uint64_t whole_lines_within(const EntryList& entries, std::uint64_t limit) {
  std::uint64_t offset = 0;
  std::uint64_t whole = 0;
  entries.for_each_block([&](std::string_view block) {
    if (offset >= limit) return;
    // A block need not end with a whole line.
    const auto within =
        static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), limit - offset));
    // The search starts at the last byte inside the limit. With "A1;1\r\nA1;2\r\n" and limit 8 it
    // starts at index 7, finds the line end at 5 and gives 6. An empty block makes `within - 1`
    // wrap around, and nothing is found.
    std::size_t end = block.rfind('\n', within - 1);
    if (end != std::string_view::npos) whole = offset + end + 1;
    offset += block.size();
  });
  return whole;
}

SummaryFile& SummaryFile::operator=(SummaryFile&& other) noexcept {
  if (this == &other) return *this;
  assert(!m_pending && "a summary file's own file is never dropped");
  m_pending.reset();
  if (other.m_pending) m_pending.emplace(std::move(*other.m_pending));
  // A moved-from optional still has a value; without this `other.has_file()` would stay true.
  other.m_pending.reset();
  m_lease = std::move(other.m_lease);
  m_state = other.m_state;
  m_bytes = other.m_bytes;
  m_failure = std::move(other.m_failure);
  return *this;
}

Expected<SummaryFile, io::Error> SummaryFile::create(const platform::Directory& output,
                                                     const platform::PendingFile::NameSource& names,
                                                     platform::DescriptorBudget::Lease lease) {
  auto created = platform::PendingFile::create(output, names);
  if (!created) return std::move(created.error());
  SummaryFile file;
  file.m_pending.emplace(std::move(created.value()));
  file.m_lease = std::move(lease);
  return file;
}

std::optional<io::Error> SummaryFile::fail(io::Error error) {
  m_state = State::failed;
  m_failure = std::make_unique<io::Error>(error);
  return error;
}

std::optional<io::Error> SummaryFile::append_stored(const StoredBlocks& blocks) {
  std::uint64_t written = 0;
  auto error = write_group(m_pending->file(), blocks, written);
  // Counted before the error is looked at, so bytes() is right for a failed file too.
  m_bytes += written;
  if (error) return fail(std::move(*error));
  return std::nullopt;
}

std::optional<io::Error> SummaryFile::write_out(const StoredBlocks& blocks) {
  if (m_state == State::failed) return *m_failure;
  if (auto error = append_stored(blocks)) return error;
  m_state = State::written_out;
  return std::nullopt;
}

std::optional<io::Error> SummaryFile::complete(const EntryList& entries) {
  if (m_state == State::failed) return *m_failure;
  // The entries are still stored after the first completion, so a second pass would append them
  // twice.
  if (m_state == State::complete || m_state == State::durable) return std::nullopt;
  if (!m_pending) return fail(lost_entries_error(entries));
  if (auto error = append_stored(entries.stored())) return error;
  // A new file given a group with 6 bytes written out elsewhere and 6 stored holds 6 of 12 and
  // fails here.
  if (m_bytes != group_bytes(entries)) {
    return fail(io::Error::custom(io::ErrorKind::InvalidData,
                                  "the summary file holds " + std::to_string(m_bytes) +
                                      " of the group's " + std::to_string(group_bytes(entries)) +
                                      " bytes"));
  }
  m_state = State::complete;
  return std::nullopt;
}

std::optional<io::Error> SummaryFile::move_to(platform::PendingFile replacement) {
  assert(m_pending && m_state != State::failed && m_state != State::named);
  std::uint64_t written = 0;
  std::uint64_t whole = 0;
  if (auto error = copy_whole_lines(m_pending->file(), replacement.file(), written, whole)) {
    return error;
  }
  if (written != m_bytes) {
    return io::Error::custom(io::ErrorKind::InvalidData, "the summary file gave " +
                                                             std::to_string(written) + " of its " +
                                                             std::to_string(m_bytes) + " bytes");
  }
  // The old file goes only once the copy is known to have all `m_bytes`; until then an early
  // return leaves this object as it was.
  m_pending.reset();
  m_pending.emplace(std::move(replacement));
  changed_after_flush();
  return std::nullopt;
}

void SummaryFile::made_durable() noexcept {
  if (m_state == State::complete) m_state = State::durable;
}

void SummaryFile::changed_after_flush() noexcept {
  if (m_state == State::durable) m_state = State::complete;
}

bool SummaryFile::holds_all(const EntryList& entries) const noexcept {
  // The size is worked out anew, so entries appended after completion make this false.
  return (m_state == State::complete || m_state == State::durable) && m_pending &&
         m_bytes == group_bytes(entries);
}

io::Error SummaryFile::lost_entries_error(const EntryList& entries) {
  return io::Error::custom(io::ErrorKind::InvalidData,
                           "the file holding the group's first " +
                               std::to_string(entries.written_out_bytes()) +
                               " bytes is not at hand; the summary file would lack them");
}

}  // namespace converter::formats::tessaro
