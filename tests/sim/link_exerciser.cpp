/*
 * Answers commands from the host over the intercom's Debug channel and keeps count of what
 * arrives. The channel's receive callback adds up bytes and frames and queues commands, and one
 * thread takes them off the queue in order and does the sending. The two sides share the queue and
 * the counters, which are updated atomically. The queue must exist before the channel opens, since
 * a frame can arrive at once.
 */
#include "link_exerciser.h"

#include <string.h>

#include "intercom.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_thread.h"

namespace {

constexpr size_t kGreetingSize = 2500;
constexpr size_t kMaxPattern = 65536;

struct Command {
  uint8_t op;
  uint32_t arg;
};

struct Exerciser {
  IntercomChannel* channel;
  OmekMessageQueue* commands;
  uint32_t rx_bytes;
  uint32_t rx_frames;
};

// Receive thread: count, and hand commands to our own thread.
void on_frame(const void* data, size_t size, void* context) {
  auto* ex = static_cast<Exerciser*>(context);
  __atomic_add_fetch(&ex->rx_bytes, uint32_t(size), __ATOMIC_RELAXED);
  __atomic_add_fetch(&ex->rx_frames, 1u, __ATOMIC_RELAXED);
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (size == 0 || (p[0] != 'T' && p[0] != 'S' && p[0] != 'C')) return;
  Command c{p[0], 0};
  if (p[0] != 'C') {
    // A 'T' or 'S' too short for its argument still counts as received but runs nothing.
    if (size < 5) return;
    memcpy(&c.arg, p + 1, 4);
  }
  omek_message_queue_put(ex->commands, &c, 0);  // a flood of commands is dropped
}

void send_pattern(Exerciser* ex, size_t n) {
  // Zero or anything above 65536 sends nothing at all, so the host gets no answer to such a 'T'.
  if (n == 0 || n > kMaxPattern) return;
  auto* buf = static_cast<uint8_t*>(omek_malloc(n));
  for (size_t i = 0; i < n; i++) buf[i] = uint8_t(i * 13);
  intercom_tx(ex->channel, buf, n, OmekWaitForever);
  omek_free(buf);
}

int32_t exerciser_srv(void*) {
  auto* ex = static_cast<Exerciser*>(omek_malloc(sizeof(Exerciser)));
  ex->commands = omek_message_queue_alloc(16, sizeof(Command));
  auto* link = static_cast<Intercom*>(omek_record_open(RECORD_INTERCOM));
  ex->channel = intercom_channel_open(link, IntercomChannelIdDebug, on_frame, ex);
  send_pattern(ex, kGreetingSize);
  // Static, so the frame takes no room on the thread's stack; after the four index bytes it stays
  // zero.
  static uint8_t frame[INTERCOM_FRAME_DATA_SIZE];
  for (;;) {
    Command c;
    omek_check(omek_message_queue_get(ex->commands, &c, OmekWaitForever) == OmekStatusOk);
    if (c.op == 'T') send_pattern(ex, c.arg);
    if (c.op == 'S')
      for (uint32_t i = 0; i < c.arg; i++) {
        memcpy(frame, &i, sizeof i);
        intercom_tx(ex->channel, frame, sizeof frame, OmekWaitForever);
      }
    if (c.op == 'C') {
      uint8_t reply[9] = {'C'};
      // Reading and zeroing in one step loses no frame that arrives meanwhile. The request counts
      // too: a 100-byte frame and then a one-byte 'C' give 101 bytes and 2 frames.
      uint32_t bytes = __atomic_exchange_n(&ex->rx_bytes, 0u, __ATOMIC_RELAXED);
      uint32_t frames = __atomic_exchange_n(&ex->rx_frames, 0u, __ATOMIC_RELAXED);
      memcpy(reply + 1, &bytes, 4);
      memcpy(reply + 5, &frames, 4);
      intercom_tx(ex->channel, reply, sizeof reply, OmekWaitForever);
    }
  }
}

}  // namespace

void link_exerciser_start(void) {
  omek_thread_start(omek_thread_alloc_ex("LinkExerciser", 2048, exerciser_srv, nullptr));
}
