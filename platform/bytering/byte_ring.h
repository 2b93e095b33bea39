// ByteRing: a FIFO of bytes in one contiguous buffer that wraps around, moved
// in runs (push and pop copy up to two spans with memcpy) rather than byte by
// byte. The simulator's byte queues between the UART model and the host link
// socket use it. Not thread-safe: its owner guards it. It never reallocates
// by itself; grow() keeps the bytes in order in a larger buffer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace sim {

class ByteRing {
 public:
  explicit ByteRing(size_t capacity) : buffer_(std::make_unique<uint8_t[]>(capacity)), capacity_(capacity) {}

  size_t capacity() const { return capacity_; }
  size_t size() const { return size_; }
  size_t room() const { return capacity_ - size_; }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == capacity_; }

  // Appends up to `count` bytes of `data` (as many as there is room for) and
  // returns how many it took.
  size_t push(const uint8_t* data, size_t count) {
    count = std::min(count, room());
    if (count == 0) return 0;
    size_t tail = (head_ + size_) % capacity_;
    size_t first = std::min(count, capacity_ - tail);
    memcpy(&buffer_[tail], data, first);
    memcpy(&buffer_[0], data + first, count - first);
    size_ += count;
    return count;
  }

  // Copies up to `count` of the oldest bytes to `out` without removing them;
  // returns how many it copied.
  size_t peek(uint8_t* out, size_t count) const {
    count = std::min(count, size_);
    if (count == 0) return 0;
    size_t first = std::min(count, capacity_ - head_);
    memcpy(out, &buffer_[head_], first);
    memcpy(out + first, &buffer_[0], count - first);
    return count;
  }

  // Removes up to `count` of the oldest bytes; returns how many it removed.
  size_t drop(size_t count) {
    count = std::min(count, size_);
    if (count == 0) return 0;
    head_ = (head_ + count) % capacity_;
    size_ -= count;
    if (size_ == 0) head_ = 0;  // the next run starts contiguous
    return count;
  }

  // peek() then drop(): moves up to `count` of the oldest bytes to `out`.
  size_t pop(uint8_t* out, size_t count) { return drop(peek(out, count)); }

  // The oldest byte; the ring must not be empty.
  uint8_t front() const { return buffer_[head_]; }

  void clear() {
    head_ = 0;
    size_ = 0;
  }

  // Makes room for at least `capacity` bytes in all, keeping the bytes held
  // and their order. Does nothing when the ring is that large already.
  void grow(size_t capacity) {
    if (capacity <= capacity_) return;
    auto bigger = std::make_unique<uint8_t[]>(capacity);
    size_t held = peek(bigger.get(), size_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
    head_ = 0;
    size_ = held;
  }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_;
  size_t head_ = 0;  // index of the oldest byte
  size_t size_ = 0;
};

}  // namespace sim
