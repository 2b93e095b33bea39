// Stream buffers: an RTOS stream buffer created in place, followed by the
// event-loop link, the trigger level and the storage (size + 1 bytes: the
// RTOS keeps one byte free to tell full from empty). The trigger level is
// kept here because the RTOS offers no way to read it back, and a send
// notifies only once the content reaches it.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

struct OmekStreamBuffer {
  StaticStreamBuffer_t container;
  OmekEventLoopLink link;
  size_t trigger_level;
  uint8_t buffer[];
};
static_assert(offsetof(OmekStreamBuffer, container) == 0, "the RTOS handle is the object's address");
static_assert(offsetof(OmekStreamBuffer, link) == sizeof(StaticStreamBuffer_t), "the link follows the control block");

static StreamBufferHandle_t handle_of(OmekStreamBuffer* buffer) { return (StreamBufferHandle_t)buffer; }

OmekStreamBuffer* omek_stream_buffer_alloc(size_t size, size_t trigger_level) {
  omek_check(size > 0);
  omek_check(trigger_level <= size);
  size_t total = 0;
  omek_check(!__builtin_add_overflow(offsetof(OmekStreamBuffer, buffer) + 1, size, &total));
  OmekStreamBuffer* buffer = (OmekStreamBuffer*)omek_malloc(total);
  // The RTOS wakes a reader at 1 byte when asked for 0; notify alike.
  buffer->trigger_level = trigger_level == 0 ? 1 : trigger_level;
  omek_check(xStreamBufferCreateStatic(size, trigger_level, buffer->buffer, &buffer->container) ==
             handle_of(buffer));
  return buffer;
}

void omek_stream_buffer_free(OmekStreamBuffer* buffer) {
  omek_check(buffer);
  omek_check(!sync_is_subscribed(&buffer->link));
  vStreamBufferDelete(handle_of(buffer));
  omek_free(buffer);
}

size_t omek_stream_buffer_send(OmekStreamBuffer* buffer, const void* data, size_t length, OmekWait timeout) {
  omek_check(buffer);
  size_t sent;
  if (sync_in_exception()) {
    BaseType_t woken = pdFALSE;
    sent = xStreamBufferSendFromISR(handle_of(buffer), data, length, &woken);
    portYIELD_FROM_ISR(woken);
  } else {
    sent = xStreamBufferSend(handle_of(buffer), data, length, timeout);
  }
  if (sent > 0 && xStreamBufferBytesAvailable(handle_of(buffer)) >= buffer->trigger_level) {
    omek_event_loop_link_notify(&buffer->link, OmekEventLoopEventIn);
  }
  return sent;
}

size_t omek_stream_buffer_receive(OmekStreamBuffer* buffer, void* data, size_t length, OmekWait timeout) {
  omek_check(buffer);
  size_t received;
  if (sync_in_exception()) {
    BaseType_t woken = pdFALSE;
    received = xStreamBufferReceiveFromISR(handle_of(buffer), data, length, &woken);
    portYIELD_FROM_ISR(woken);
  } else {
    received = xStreamBufferReceive(handle_of(buffer), data, length, timeout);
  }
  if (received > 0) omek_event_loop_link_notify(&buffer->link, OmekEventLoopEventOut);
  return received;
}

size_t omek_stream_buffer_bytes_available(OmekStreamBuffer* buffer) {
  omek_check(buffer);
  return xStreamBufferBytesAvailable(handle_of(buffer));
}

size_t omek_stream_buffer_spaces_available(OmekStreamBuffer* buffer) {
  omek_check(buffer);
  return xStreamBufferSpacesAvailable(handle_of(buffer));
}

OmekStatus omek_stream_buffer_reset(OmekStreamBuffer* buffer) {
  omek_check(buffer);
  if (xStreamBufferReset(handle_of(buffer)) != pdPASS) return OmekStatusError;
  omek_event_loop_link_notify(&buffer->link, OmekEventLoopEventOut);
  return OmekStatusOk;
}

static OmekEventLoopLink* get_link(void* object) { return &((OmekStreamBuffer*)object)->link; }

// In is "any byte", not the trigger level: a subscriber keeps being called
// while bytes remain, even below the level that notified it.
static bool get_level(void* object, OmekEventLoopEvent direction) {
  OmekStreamBuffer* buffer = (OmekStreamBuffer*)object;
  if (direction == OmekEventLoopEventIn) return omek_stream_buffer_bytes_available(buffer) > 0;
  if (direction == OmekEventLoopEventOut) return omek_stream_buffer_spaces_available(buffer) > 0;
  omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
}

const OmekEventLoopContract omek_stream_buffer_event_loop_contract = {get_link, get_level};
