#pragma once

// One group's summary file on its way from its first byte to its name.

#include <cstdint>
#include <memory>
#include <optional>

#include "base/expected.h"
#include "base/io_error.h"
#include "formats/entry_list.h"
#include "platform/descriptor_budget.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/pending_file.h"

namespace converter::formats::tessaro {

// A group's summary file, from its first byte to its name, has this one owner: whichever phase
// holds it (the groups written out while reading, the write-ahead, a batch, the summary writer)
// holds it whole, with its pending file, the descriptor's lease and the count of the bytes that
// reached the file, and hands it on whole. Nothing closes or drops the file of a group whose
// entries were written out before the writer has named it, so those entries are never lost; and a
// file counts as complete only when it holds every byte of the group, so that "Wrote" is never
// logged for less.
class SummaryFile {
 public:
  enum class State {
    stored,       // no file: every entry is in memory
    written_out,  // the file holds the entries written out so far, in order; the rest are stored
    complete,     // the file holds every byte of the group
    durable,      // complete, and on stable storage
    named,        // given its summary name
    failed,       // a write failed: the group fails with `failure()` at its turn
  };

  // A group whose entries are all in memory, with no file yet.
  SummaryFile() = default;
  SummaryFile(SummaryFile&&) noexcept = default;
  // Only onto a summary file that has no file of its own, which nothing would hand on then.
  SummaryFile& operator=(SummaryFile&& other) noexcept;
  SummaryFile(const SummaryFile&) = delete;
  SummaryFile& operator=(const SummaryFile&) = delete;

  // A new, empty pending file in `output` (see PendingFile::create), open for as long as `lease`
  // lasts, which it keeps.
  static Expected<SummaryFile, io::Error> create(const platform::Directory& output,
                                                 const platform::PendingFile::NameSource& names,
                                                 platform::DescriptorBudget::Lease lease = {});

  State state() const noexcept { return m_state; }
  bool has_file() const noexcept { return m_pending.has_value(); }
  // The pending file; only where has_file().
  platform::PendingFile& pending() noexcept { return *m_pending; }
  // Whether its descriptor is a lease of the run's budget: a file without one takes a descriptor
  // set aside for the turns, which must be given back as soon as the file is named.
  bool holds_lease() const noexcept { return m_lease.count() > 0; }
  // The bytes that reached the file.
  std::uint64_t bytes() const noexcept { return m_bytes; }
  // Why the group fails; only in state failed.
  const io::Error& failure() const noexcept { return *m_failure; }

  // Appends the entries stored now to the file; the caller then gives their memory back
  // (EntryList::give_back_stored). On failure the file is failed, and its entries must stay
  // stored.
  std::optional<io::Error> write_out(const EntryList& entries) {
    return write_out(entries.stored());
  }
  // The same for entries taken from the group to be written out (EntryList::take_stored), on any
  // thread while no other uses this summary file; they are lost to the group on failure, which
  // fails at its turn all the same.
  std::optional<io::Error> write_out(const StoredBlocks& blocks);

  // Appends what `entries` still stores. Complete when the file then holds every byte of the
  // group (those written out and those stored); failed otherwise.
  std::optional<io::Error> complete(const EntryList& entries);

  // Moves the bytes the file holds into `replacement`, a new, empty pending file in the same
  // directory (an encrypted one where the summary it replaces is encrypted), which then takes the
  // place of its file; that one is removed. A durable file must be made durable again. On failure
  // nothing changes and `replacement` is removed.
  std::optional<io::Error> move_to(platform::PendingFile replacement);

  // The file's content is on stable storage (a batch flush, or a flush of its own).
  void made_durable() noexcept;
  // The metadata it keeps changed after it was made durable.
  void changed_after_flush() noexcept;
  void named() noexcept { m_state = State::named; }

  // Whether it is complete, and the file holds exactly the bytes of `entries`.
  bool holds_all(const EntryList& entries) const noexcept;

  // The error of a group whose entries were written out but that comes with no file holding them.
  static io::Error lost_entries_error(const EntryList& entries);

 private:
  std::optional<io::Error> append_stored(const StoredBlocks& blocks);
  std::optional<io::Error> fail(io::Error error);

  std::optional<platform::PendingFile> m_pending;
  platform::DescriptorBudget::Lease m_lease;
  State m_state = State::stored;
  std::uint64_t m_bytes = 0;
  std::unique_ptr<io::Error> m_failure;  // rare: kept out of line, so that a batch stays small
};

// The group's stored entries, each followed by its line end, into `file`, in writes of at least 64
// KiB where the entries allow; `written` receives the number of bytes that reached it.
std::optional<io::Error> write_group(platform::File& file, const StoredBlocks& blocks,
                                     std::uint64_t& written);

// Copies every byte of `from` into `to`; `written` receives the bytes that reached `to`, `whole`
// how many of them end with a whole line.
std::optional<io::Error> copy_whole_lines(platform::File& from, platform::File& to,
                                          std::uint64_t& written, std::uint64_t& whole);

// The length of the longest beginning of the group's stored bytes, at most `limit` long, that ends
// with a whole line.
std::uint64_t whole_lines_within(const EntryList& entries, std::uint64_t limit);

}  // namespace converter::formats::tessaro
