// Observable state: a value of item_size bytes stored right after the
// object, a doubly linked list of subscriptions (oldest first) and a normal
// mutex that is the state's lock. Callbacks run with the lock held; the list
// changes only under the lock and callbacks cannot take it, so notifying
// walks the list without copying.
#include <stdint.h>
#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_record.h"
#include "omek_sync.h"
#include "omek_thread.h"

struct OmekStateSub {
  OmekState* state;
  OmekStateCallback callback;
  void* context;
  OmekStateSub* prev;
  OmekStateSub* next;
};

// alignas(8): the value follows the object and must be as aligned as the
// heap's blocks, for any type a caller keeps in it.
struct alignas(8) OmekState {
  OmekMutex* mutex;
  OmekStateSub* head;  // oldest
  OmekStateSub* tail;  // newest
  size_t item_size;
  // Set while subscribers are being called: a release from inside one of
  // them would hand the lock back in the middle of the walk.
  bool notifying;
};

namespace {

uint8_t* item_of(OmekState* state) { return reinterpret_cast<uint8_t*>(state + 1); }

// Whether the calling thread holds the lock. Before the scheduler starts
// there is a single caller, and a held mutex is held by it.
bool held_by_caller(OmekState* state) {
  OmekThreadId owner = omek_mutex_get_owner(state->mutex);
  OmekThreadId self = omek_thread_get_current_id();
  return owner != nullptr && (self == nullptr || owner == self);
}

void lock(OmekState* state) {
  // Taking the normal mutex again would only end in the time-out below:
  // stop at once, where the misuse is.
  omek_check(!held_by_caller(state));
  omek_check(omek_mutex_acquire(state->mutex, OMEK_STATE_LOCK_TIMEOUT_TICKS) == OmekStatusOk);
}

void unlock(OmekState* state) { omek_check(omek_mutex_release(state->mutex) == OmekStatusOk); }

// With the lock held.
void notify(OmekState* state) {
  state->notifying = true;
  for (OmekStateSub* sub = state->head; sub; sub = sub->next) sub->callback(item_of(state), sub->context);
  state->notifying = false;
}

}  // namespace

OmekState* omek_state_alloc(size_t item_size) {
  omek_check(item_size > 0);
  omek_check(item_size <= SIZE_MAX - sizeof(OmekState));
  auto* state = static_cast<OmekState*>(omek_malloc(sizeof(OmekState) + item_size));
  state->mutex = omek_mutex_alloc(OmekMutexTypeNormal);
  state->item_size = item_size;
  return state;
}

void omek_state_free(OmekState* state) {
  omek_check(state);
  lock(state);
  // A subscriber left would hold a handle into freed memory.
  omek_check(state->head == nullptr);
  unlock(state);
  omek_mutex_free(state->mutex);
  omek_free(state);
}

void* omek_state_acquire(OmekState* state) {
  omek_check(state);
  lock(state);
  return item_of(state);
}

void omek_state_release(OmekState* state) {
  omek_check(state);
  omek_check(held_by_caller(state));
  omek_check(!state->notifying);
  notify(state);
  unlock(state);
}

void omek_state_get(OmekState* state, void* item_out) {
  omek_check(state);
  omek_check(item_out);
  lock(state);
  memcpy(item_out, item_of(state), state->item_size);
  unlock(state);
}

OmekStateSub* omek_state_subscribe(OmekState* state, OmekStateCallback callback, void* context) {
  omek_check(state);
  omek_check(callback);
  auto* sub = static_cast<OmekStateSub*>(omek_malloc(sizeof(OmekStateSub)));
  sub->state = state;
  sub->callback = callback;
  sub->context = context;
  lock(state);
  sub->prev = state->tail;
  if (state->tail) state->tail->next = sub;
  else state->head = sub;
  state->tail = sub;
  // Only the new subscriber learns the current value.
  state->notifying = true;
  callback(item_of(state), context);
  state->notifying = false;
  unlock(state);
  return sub;
}

void omek_state_unsubscribe(OmekStateSub* sub) {
  omek_check(sub);
  OmekState* state = sub->state;
  omek_check(state);
  lock(state);
  OmekStateSub* member = state->head;
  while (member && member != sub) member = member->next;
  omek_check(member);
  if (sub->prev) sub->prev->next = sub->next;
  else state->head = sub->next;
  if (sub->next) sub->next->prev = sub->prev;
  else state->tail = sub->prev;
  unlock(state);
  omek_free(sub);
}
