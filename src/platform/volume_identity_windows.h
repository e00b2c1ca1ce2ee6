#pragma once

// How the Windows sources tell files apart: a file's identity from the volume that holds it (its
// serial number, what it says of its indices) and the file's index on it. Windows builds only.

#include <optional>

#include "platform/file.h"
#include "platform/windows_api.h"

namespace converter::platform {

// What an identity needs of a volume: its serial number, whether its indices last, and whether
// they take 128 bits.
struct Volume {
  DWORD serial = 0;
  VolumeFacts facts;
  // ReFS documents that its 64-bit index is not unique; its files are told apart by the 128-bit
  // one (FileIdInfo). Elsewhere the 64-bit index is the whole of it, and cheaper to ask: Wine
  // looks the volume up by the whole path for every FileIdInfo.
  bool wide_indices = false;
};

// Whether the volume that holds `handle` is a network share (a redirector's); nothing where that
// cannot be asked.
std::optional<bool> is_remote_volume(HANDLE handle) noexcept;

// The volume with serial number `serial` that holds `handle`: its facts are asked once for each
// serial number seen, since a query of the volume costs a lookup of the whole path on some
// systems (Wine walks every component for it). Any thread may ask. Where the volume cannot be
// asked, it counts as local, as not opening by ID and as having 64-bit indices.
Volume volume_of(HANDLE handle, DWORD serial);

// The identity of the file open as `handle` on `volume`: the volume's serial number and the
// file's index, 128 bits where the volume needs them, otherwise the 64-bit one. Every identity is
// made from this, so that two handles of one file always match.
Expected<FileIdentity, io::Error> identity_on_volume(HANDLE handle, const Volume& volume);

}  // namespace converter::platform
