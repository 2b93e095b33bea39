// Stream buffers of the simulated kernel: a byte ring with one reader and one
// writer. The storage is one byte longer than the capacity (one byte is kept
// free to tell full from empty). A blocked reader wakes when the trigger
// level is reached; a blocked writer when there is room for its whole write.
#include <algorithm>
#include <cstring>
#include <new>

#include "kernel_internal.h"

using namespace sim::rtos::detail;

namespace {

// Moves bytes between tasks or interrupt handlers through a ring in caller-supplied memory. Each
// call turns its handle into the control block, copies through the two ring helpers, then wakes at
// most one task on the opposite wait list and lets the scheduler decide whether to switch. Task
// calls may block; the FromISR variants copy what they can at once. Creation must come first,
// since the other calls check the magic it sets.
constexpr uint32_t kStreamMagic = 0x0e0e0e03;

struct StreamCB {
  uint32_t magic;
  size_t length;  // storage bytes: capacity + 1
  size_t head;    // next byte to read
  size_t tail;    // next byte to write
  size_t trigger;
  uint8_t* storage;
  List readers;
  List writers;
};

// Asserts on null and on a block whose magic is missing or was cleared by deletion.
StreamCB* stream_of(StreamBufferHandle_t h) {
  auto* s = reinterpret_cast<StreamCB*>(h);
  configASSERT(s != nullptr);
  configASSERT(s->magic == kStreamMagic);
  return s;
}

// Adding the storage length before subtracting keeps the unsigned result from going below zero
// once tail has wrapped: with length 9, head 7 and tail 2, (2 + 9 - 7) % 9 gives 4 bytes.
size_t available(const StreamCB* s) { return (s->tail + s->length - s->head) % s->length; }
size_t space(const StreamCB* s) { return s->length - 1 - available(s); }

size_t write_bytes(StreamCB* s, const uint8_t* data, size_t n) {
  // Clamping to the free space keeps tail from catching up with head, which would read as empty.
  n = std::min(n, space(s));
  // Splits the copy at the end of storage: length 9, tail 7 and n 4 put 2 bytes at 7 and 8, 2 at 0
  // and 1, and leave tail at 2.
  size_t first = std::min(n, s->length - s->tail);
  memcpy(s->storage + s->tail, data, first);
  memcpy(s->storage, data + first, n - first);
  s->tail = (s->tail + n) % s->length;
  return n;
}

size_t read_bytes(StreamCB* s, uint8_t* data, size_t n) {
  n = std::min(n, available(s));
  size_t first = std::min(n, s->length - s->head);
  memcpy(data, s->storage + s->head, first);
  memcpy(data + first, s->storage, n - first);
  s->head = (s->head + n) % s->length;
  return n;
}

Tcb* after_write(StreamCB* s) { return available(s) >= s->trigger ? wake_first(&s->readers) : nullptr; }

}  // namespace

StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer) {
  static_assert(sizeof(StreamCB) <= sizeof(StaticStreamBuffer_t), "StaticStreamBuffer_t too small");
  check_caller();
  configASSERT(buffer && storage && size > 0 && trigger <= size);
  // The control block is built inside the caller's buffer, so both that and the storage must
  // outlive the stream.
  auto* s = new (buffer) StreamCB{};
  s->magic = kStreamMagic;
  s->length = size + 1;
  s->trigger = trigger == 0 ? 1 : trigger;
  s->storage = storage;
  s->readers.init();
  s->writers.init();
  return reinterpret_cast<StreamBufferHandle_t>(s);
}

void vStreamBufferDelete(StreamBufferHandle_t h) {
  check_caller();
  StreamCB* s = stream_of(h);
  configASSERT(s->readers.empty() && s->writers.empty());
  s->magic = 0;
}

size_t xStreamBufferSend(StreamBufferHandle_t h, const void* data, size_t length, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  StreamCB* s = stream_of(h);
  configASSERT(data != nullptr || length == 0);
  // Wait (within the time-out) until the whole write fits, then write what fits.
  TickType_t start = xTaskGetTickCountFromISR();
  // A write larger than the capacity waits only for an empty ring: 20 bytes into a capacity of 8
  // wait for 8 free, store 8 and return 8.
  while (space(s) < std::min(length, s->length - 1) && ticks != 0) {
    if (!block_current(&s->writers, ticks, WaitKind::kStreamSend, s)) break;
    if (ticks != portMAX_DELAY) {
      // Unsigned subtraction stays right across a tick wrap. A wake-up after 30 of 100 ticks
      // leaves 70 for the next wait.
      TickType_t spent = xTaskGetTickCountFromISR() - start;
      if (spent >= ticks) break;
      ticks -= spent;
      start += spent;
    }
  }
  size_t n = write_bytes(s, static_cast<const uint8_t*>(data), length);
  if (n > 0) yield_if_woken(after_write(s), nullptr);
  return n;
}

size_t xStreamBufferSendFromISR(StreamBufferHandle_t h, const void* data, size_t length, BaseType_t* woken) {
  check_caller();
  StreamCB* s = stream_of(h);
  size_t n = write_bytes(s, static_cast<const uint8_t*>(data), length);
  if (n > 0) yield_if_woken(after_write(s), woken);
  return n;
}

size_t xStreamBufferReceive(StreamBufferHandle_t h, void* data, size_t length, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  StreamCB* s = stream_of(h);
  // Any byte present skips the wait, even below the trigger level. The result is ignored because a
  // time-out also reads whatever has arrived, possibly nothing.
  if (available(s) == 0 && ticks != 0) block_current(&s->readers, ticks, WaitKind::kStreamReceive, s);
  size_t n = read_bytes(s, static_cast<uint8_t*>(data), length);
  // Any read wakes the writer, which checks its space again and may go back to waiting.
  if (n > 0) yield_if_woken(wake_first(&s->writers), nullptr);
  return n;
}

size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t h, void* data, size_t length, BaseType_t* woken) {
  check_caller();
  StreamCB* s = stream_of(h);
  size_t n = read_bytes(s, static_cast<uint8_t*>(data), length);
  if (n > 0) yield_if_woken(wake_first(&s->writers), woken);
  return n;
}

size_t xStreamBufferBytesAvailable(StreamBufferHandle_t h) { return available(stream_of(h)); }
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t h) { return space(stream_of(h)); }
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t h) { return available(stream_of(h)) == 0; }
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t h) { return space(stream_of(h)) == 0; }

BaseType_t xStreamBufferReset(StreamBufferHandle_t h) {
  check_caller();
  StreamCB* s = stream_of(h);
  // Refused while a task waits on the buffer, as on the chip.
  if (!s->readers.empty() || !s->writers.empty()) return pdFAIL;
  s->head = s->tail = 0;
  return pdPASS;
}

BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t h, size_t trigger) {
  StreamCB* s = stream_of(h);
  if (trigger > s->length - 1) return pdFALSE;
  // A waiting reader is not woken here; the new level is first tested after the next write.
  s->trigger = trigger == 0 ? 1 : trigger;
  return pdTRUE;
}
