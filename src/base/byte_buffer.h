#pragma once

// Memory for file bytes: aligned where the system copies fastest, grown without being zeroed.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace converter {

// Where the system copies from and to memory fastest: a read into a destination a few bytes past
// a cache line runs at a third of the speed on some processors.
inline constexpr std::size_t k_copy_alignment = 64;

// `size` uninitialised bytes that begin on a k_copy_alignment boundary. Taken as a plain array a
// little longer, so that the C library hands the same memory out again when a buffer of that size
// is made after another was freed (its aligned allocation may not, and fresh pages are zeroed).
class AlignedBytes {
 public:
  AlignedBytes() = default;
  explicit AlignedBytes(std::size_t size) : m_raw(new char[size + k_copy_alignment - 1]) {
    const auto at = reinterpret_cast<std::uintptr_t>(m_raw.get());
    m_data = m_raw.get() + (k_copy_alignment - at % k_copy_alignment) % k_copy_alignment;
  }

  AlignedBytes(AlignedBytes&& other) noexcept
      : m_raw(std::move(other.m_raw)), m_data(std::exchange(other.m_data, nullptr)) {}
  AlignedBytes& operator=(AlignedBytes&& other) noexcept {
    m_raw = std::move(other.m_raw);
    m_data = std::exchange(other.m_data, nullptr);
    return *this;
  }

  char* get() const noexcept { return m_data; }
  void reset() noexcept {
    m_raw.reset();
    m_data = nullptr;
  }

 private:
  std::unique_ptr<char[]> m_raw;
  char* m_data = nullptr;
};

inline AlignedBytes allocate_aligned(std::size_t size) {
  return AlignedBytes(size);
}

// A growable byte buffer. Unlike std::string it leaves new bytes uninitialised, so a buffer reused
// for file after file is never filled with zeros first; it begins on a k_copy_alignment boundary.
class ByteBuffer {
 public:
  char* data() noexcept { return m_data.get(); }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  std::string_view view() const noexcept { return {m_data.get(), m_size}; }

  // Makes room for at least `capacity` bytes, keeping the content.
  void reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    AlignedBytes grown = allocate_aligned(capacity);
    if (m_size != 0) std::memcpy(grown.get(), m_data.get(), m_size);
    m_data = std::move(grown);
    m_capacity = capacity;
  }

  // `size` must not exceed the capacity.
  void set_size(std::size_t size) noexcept { m_size = size; }

  void release() noexcept {
    m_data.reset();
    m_size = m_capacity = 0;
  }

 private:
  AlignedBytes m_data;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

}  // namespace converter
