// Queues of the simulated kernel, and the semaphores and mutexes built on
// them (a semaphore is a queue of zero-sized items; a mutex remembers its
// holder and lends it the priority of its highest waiter).
#include <cstring>
#include <new>

#include "kernel_internal.h"

using namespace sim::rtos::detail;

namespace {

// Marks a live control block: create() writes it, vQueueDelete clears it and queue_of checks it on
// each use of a handle.
constexpr uint32_t kQueueMagic = 0x0e0e0e01;

QueueCB* queue_of(QueueHandle_t h) {
  auto* q = reinterpret_cast<QueueCB*>(h);
  configASSERT(q != nullptr);
  configASSERT(q->magic == kQueueMagic);  // deleted or never created
  return q;
}

bool is_mutex(const QueueCB* q) {
  return q->type == queueQUEUE_TYPE_MUTEX || q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX;
}

// Builds the control block inside the caller's buffer, so the handle is the buffer's address and
// both buffer and storage must outlive the queue. Storage may be null only for zero-sized items,
// as semaphores and mutexes use.
QueueCB* create(StaticQueue_t* buffer, uint32_t length, uint32_t item_size, uint8_t* storage, uint8_t type) {
  static_assert(sizeof(QueueCB) <= sizeof(StaticQueue_t), "StaticQueue_t too small");
  check_caller();
  configASSERT(buffer != nullptr && length > 0);
  configASSERT(item_size == 0 || storage != nullptr);
  auto* q = new (buffer) QueueCB{};
  q->magic = kQueueMagic;
  q->type = type;
  q->length = length;
  q->item_size = item_size;
  q->storage = storage;
  q->senders.init();
  q->receivers.init();
  return q;
}

// Adds an item to the ring, where read_index is the oldest item and count the number held. The
// caller must have checked has_room, as nothing here refuses a full queue.
void copy_in(QueueCB* q, const void* item, BaseType_t position) {
  // Semaphores have no storage, so the count is their whole state.
  if (q->item_size == 0) {
    ++q->count;
    return;
  }
  if (position == queueOVERWRITE && q->count == q->length) {
    // Only for length-1 queues: replace the item in place.
    memcpy(q->storage + q->read_index * q->item_size, item, q->item_size);
    return;
  }
  uint32_t slot;
  if (position == queueSEND_TO_FRONT) {
    // Steps back one slot, adding length first so that the unsigned index cannot go below zero:
    // with length 4, index 0 becomes 3.
    q->read_index = (q->read_index + q->length - 1) % q->length;
    slot = q->read_index;
  } else {
    // The first free slot follows the newest item: with length 4, read_index 3 and count 2, it is
    // 5 % 4 = 1.
    slot = (q->read_index + q->count) % q->length;
  }
  memcpy(q->storage + slot * q->item_size, item, q->item_size);
  ++q->count;
}

// Copies the oldest item; without `remove` (a peek) the ring is unchanged. The caller must have
// checked that count is above zero.
void copy_out(QueueCB* q, void* buffer, bool remove) {
  if (q->item_size != 0) memcpy(buffer, q->storage + q->read_index * q->item_size, q->item_size);
  if (!remove) return;
  if (q->item_size != 0) q->read_index = (q->read_index + 1) % q->length;
  --q->count;
}

// Before the scheduler starts there is no current task, yet the booting code
// takes mutexes (never waiting). It holds them under this identity, so that
// recursive takes and gives match up as they do for a task.
Tcb* boot_identity() {
  static Tcb boot = [] {
    Tcb t{};
    t.magic = kTaskMagic;
    t.name[0] = 'm', t.name[1] = 'a', t.name[2] = 'i', t.name[3] = 'n';
    return t;
  }();
  return &boot;
}

// Never null, so mutex ownership can be compared in the same way before and after the scheduler
// starts.
Tcb* caller() {
  Tcb* t = current_task();
  return t ? t : boot_identity();
}

// Records the caller as holder and puts the mutex at the head of its chain of held mutexes. The
// count is changed by receive(), not here.
void take_mutex(QueueCB* q) {
  Tcb* self = caller();
  q->holder = self;
  q->recursion = 1;
  q->next_held = self->held_mutexes;
  self->held_mutexes = q;
}

// Undoes take_mutex but leaves the count to the caller. The walk is needed because mutexes may be
// released in another order than taken: the one to unlink can be anywhere in the chain.
void release_mutex(QueueCB* q) {
  Tcb* holder = q->holder;
  for (QueueCB** p = &holder->held_mutexes; *p; p = &(*p)->next_held)
    if (*p == q) {
      *p = q->next_held;
      break;
    }
  q->next_held = nullptr;
  q->holder = nullptr;
  q->recursion = 0;
  // Done after unlinking, so that this mutex no longer counts among those held. The boot identity
  // is not a scheduled task and has no priority to restore.
  if (holder != boot_identity()) recompute_priority(holder);
}

// What remains of a time-out of `ticks` that started at tick `start`.
TickType_t ticks_left(TickType_t start, TickType_t ticks) {
  if (ticks == portMAX_DELAY) return ticks;
  // Unsigned subtraction stays right when the tick counter wraps: from start 0xFFFFFFF0 to now
  // 0x10 is 32 ticks, so a time-out of 100 has 68 left.
  TickType_t spent = TickType_t(tick64()) - start;
  return spent >= ticks ? 0 : ticks - spent;
}

// An overwrite always has room, since it replaces the item of a full queue; send() restricts it to
// length 1.
bool has_room(const QueueCB* q, BaseType_t position) {
  return q->count < q->length || position == queueOVERWRITE;
}

// Common path of sends and gives from tasks. It loops because being woken does not reserve the
// room: another task may fill it first, and the wait then resumes with the time left.
BaseType_t send(QueueCB* q, const void* item, TickType_t ticks, BaseType_t position) {
  configASSERT(item != nullptr || q->item_size == 0);
  configASSERT(position != queueOVERWRITE || q->length == 1);
  for (;;) {
    if (has_room(q, position)) {
      // Taken before release_mutex, which can lower the caller's priority. The zero used when no
      // task is running is never compared.
      uint8_t priority_before = current_task() ? current_task()->priority : 0;
      if (is_mutex(q)) {
        // Giving a mutex clears its holder before the count shows it free, so the woken waiter can
        // become the new holder.
        release_mutex(q);
        ++q->count;
      } else {
        copy_in(q, item, position);
      }
      Tcb* woken = wake_first(&q->receivers);
      yield_if_woken(woken, nullptr);
      // The yield above concerns only the woken task. Having lost an inherited priority, the
      // caller may now rank below other ready tasks too.
      if (current_task() && current_task()->priority < priority_before) yield_after_disinherit();
      return pdPASS;
    }
    if (ticks == 0) return errQUEUE_FULL;
    TickType_t start = TickType_t(tick64());
    bool by_event = block_current(&q->senders, ticks, WaitKind::kQueueSend, q);
    // With portMAX_DELAY, a wake without an event ends the call only if the wait was aborted;
    // otherwise the loop waits again.
    if (!by_event && (ticks != portMAX_DELAY || wait_aborted())) {
      if (has_room(q, position)) continue;  // room appeared at the deadline
      return errQUEUE_FULL;
    }
    ticks = ticks_left(start, ticks);
  }
}

// Counterpart of send() for receives, peeks and takes; `kind` only labels the wait for
// block_current. As there, a wake is no promise of an item, so the count is checked again on each
// pass.
BaseType_t receive(QueueCB* q, void* buffer, TickType_t ticks, bool remove, WaitKind kind) {
  for (;;) {
    if (q->count > 0) {
      if (is_mutex(q)) {
        // A mutex's count is 1 when free and 0 when held, so it changes together with the holder.
        --q->count;
        take_mutex(q);
      } else {
        copy_out(q, buffer, remove);
      }
      if (remove) {
        // The freed slot may let a blocked sender go on.
        Tcb* woken = wake_first(&q->senders);
        yield_if_woken(woken, nullptr);
      } else {
        // A peek leaves the item for the next reader, who may be waiting.
        yield_if_woken(wake_first(&q->receivers), nullptr);
      }
      return pdPASS;
    }
    if (ticks == 0) return errQUEUE_EMPTY;
    // Priority inheritance: the holder is raised before the caller blocks, so that tasks of middle
    // priority cannot keep it from releasing the mutex. It is repeated on each pass because the
    // holder may have changed meanwhile.
    if (is_mutex(q) && q->holder && q->holder != boot_identity()) raise_priority(q->holder, current_task()->priority);
    TickType_t start = TickType_t(tick64());
    bool by_event = block_current(&q->receivers, ticks, kind, q);
    if (!by_event && (ticks != portMAX_DELAY || wait_aborted())) {
      // An item that arrived at the deadline is still taken.
      if (q->count > 0) continue;
      return errQUEUE_EMPTY;
    }
    ticks = ticks_left(start, ticks);
  }
}

}  // namespace

namespace sim::rtos::detail {
// Unlike queue_of, answers null instead of asserting when the object is null, lacks the magic or
// is not a mutex.
TaskHandle_t mutex_holder_of(const void* object) {
  auto* q = static_cast<const QueueCB*>(object);
  if (q == nullptr || q->magic != kQueueMagic || !is_mutex(q)) return nullptr;
  return reinterpret_cast<TaskHandle_t>(q->holder);
}
}  // namespace sim::rtos::detail

QueueHandle_t xQueueCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage, StaticQueue_t* buffer) {
  configASSERT(item_size > 0);
  return reinterpret_cast<QueueHandle_t>(create(buffer, length, item_size, storage, queueQUEUE_TYPE_BASE));
}

void vQueueDelete(QueueHandle_t h) {
  check_caller();
  QueueCB* q = queue_of(h);
  // Deleting an object that tasks still wait on leaves them waiting for
  // ever on freed memory: a programming error.
  configASSERT(q->senders.empty() && q->receivers.empty());
  // A mutex deleted while held leaves its holder's chain of held mutexes,
  // which would otherwise point into freed memory.
  if (is_mutex(q) && q->holder != nullptr &&
      (q->holder == boot_identity() || q->holder->magic == kTaskMagic))
    release_mutex(q);
  // Later use of the handle now fails the check in queue_of. The memory stays with the caller.
  q->magic = 0;
}

BaseType_t xQueueGenericSend(QueueHandle_t h, const void* item, TickType_t ticks, BaseType_t position) {
  check_caller();
  configASSERT(!sim::rtos::detail::in_isr());
  return send(queue_of(h), item, ticks, position);
}

// Never waits: a full queue is reported at once. Mutexes are refused because a handler is not a
// task that could hold one.
BaseType_t xQueueGenericSendFromISR(QueueHandle_t h, const void* item, BaseType_t* woken, BaseType_t position) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(!is_mutex(q));
  if (!has_room(q, position)) return errQUEUE_FULL;
  copy_in(q, item, position);
  yield_if_woken(wake_first(&q->receivers), woken);
  return pdPASS;
}

BaseType_t xQueueReceive(QueueHandle_t h, void* buffer, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  QueueCB* q = queue_of(h);
  configASSERT(buffer != nullptr || q->item_size == 0);
  return receive(q, buffer, ticks, true, WaitKind::kQueueReceive);
}

BaseType_t xQueuePeek(QueueHandle_t h, void* buffer, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  QueueCB* q = queue_of(h);
  // A mutex cannot be peeked: receive() would make the caller its holder.
  configASSERT(!is_mutex(q) && buffer != nullptr);
  return receive(q, buffer, ticks, false, WaitKind::kQueueReceive);
}

BaseType_t xQueueReceiveFromISR(QueueHandle_t h, void* buffer, BaseType_t* woken) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(!is_mutex(q));
  if (q->count == 0) return errQUEUE_EMPTY;
  copy_out(q, buffer, true);
  yield_if_woken(wake_first(&q->senders), woken);
  return pdPASS;
}

UBaseType_t uxQueueMessagesWaiting(QueueHandle_t h) { return queue_of(h)->count; }
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t h) { return queue_of(h)->count; }
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t h) {
  QueueCB* q = queue_of(h);
  return q->length - q->count;
}

// Empties the ring by its indices alone, leaving old bytes in storage. Mutexes are excluded
// because a zero count would mean held, with no holder to release it.
BaseType_t xQueueGenericReset(QueueHandle_t h, BaseType_t) {
  check_caller();
  assert_not_in_handler();
  QueueCB* q = queue_of(h);
  configASSERT(!is_mutex(q));
  q->count = 0;
  q->read_index = 0;
  // Senders blocked on a full queue now have room; one of them goes first.
  yield_if_woken(wake_first(&q->senders), nullptr);
  return pdPASS;
}

uint8_t ucQueueGetQueueType(QueueHandle_t h) { return queue_of(h)->type; }

// ---------------------------------------------------------------------------
// Semaphores and mutexes

SemaphoreHandle_t xSemaphoreCreateBinaryStatic(StaticSemaphore_t* buffer) {
  // Starts empty, so the first take has to wait for a give.
  return reinterpret_cast<QueueHandle_t>(create(buffer, 1, 0, nullptr, queueQUEUE_TYPE_BINARY_SEMAPHORE));
}

SemaphoreHandle_t xSemaphoreCreateCountingStatic(UBaseType_t max_count, UBaseType_t initial, StaticSemaphore_t* buffer) {
  configASSERT(max_count > 0 && initial <= max_count);
  QueueCB* q = create(buffer, max_count, 0, nullptr, queueQUEUE_TYPE_COUNTING_SEMAPHORE);
  q->count = initial;
  return reinterpret_cast<QueueHandle_t>(q);
}

static SemaphoreHandle_t create_mutex(StaticSemaphore_t* buffer, uint8_t type) {
  QueueCB* q = create(buffer, 1, 0, nullptr, type);
  // Unlike a binary semaphore, a mutex starts free, with no holder.
  q->count = 1;  // available
  return reinterpret_cast<QueueHandle_t>(q);
}

SemaphoreHandle_t xSemaphoreCreateMutexStatic(StaticSemaphore_t* buffer) {
  return create_mutex(buffer, queueQUEUE_TYPE_MUTEX);
}

SemaphoreHandle_t xSemaphoreCreateRecursiveMutexStatic(StaticSemaphore_t* buffer) {
  return create_mutex(buffer, queueQUEUE_TYPE_RECURSIVE_MUTEX);
}

BaseType_t xSemaphoreTake(SemaphoreHandle_t h, TickType_t ticks) {
  check_caller();
  configASSERT(!in_isr());
  QueueCB* q = queue_of(h);
  // Zero-sized items are never copied, so the null buffer is not touched.
  return receive(q, nullptr, ticks, true, is_mutex(q) ? WaitKind::kMutex : WaitKind::kSemaphore);
}

BaseType_t xSemaphoreGive(SemaphoreHandle_t h) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(!in_isr());
  // Only the holder may give a mutex back; a free mutex has a null holder and fails here too.
  if (is_mutex(q) && q->holder != caller()) return pdFAIL;
  if (!is_mutex(q) && q->count >= q->length) return pdFAIL;
  // Both failures were ruled out above, so zero ticks suffice and a give never blocks.
  return send(q, nullptr, 0, queueSEND_TO_BACK);
}

BaseType_t xSemaphoreTakeRecursive(SemaphoreHandle_t h, TickType_t ticks) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  // The holder only counts another level. Going on to xSemaphoreTake would make it wait for
  // itself, as the count is already 0.
  if (q->holder != nullptr && q->holder == caller()) {
    ++q->recursion;
    return pdPASS;
  }
  return xSemaphoreTake(h, ticks);
}

BaseType_t xSemaphoreGiveRecursive(SemaphoreHandle_t h) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(q->type == queueQUEUE_TYPE_RECURSIVE_MUTEX);
  if (q->holder != caller()) return pdFAIL;
  // After three takes, two gives lower the level from 3 to 1 and keep the mutex; the third reaches
  // 0 and goes on to release it.
  if (--q->recursion > 0) return pdPASS;
  q->recursion = 1;  // send() releases the last level
  return send(q, nullptr, 0, queueSEND_TO_BACK);
}

BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t h, BaseType_t* woken) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(!is_mutex(q));
  if (q->count == 0) return pdFAIL;
  --q->count;
  yield_if_woken(wake_first(&q->senders), woken);
  return pdPASS;
}

BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t h, BaseType_t* woken) {
  check_caller();
  QueueCB* q = queue_of(h);
  configASSERT(!is_mutex(q));
  // A semaphore at its maximum refuses the give: with a maximum of 1, a second give before any
  // take returns pdFAIL.
  if (q->count >= q->length) return pdFAIL;
  ++q->count;
  yield_if_woken(wake_first(&q->receivers), woken);
  return pdPASS;
}

// For a mutex this is 1 when free and 0 when held, whatever its recursion level.
UBaseType_t uxSemaphoreGetCount(SemaphoreHandle_t h) { return queue_of(h)->count; }

// Null means free or not a mutex. A mutex taken before the scheduler starts reports the boot
// identity, not a real task.
TaskHandle_t xSemaphoreGetMutexHolder(SemaphoreHandle_t h) {
  QueueCB* q = queue_of(h);
  return is_mutex(q) ? reinterpret_cast<TaskHandle_t>(q->holder) : nullptr;
}

TaskHandle_t xSemaphoreGetMutexHolderFromISR(SemaphoreHandle_t h) { return xSemaphoreGetMutexHolder(h); }
