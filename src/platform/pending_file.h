#pragma once

// A file written beside a name in a directory and put in that name's place in one step once it is
// complete, so that the name holds either what it held before or the whole new file, whatever
// happens meanwhile.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/io_error.h"
#include "platform/directory.h"
#include "platform/file.h"

namespace converter::platform {

class PendingFile {
 public:
  // Draws a fresh name for the file while it waits beside its target; each call must give a
  // different name. A name that exists is never touched: another one is drawn.
  using NameSource = std::function<std::string()>;

  // Whether the file's content is to be encrypted for the user by the file system (Windows EFS),
  // like a file it is to replace.
  enum class Encryption { plain, encrypted };

  // A new, empty file in `directory`, for writing and reading back. On Linux, where the
  // file system offers O_TMPFILE, it has no name until a commit, and the system removes it if the
  // process dies. Otherwise it has a name from `names` from the start: on Windows it is marked,
  // where the system offers that, to be deleted when its handle closes; elsewhere a later run
  // removes it if this one dies (remove_abandoned_pending_file). While it has such a name it is
  // held so that remove_abandoned_pending_file leaves it alone. It gets the mode that new files of
  // the program get. Names given to it are in `directory` too, which must outlive it.
  // Encryption::encrypted fails (Unsupported) where the file system does not encrypt it: always
  // on POSIX, and on Windows where EFS is off, not offered or refused.
  static Expected<PendingFile, io::Error> create(const Directory& directory, NameSource names,
                                                 Encryption encryption = Encryption::plain);

  // The file moves with its handle; the one moved from holds none, so removes nothing.
  PendingFile(PendingFile&&) noexcept = default;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Removes the file unless it was committed.
  ~PendingFile();

  File& file() noexcept { return m_file; }

  // The file's identity once it has its name (after a commit): where a rename keeps it (POSIX)
  // it was taken when the file was made, on the thread that made it; elsewhere it is asked now
  // (Windows, where FAT derives it from the directory entry).
  Expected<FileIdentity, io::Error> identity_once_named() const;

  // Whether the file may stay open once named without keeping others from opening, replacing or
  // removing it: POSIX yes; Windows no, its handle shares reading only.
  static bool may_stay_open() noexcept;

  // Gives the file the name `name`, which must not exist: AlreadyExists when it does, and the
  // name is left as it is.
  std::optional<io::Error> commit_new(std::string_view name);

  // Puts the file in the place of whatever `name` holds, in one step. On failure the name holds
  // what it held. ResourceBusy: the system does not replace this name in one step (a mount point,
  // a file held open by a program that does not let others delete it).
  std::optional<io::Error> commit_replacing(std::string_view name);

 private:
  PendingFile(const Directory& directory, File file, std::string name, NameSource names) noexcept
      : m_directory(&directory),
        m_file(std::move(file)),
        m_name(std::move(name)),
        m_names(std::move(names)) {}

  const Directory* m_directory;
  File m_file;
  std::string m_name;  // empty while the file has no name
  NameSource m_names;
  std::optional<FileIdentity> m_identity;  // as taken when it was made, where that lasts
  bool m_delete_on_close = false;          // Windows: the system removes it when the handle closes
  bool m_committed = false;
};

// Removes the file `name` in `directory` if it is a regular file with a single name that no live
// PendingFile holds: what a run that was stopped left. Anything else is left as it is.
void remove_abandoned_pending_file(const Directory& directory, std::string_view name);

}  // namespace converter::platform
