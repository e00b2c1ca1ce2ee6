#pragma once

// How the files the program writes reach stable storage, so that a power cut or a crash of the
// system after a name was given to a file never leaves that name holding less than the whole
// file. Files are made durable in batches, with one flush of the file system or the device for
// many files, before any of them takes its name; the names themselves once, after the last one.

#include <memory>
#include <optional>
#include <span>

#include "base/io_error.h"
#include "platform/directory.h"
#include "platform/file.h"
#include "platform/pending_file.h"

namespace converter::platform {

class Durability {
 public:
  Durability() = default;
  Durability(const Durability&) = delete;
  Durability& operator=(const Durability&) = delete;
  virtual ~Durability() = default;

  // Content, size and allocation of every file in `files` (written, all in the output
  // directory's file system) on stable storage when it returns without an error. An error means
  // that some of them may not be.
  virtual std::optional<io::Error> complete_batch(std::span<File* const> files) = 0;

  // One file's content and metadata on stable storage, now: a file written where it is, or one
  // whose metadata changed after its batch was made durable. Nothing to do for a file that is not
  // on a disk (a terminal, a null device).
  virtual std::optional<io::Error> flush_file(File& file) = 0;

  // Every name made or replaced in `directory` so far on stable storage. Windows flushes the
  // volume's journal through a file of its own, made and removed in the directory, named from
  // `names` as a pending file is.
  virtual std::optional<io::Error> flush_names(const Directory& directory,
                                               const PendingFile::NameSource& names) = 0;
};

// The system's own means, for the output directory's file system: Linux flushes a batch with one
// syncfs, or each file with fdatasync where syncfs does not reach the storage (a FUSE file system)
// or is refused, and the names with an fsync of the directory; Windows writes each file out
// without a device flush where the system offers that and then flushes one file with its device,
// or flushes each file where it does not, and the names with the flush of a file made after them.
std::unique_ptr<Durability> system_durability();

// One file's content and metadata on stable storage (fsync; FlushFileBuffers). Nothing to do for
// a file that is not on a disk.
std::optional<io::Error> flush_to_storage(File& file);

}  // namespace converter::platform
