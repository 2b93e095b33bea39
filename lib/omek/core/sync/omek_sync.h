// Synchronisation objects of the core runtime: mutex, semaphore, event flag,
// message queue, stream buffer and software timer, thin layers over the RTOS
// primitives with OmekStatus results and tick time-outs. Threads may call
// every operation; interrupts only those marked "any context" (the object
// picks the RTOS's interrupt form itself). Each object is one heap block
// that owns its RTOS control block, its event-loop link (all but the timer)
// and, for queues and stream buffers, their storage; the creator frees it.
// Misuse is a fatal check; timeouts, empty and full are results.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_event_loop_link.h"
#include "omek_kernel.h"

#ifdef __cplusplus
extern "C" {
#endif

// The RTOS task handle of a thread (the same opaque pointer as the thread
// layer's id).
typedef void* OmekThreadId;

// ---------------------------------------------------------------------------
// Mutex. Owned by the thread that acquired it; priority inheritance applies.

typedef struct OmekMutex OmekMutex;

typedef enum {
  OmekMutexTypeNormal = 0,
  OmekMutexTypeRecursive = 1,
} OmekMutexType;

// A released mutex. Fatal check: not in an interrupt; another type is a
// fatal stop.
OmekMutex* omek_mutex_alloc(OmekMutexType type);
// Deletes and frees. Fatal checks: not in an interrupt, non-null, not
// subscribed.
void omek_mutex_free(OmekMutex* mutex);
// Takes the mutex (once more for a recursive one the caller holds) within
// `timeout`: Ok; ErrorTimeout (timeout > 0) or ErrorResource (timeout 0)
// when not taken; ErrorISR in an interrupt. Fatal check: non-null.
OmekStatus omek_mutex_acquire(OmekMutex* mutex, OmekWait timeout);
// Gives one level back: Ok; ErrorResource when the caller is not the holder;
// ErrorISR in an interrupt. Fatal check: non-null.
OmekStatus omek_mutex_release(OmekMutex* mutex);
// The holding thread, or null. Any context. Fatal check: non-null.
OmekThreadId omek_mutex_get_owner(OmekMutex* mutex);

// ---------------------------------------------------------------------------
// Semaphore: a count between 0 and max_count.

typedef struct OmekSemaphore OmekSemaphore;

// Fatal checks: not in an interrupt, max_count > 0, initial_count <=
// max_count.
OmekSemaphore* omek_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
// Fatal checks: non-null, not in an interrupt, not subscribed.
void omek_semaphore_free(OmekSemaphore* semaphore);
// Decrements the count within `timeout`: Ok; ErrorTimeout (timeout > 0) or
// ErrorResource (timeout 0). Any context; in an interrupt only timeout 0
// (else ErrorParameter). Fatal check: non-null.
OmekStatus omek_semaphore_acquire(OmekSemaphore* semaphore, OmekWait timeout);
// Increments the count: Ok; ErrorResource at max_count. Any context. Fatal
// check: non-null.
OmekStatus omek_semaphore_release(OmekSemaphore* semaphore);
// The current count. Any context. Fatal check: non-null.
uint32_t omek_semaphore_get_count(OmekSemaphore* semaphore);
// max_count minus the count. Any context. Fatal assertion: non-null.
uint32_t omek_semaphore_get_space(OmekSemaphore* semaphore);

// ---------------------------------------------------------------------------
// Event flag: 24 bits (0-23). A flag argument with a bit in 24-31 is a fatal
// check; results with bit 31 set are the OmekFlagError values.

typedef struct OmekEventFlag OmekEventFlag;

// All bits clear. Fatal check: not in an interrupt.
OmekEventFlag* omek_event_flag_alloc(void);
// Fatal checks: not in an interrupt, non-null, not subscribed.
void omek_event_flag_free(OmekEventFlag* flag);
// Sets `flags`. In a thread: the bits afterwards (waiters it released may
// have cleared some). Any context; in an interrupt the set is carried out by
// the RTOS timer task and the result is `flags`, or OmekFlagErrorResource
// when that task's queue is full. Fatal checks: non-null, valid bits.
uint32_t omek_event_flag_set(OmekEventFlag* flag, uint32_t flags);
// Clears `flags`; the bits before clearing, or OmekFlagErrorResource when an
// interrupt's deferred clear is refused. Any context. Fatal checks as set.
uint32_t omek_event_flag_clear(OmekEventFlag* flag, uint32_t flags);
// Waits within `timeout` for any (OmekFlagWaitAny) or all (OmekFlagWaitAll)
// of `flags`, clearing them unless OmekFlagNoClear: the bits at wake-up, or
// OmekFlagErrorTimeout (timeout > 0) / OmekFlagErrorResource (timeout 0).
// Fatal checks: not in an interrupt, non-null, valid non-zero bits.
uint32_t omek_event_flag_wait(OmekEventFlag* flag, uint32_t flags, uint32_t options, OmekWait timeout);

// ---------------------------------------------------------------------------
// Message queue: msg_count messages of msg_size bytes each, copied in and
// out. "In an interrupt" includes threads with interrupts masked.

typedef struct OmekMessageQueue OmekMessageQueue;

// Fatal checks: not in an interrupt or masked, both sizes > 0, the storage
// size does not overflow.
OmekMessageQueue* omek_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
// Fatal checks: not in an interrupt or masked, non-null, not subscribed.
void omek_message_queue_free(OmekMessageQueue* queue);
// Copies msg_size bytes from `msg` to the back within `timeout`: Ok;
// ErrorTimeout (timeout > 0) or ErrorResource (timeout 0) when full;
// ErrorParameter for a null `msg`, or in an interrupt for timeout > 0 (the
// queue is left untouched). Any context. Fatal check: non-null queue.
OmekStatus omek_message_queue_put(OmekMessageQueue* queue, const void* msg, OmekWait timeout);
// Copies the front message to `msg` (msg_size bytes) and removes it; results
// as put, with "empty" for "full". Any context. Fatal check: non-null queue.
OmekStatus omek_message_queue_get(OmekMessageQueue* queue, void* msg, OmekWait timeout);
// Messages waiting. Any context. Fatal check: non-null.
uint32_t omek_message_queue_get_count(OmekMessageQueue* queue);
// Free slots. Any context. Fatal check: non-null.
uint32_t omek_message_queue_get_space(OmekMessageQueue* queue);
// Drops every message: Ok; ErrorISR in an interrupt or masked. Fatal check:
// non-null.
OmekStatus omek_message_queue_reset(OmekMessageQueue* queue);

// ---------------------------------------------------------------------------
// Stream buffer: a byte stream of `size` bytes, one writer and one reader.

typedef struct OmekStreamBuffer OmekStreamBuffer;

// A blocked reader wakes once `trigger_level` bytes are present (0 acts as
// 1). Fatal checks: size > 0, trigger_level <= size, no size overflow.
OmekStreamBuffer* omek_stream_buffer_alloc(size_t size, size_t trigger_level);
// Fatal checks: non-null, not subscribed.
void omek_stream_buffer_free(OmekStreamBuffer* buffer);
// Copies up to `length` bytes of `data` in, waiting within `timeout` for
// room (never in an interrupt, where `timeout` is ignored); the bytes taken,
// possibly fewer than `length`. Any context. Fatal check: non-null buffer.
size_t omek_stream_buffer_send(OmekStreamBuffer* buffer, const void* data, size_t length, OmekWait timeout);
// Copies up to `length` bytes out to `data`, waiting within `timeout` for
// the first byte (not in an interrupt); the bytes read, possibly 0. Any
// context. Fatal check: non-null buffer.
size_t omek_stream_buffer_receive(OmekStreamBuffer* buffer, void* data, size_t length, OmekWait timeout);
// Bytes waiting to be read. Fatal check: non-null.
size_t omek_stream_buffer_bytes_available(OmekStreamBuffer* buffer);
// Bytes that can be sent now. Fatal check: non-null.
size_t omek_stream_buffer_spaces_available(OmekStreamBuffer* buffer);
// Drops the content: Ok; Error when a task is blocked on the buffer. Fatal
// check: non-null.
OmekStatus omek_stream_buffer_reset(OmekStreamBuffer* buffer);

// ---------------------------------------------------------------------------
// Software timer. Callbacks run in the RTOS timer task ("TimersSrv",
// priority 30, above every service): short, never blocking. Every operation
// is for threads with interrupts unmasked.

typedef struct OmekTimer OmekTimer;
typedef void (*OmekTimerCallback)(void* context);

typedef enum {
  OmekTimerTypeOnce = 0,
  OmekTimerTypePeriodic = 1,
} OmekTimerType;

// A stopped timer that will call callback(context). Fatal checks: not in an
// interrupt or masked, callback non-null, type Once or Periodic.
OmekTimer* omek_timer_alloc(OmekTimerCallback callback, OmekTimerType type, void* context);
// (Re)starts the timer to expire `ticks` from now: Ok; ErrorResource when the
// timer task refused the command. Fatal checks: not in an interrupt or
// masked, non-null, ticks neither 0 nor OmekWaitForever.
OmekStatus omek_timer_start(OmekTimer* timer, uint32_t ticks);
// Stops the timer: Ok. Fatal checks: as start, and the command accepted.
OmekStatus omek_timer_stop(OmekTimer* timer);
// Deletes the timer, waits for the timer task to have done it, and frees it;
// its callback is not running and never runs again. Fatal checks: as stop;
// not called from the timer task.
void omek_timer_free(OmekTimer* timer);
// Returns once the timer task has carried out every command queued before
// the call. Fatal checks: not in an interrupt or masked, not from the timer
// task (it would wait for itself).
void omek_timer_flush(void);

// ---------------------------------------------------------------------------
// Event-loop contracts of the subscribable objects. Level tests: In = count,
// messages or bytes available > 0; Out = space > 0.

extern const OmekEventLoopContract omek_message_queue_event_loop_contract;
extern const OmekEventLoopContract omek_stream_buffer_event_loop_contract;
extern const OmekEventLoopContract omek_semaphore_event_loop_contract;

#ifdef __cplusplus
}
#endif
