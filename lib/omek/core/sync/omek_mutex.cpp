// Mutexes: an RTOS mutex or recursive mutex created in place, followed by
// the event-loop link. Whether a mutex is recursive is read back from the
// RTOS object, so it is stored only once.
#include <stddef.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_sync_internal.h"

// handle_of casts an object pointer straight to an RTOS handle, so container has to stay at offset
// 0 and link directly behind it; a new field belongs after link.
struct OmekMutex {
  StaticSemaphore_t container;
  OmekEventLoopLink link;
};
static_assert(offsetof(OmekMutex, container) == 0, "the RTOS handle is the object's address");
static_assert(offsetof(OmekMutex, link) == sizeof(StaticSemaphore_t), "the link follows the control block");

static SemaphoreHandle_t handle_of(OmekMutex* mutex) { return (SemaphoreHandle_t)mutex; }

// The RTOS builds mutexes on queues, so the handle can be asked for its queue type. Acquire and
// release both decide here, which keeps a recursive take paired with a recursive give.
static bool is_recursive(OmekMutex* mutex) {
  return ucQueueGetQueueType((QueueHandle_t)handle_of(mutex)) == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

OmekMutex* omek_mutex_alloc(OmekMutexType type) {
  omek_check(!sync_in_exception());
  // Stopped before allocating, because the conditional below would turn a value such as 2 into a
  // normal mutex.
  if (type != OmekMutexTypeNormal && type != OmekMutexTypeRecursive) omek_crash(OMEK_CRASH_MESSAGE_FATAL_ERROR);
  OmekMutex* mutex = (OmekMutex*)omek_malloc(sizeof(OmekMutex));
  SemaphoreHandle_t handle = type == OmekMutexTypeRecursive ? xSemaphoreCreateRecursiveMutexStatic(&mutex->container)
                                                             : xSemaphoreCreateMutexStatic(&mutex->container);
  // Creation in place returns the address of the storage it was given; the match confirms that
  // handle_of yields the real handle.
  omek_check(handle == handle_of(mutex));
  return mutex;
}

void omek_mutex_free(OmekMutex* mutex) {
  omek_check(!sync_in_exception());
  omek_check(mutex);
  omek_check(!sync_is_subscribed(&mutex->link));
  // The control block lives inside the object, so the RTOS has to let go of it before the memory
  // is returned.
  vSemaphoreDelete(handle_of(mutex));
  omek_free(mutex);
}

OmekStatus omek_mutex_acquire(OmekMutex* mutex, OmekWait timeout) {
  omek_check(mutex);
  if (sync_in_exception()) return OmekStatusErrorISR;
  BaseType_t taken = is_recursive(mutex) ? xSemaphoreTakeRecursive(handle_of(mutex), timeout)
                                         : xSemaphoreTake(handle_of(mutex), timeout);
  if (taken != pdPASS) return timeout != 0 ? OmekStatusErrorTimeout : OmekStatusErrorResource;
  // Sent for nested takes too: a recursive mutex taken three times gives three Out events.
  omek_event_loop_link_notify(&mutex->link, OmekEventLoopEventOut);
  return OmekStatusOk;
}

OmekStatus omek_mutex_release(OmekMutex* mutex) {
  omek_check(mutex);
  if (sync_in_exception()) return OmekStatusErrorISR;
  BaseType_t given = is_recursive(mutex) ? xSemaphoreGiveRecursive(handle_of(mutex))
                                         : xSemaphoreGive(handle_of(mutex));
  // A refused give changes nothing, so it leaves before the In event.
  if (given != pdPASS) return OmekStatusErrorResource;
  omek_event_loop_link_notify(&mutex->link, OmekEventLoopEventIn);
  return OmekStatusOk;
}

OmekThreadId omek_mutex_get_owner(OmekMutex* mutex) {
  omek_check(mutex);
  if (sync_in_exception()) return (OmekThreadId)xSemaphoreGetMutexHolderFromISR(handle_of(mutex));
  return (OmekThreadId)xSemaphoreGetMutexHolder(handle_of(mutex));
}
