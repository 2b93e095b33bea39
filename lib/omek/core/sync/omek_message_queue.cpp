// Message queues: an RTOS queue created in place, followed by the event-loop
// link and the queue's storage (msg_count x msg_size bytes). Masked
// interrupts count as interrupt context: a thread in a critical section must
// not wait, so it gets the interrupt forms.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

// Passes fixed-size messages by copy through one heap block, so a single allocation and a single
// free cover the control block, link and storage. Put and get choose the RTOS call by context, and
// only after a success do they notify the link: In for a message added, Out for a slot freed. The
// contract at the end gives an event loop the link and a readiness test built on the count and
// space calls. Unsubscribe the loop before freeing the queue.
struct OmekMessageQueue {
  StaticQueue_t container;
  OmekEventLoopLink link;
  uint8_t buffer[];
};
static_assert(offsetof(OmekMessageQueue, container) == 0, "the RTOS handle is the object's address");
static_assert(offsetof(OmekMessageQueue, link) == sizeof(StaticQueue_t), "the link follows the control block");
static_assert(offsetof(OmekMessageQueue, buffer) == sizeof(StaticQueue_t) + sizeof(OmekEventLoopLink),
              "the storage follows the link");

static QueueHandle_t handle_of(OmekMessageQueue* queue) { return (QueueHandle_t)queue; }

OmekMessageQueue* omek_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
  omek_check(!omek_kernel_is_irq_or_masked());
  omek_check(msg_count > 0 && msg_size > 0);
  size_t storage = 0;
  size_t total = 0;
  // Both sums are checked before allocating: with a 32-bit size_t, 65536 messages of 65536 bytes
  // would wrap to 0 and leave the queue with no storage behind it.
  omek_check(!__builtin_mul_overflow((size_t)msg_count, (size_t)msg_size, &storage));
  omek_check(!__builtin_add_overflow(offsetof(OmekMessageQueue, buffer), storage, &total));
  OmekMessageQueue* queue = (OmekMessageQueue*)omek_malloc(total);
  omek_check(xQueueCreateStatic(msg_count, msg_size, queue->buffer, &queue->container) == handle_of(queue));
  return queue;
}

void omek_message_queue_free(OmekMessageQueue* queue) {
  omek_check(!omek_kernel_is_irq_or_masked());
  omek_check(queue);
  omek_check(!sync_is_subscribed(&queue->link));
  vQueueDelete(handle_of(queue));
  omek_free(queue);
}

OmekStatus omek_message_queue_put(OmekMessageQueue* queue, const void* msg, OmekWait timeout) {
  omek_check(queue);
  if (omek_kernel_is_irq_or_masked()) {
    // A nonzero timeout is refused, not cut to zero, so a call that works in a thread returns a
    // parameter error inside a critical section.
    if (msg == nullptr || timeout != 0) return OmekStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    if (xQueueSendToBackFromISR(handle_of(queue), msg, &woken) != pdPASS) return OmekStatusErrorResource;
    portYIELD_FROM_ISR(woken);
  } else {
    if (msg == nullptr) return OmekStatusErrorParameter;
    if (xQueueSendToBack(handle_of(queue), msg, timeout) != pdPASS) {
      // With a zero timeout nothing was waited for, so a full queue is a resource error; a timeout
      // is reported only when waiting was allowed.
      return timeout != 0 ? OmekStatusErrorTimeout : OmekStatusErrorResource;
    }
  }
  omek_event_loop_link_notify(&queue->link, OmekEventLoopEventIn);
  return OmekStatusOk;
}

OmekStatus omek_message_queue_get(OmekMessageQueue* queue, void* msg, OmekWait timeout) {
  omek_check(queue);
  if (omek_kernel_is_irq_or_masked()) {
    if (msg == nullptr || timeout != 0) return OmekStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    if (xQueueReceiveFromISR(handle_of(queue), msg, &woken) != pdPASS) return OmekStatusErrorResource;
    portYIELD_FROM_ISR(woken);
  } else {
    if (msg == nullptr) return OmekStatusErrorParameter;
    // Copies a whole message out, so msg must have room for the msg_size given at allocation.
    if (xQueueReceive(handle_of(queue), msg, timeout) != pdPASS) {
      return timeout != 0 ? OmekStatusErrorTimeout : OmekStatusErrorResource;
    }
  }
  omek_event_loop_link_notify(&queue->link, OmekEventLoopEventOut);
  return OmekStatusOk;
}

uint32_t omek_message_queue_get_count(OmekMessageQueue* queue) {
  omek_check(queue);
  if (omek_kernel_is_irq_or_masked()) return (uint32_t)uxQueueMessagesWaitingFromISR(handle_of(queue));
  return (uint32_t)uxQueueMessagesWaiting(handle_of(queue));
}

uint32_t omek_message_queue_get_space(OmekMessageQueue* queue) {
  omek_check(queue);
  return sync_queue_spaces(handle_of(queue));
}

OmekStatus omek_message_queue_reset(OmekMessageQueue* queue) {
  omek_check(queue);
  if (omek_kernel_is_irq_or_masked()) return OmekStatusErrorISR;
  (void)xQueueReset(handle_of(queue));
  // One Out covers the whole reset, however many messages were dropped, even none.
  omek_event_loop_link_notify(&queue->link, OmekEventLoopEventOut);
  return OmekStatusOk;
}

static OmekEventLoopLink* get_link(void* object) { return &((OmekMessageQueue*)object)->link; }

// Both directions can be ready at once: 3 messages in a queue of 8 leave 5 spaces, so In and Out
// are both true. Any other value, including a combination of the two, crashes.
static bool get_level(void* object, OmekEventLoopEvent direction) {
  OmekMessageQueue* queue = (OmekMessageQueue*)object;
  if (direction == OmekEventLoopEventIn) return omek_message_queue_get_count(queue) > 0;
  if (direction == OmekEventLoopEventOut) return omek_message_queue_get_space(queue) > 0;
  omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
}

const OmekEventLoopContract omek_message_queue_event_loop_contract = {get_link, get_level};
