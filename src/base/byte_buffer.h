#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

namespace converter {

// Where the system copies from and to memory fastest: a read into a destination a few bytes past
// a cache line runs at a third of the speed on some processors.
inline constexpr std::size_t k_copy_alignment = 64;

struct AlignedDelete {
  void operator()(char* bytes) const noexcept {
    ::operator delete[](bytes, std::align_val_t{k_copy_alignment});
  }
};
using AlignedBytes = std::unique_ptr<char[], AlignedDelete>;

// `size` uninitialised bytes that begin on a k_copy_alignment boundary.
inline AlignedBytes allocate_aligned(std::size_t size) {
  return AlignedBytes(
      static_cast<char*>(::operator new[](size, std::align_val_t{k_copy_alignment})));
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
