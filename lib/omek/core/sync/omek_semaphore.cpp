// Semaphores: an RTOS binary (max_count 1) or counting semaphore created in
// place, followed by the event-loop link.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

struct OmekSemaphore {
  StaticSemaphore_t container;
  OmekEventLoopLink link;
};
static_assert(offsetof(OmekSemaphore, container) == 0, "the RTOS handle is the object's address");
static_assert(offsetof(OmekSemaphore, link) == sizeof(StaticSemaphore_t), "the link follows the control block");

static SemaphoreHandle_t handle_of(OmekSemaphore* semaphore) { return (SemaphoreHandle_t)semaphore; }

OmekSemaphore* omek_semaphore_alloc(uint32_t max_count, uint32_t initial_count) {
  omek_check(!sync_in_exception());
  omek_check(max_count > 0);
  omek_check(initial_count <= max_count);
  OmekSemaphore* semaphore = (OmekSemaphore*)omek_malloc(sizeof(OmekSemaphore));
  // Both kinds sit on a queue, of length 1 here and max_count below, so the count and space
  // queries work for either without knowing which was created.
  if (max_count == 1) {
    // The RTOS's binary semaphore starts empty.
    omek_check(xSemaphoreCreateBinaryStatic(&semaphore->container) == handle_of(semaphore));
    // One give brings the empty binary semaphore to the requested count of 1; it has to succeed,
    // as the single slot is still free.
    if (initial_count == 1) omek_check(xSemaphoreGive(handle_of(semaphore)) == pdPASS);
  } else {
    omek_check(xSemaphoreCreateCountingStatic(max_count, initial_count, &semaphore->container) ==
               handle_of(semaphore));
  }
  return semaphore;
}

void omek_semaphore_free(OmekSemaphore* semaphore) {
  omek_check(semaphore);
  omek_check(!sync_in_exception());
  omek_check(!sync_is_subscribed(&semaphore->link));
  vSemaphoreDelete(handle_of(semaphore));
  omek_free(semaphore);
}

OmekStatus omek_semaphore_acquire(OmekSemaphore* semaphore, OmekWait timeout) {
  omek_check(semaphore);
  if (sync_in_exception()) {
    // An interrupt cannot block, so a non-zero timeout is refused before the count is touched,
    // even when a count is available.
    if (timeout != 0) return OmekStatusErrorParameter;
    BaseType_t woken = pdFALSE;
    if (xSemaphoreTakeFromISR(handle_of(semaphore), &woken) != pdPASS) return OmekStatusErrorResource;
    // The take may have readied a higher-priority task; woken carries that to the port, which
    // switches once the handler is done.
    portYIELD_FROM_ISR(woken);
  } else if (xSemaphoreTake(handle_of(semaphore), timeout) != pdPASS) {
    return timeout != 0 ? OmekStatusErrorTimeout : OmekStatusErrorResource;
  }
  // Both the interrupt and the thread path arrive here after a successful take, so a refused one
  // raises no event.
  omek_event_loop_link_notify(&semaphore->link, OmekEventLoopEventOut);
  return OmekStatusOk;
}

OmekStatus omek_semaphore_release(OmekSemaphore* semaphore) {
  omek_check(semaphore);
  if (sync_in_exception()) {
    BaseType_t woken = pdFALSE;
    // At max_count the give fails and the count stays as it was; returning here also skips the In
    // event.
    if (xSemaphoreGiveFromISR(handle_of(semaphore), &woken) != pdPASS) return OmekStatusErrorResource;
    portYIELD_FROM_ISR(woken);
  } else if (xSemaphoreGive(handle_of(semaphore)) != pdPASS) {
    return OmekStatusErrorResource;
  }
  omek_event_loop_link_notify(&semaphore->link, OmekEventLoopEventIn);
  return OmekStatusOk;
}

uint32_t omek_semaphore_get_count(OmekSemaphore* semaphore) {
  omek_check(semaphore);
  // uxSemaphoreGetCount is the thread form, so with an exception active the count is read as the
  // number of messages in the underlying queue.
  if (sync_in_exception()) return (uint32_t)uxQueueMessagesWaitingFromISR((QueueHandle_t)handle_of(semaphore));
  return (uint32_t)uxSemaphoreGetCount(handle_of(semaphore));
}

uint32_t omek_semaphore_get_space(OmekSemaphore* semaphore) {
  omek_assert(semaphore);
  // The queue under the semaphore is max_count slots long; each missing
  // count is a free slot.
  return sync_queue_spaces((QueueHandle_t)handle_of(semaphore));
}

static OmekEventLoopLink* get_link(void* object) { return &((OmekSemaphore*)object)->link; }

// Takes exactly one direction. A value with both directions, none, or an extra flag equals neither
// constant and ends in the fatal stop. At count 1 of 2 both In and Out hold.
static bool get_level(void* object, OmekEventLoopEvent direction) {
  OmekSemaphore* semaphore = (OmekSemaphore*)object;
  if (direction == OmekEventLoopEventIn) return omek_semaphore_get_count(semaphore) > 0;
  if (direction == OmekEventLoopEventOut) return omek_semaphore_get_space(semaphore) > 0;
  omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
}

const OmekEventLoopContract omek_semaphore_event_loop_contract = {get_link, get_level};
