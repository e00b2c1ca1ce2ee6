#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace converter {

// A growable byte buffer. Unlike std::string it leaves new bytes uninitialised, so a buffer reused
// for file after file is never filled with zeros first.
class ByteBuffer {
 public:
  char* data() noexcept { return m_data.get(); }
  std::size_t size() const noexcept { return m_size; }
  std::size_t capacity() const noexcept { return m_capacity; }
  std::string_view view() const noexcept { return {m_data.get(), m_size}; }

  // Makes room for at least `capacity` bytes, keeping the content.
  void reserve(std::size_t capacity) {
    if (capacity <= m_capacity) return;
    std::unique_ptr<char[]> grown(new char[capacity]);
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
  std::unique_ptr<char[]> m_data;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

}  // namespace converter
