#pragma once

// What the program relies on of a file system, known by the name its volume gives (Windows'
// GetVolumeInformation). Plain decisions, built and tested on every platform.

#include <string_view>

namespace converter::platform {

// Whether a file on the file system `name` may be written out without a flush of the device's
// cache (NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC), leaving one flush of the device to the
// end of the batch: documented for NTFS, FAT and exFAT on a local volume only. Elsewhere (ReFS,
// anything else, and a network share, which gives the name of the server's file system) each
// file is flushed with the device.
bool writes_out_without_sync(std::wstring_view name, bool remote) noexcept;

}  // namespace converter::platform
