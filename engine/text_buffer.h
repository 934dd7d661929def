// An owned, growable byte buffer for texts as large as the input file.
//
// Unlike std::string it never zero-fills what it allocates (filling a gigabyte costs seconds of
// first-touch page faults for nothing), and large buffers ask the kernel for transparent huge
// pages, which makes touching them several times cheaper.
#pragma once

#include <cstddef>
#include <string_view>

namespace quav {

class TextBuffer {
 public:
  TextBuffer() = default;
  ~TextBuffer();
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for at least `capacity` bytes, keeping the content. New bytes are uninitialised.
  // Throws std::bad_alloc when the memory cannot be had.
  void Reserve(std::size_t capacity);
  // Sets the length; `size` must not exceed capacity().
  void Resize(std::size_t size) { size_ = size; }
  // Empties the buffer and gives its memory back; the thread keeps one buffer of up to 1 MiB for
  // its next one.
  void Release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace quav
