/*
 * Carries bytes both ways between two sides through a pair of stream buffers, each the sending
 * buffer of one side and the receiving buffer of the other. Both sides point at one shared record
 * whose two semaphores start with a single token; the first free takes both, which is how the
 * survivor's blocking loops and event loop learn of the break. Blocking transfers wait in bounded
 * slices and check for this after a slice that moved nothing. An attached side must be detached
 * before it is freed, and the second free releases everything shared.
 */
#include "pipe.h"

#include <atomic>
#include <new>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_sync.h"
#include "omek_thread.h"

namespace {

constexpr uint32_t kStateCheckPeriodTicks = 100;

struct PipeShared {
  OmekSemaphore* instance_count;       // taken when either side is freed; Alice watches it
  OmekSemaphore* bobs_instance_count;  // the same moment, for Bob's own loop
  OmekMutex* state_transition;         // makes the two frees mutually exclusive
  std::atomic<bool> force_broken;
  // Starts at 2 and changes only under state_transition; the free that brings it to 0 releases the
  // shared objects.
  int sides_alive;
};

}  // namespace

struct PipeSide {
  PipeRole role;
  PipeShared* shared;
  OmekStreamBuffer* sending;
  OmekStreamBuffer* receiving;
  // Set by attach and cleared by detach; the callback setters need it, and pipe_free refuses a
  // side that still has it.
  OmekEventLoop* event_loop;
  void* callback_context;
  PipeSideDataArrivedCallback on_data_arrived;
  PipeSideSpaceFreedCallback on_space_freed;
  PipeSideBrokenCallback on_pipe_broken;
  uint32_t state_check_period;
};

namespace {

PipeSide* side_alloc(PipeRole role, PipeShared* shared, OmekStreamBuffer* sending, OmekStreamBuffer* receiving) {
  auto* side = static_cast<PipeSide*>(omek_malloc(sizeof(PipeSide)));
  side->role = role;
  side->shared = shared;
  side->sending = sending;
  side->receiving = receiving;
  side->state_check_period = omek_ms_to_ticks(kStateCheckPeriodTicks);
  return side;
}

OmekSemaphore* own_instance(PipeSide* side) {
  return side->role == PipeRoleAlice ? side->shared->instance_count : side->shared->bobs_instance_count;
}

// The loop hands back the side given at subscription; the user's own context is read from the side
// at each call, so changing it needs no new subscription.
void data_arrived(void*, void* context) {
  auto* side = static_cast<PipeSide*>(context);
  if (side->on_data_arrived) side->on_data_arrived(side, side->callback_context);
}
void space_freed(void*, void* context) {
  auto* side = static_cast<PipeSide*>(context);
  if (side->on_space_freed) side->on_space_freed(side, side->callback_context);
}
void broken(void*, void* context) {
  auto* side = static_cast<PipeSide*>(context);
  if (side->on_pipe_broken) side->on_pipe_broken(side, side->callback_context);
}

// The setters add the In or Out bit themselves, so `event` may carry only modifiers such as Edge.
void check_setter(PipeSide* side, OmekEventLoopEvent event) {
  omek_check(side != nullptr);
  omek_check(side->event_loop != nullptr);
  omek_check((event & OmekEventLoopEventMask) == 0);
}

void unsubscribe_if(PipeSide* side, void* object) {
  if (omek_event_loop_is_subscribed(side->event_loop, object)) omek_event_loop_unsubscribe(side->event_loop, object);
}

size_t stdout_write_bytes(const char* data, size_t size, void* context) {
  return pipe_send(static_cast<PipeSide*>(context), data, size);
}

}  // namespace

PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level) {
  PipeSideReceiveSettings settings{capacity, trigger_level};
  return pipe_alloc_ex(settings, settings);
}

PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob) {
  // Settings belong to the reader, so they are crossed: with alice.capacity 64 and bob.capacity
  // 16, Alice's sends fill a 16-byte buffer and Bob's a 64-byte one.
  OmekStreamBuffer* alice_to_bob = omek_stream_buffer_alloc(bob.capacity, bob.trigger_level);
  OmekStreamBuffer* bob_to_alice = omek_stream_buffer_alloc(alice.capacity, alice.trigger_level);
  auto* shared = static_cast<PipeShared*>(omek_malloc(sizeof(PipeShared)));
  shared->instance_count = omek_semaphore_alloc(1, 1);
  shared->bobs_instance_count = omek_semaphore_alloc(1, 1);
  shared->state_transition = omek_mutex_alloc(OmekMutexTypeNormal);
  // The record comes from omek_malloc as raw memory, so the atomic is constructed in place;
  // pipe_free destroys it by hand before omek_free.
  new (&shared->force_broken) std::atomic<bool>(false);
  shared->sides_alive = 2;
  PipeSideBundle bundle;
  bundle.alices_side = side_alloc(PipeRoleAlice, shared, alice_to_bob, bob_to_alice);
  bundle.bobs_side = side_alloc(PipeRoleBob, shared, bob_to_alice, alice_to_bob);
  return bundle;
}

PipeRole pipe_role(PipeSide* side) {
  omek_check(side != nullptr);
  return side->role;
}

PipeState pipe_state(PipeSide* side) {
  omek_check(side != nullptr);
  if (side->shared->force_broken.load(std::memory_order_seq_cst)) return PipeStateBroken;
  // The count is 1 until the first pipe_free takes the token, and nothing gives it back.
  return omek_semaphore_get_count(side->shared->instance_count) == 1 ? PipeStateOpen : PipeStateBroken;
}

void pipe_free(PipeSide* side) {
  omek_check(side != nullptr);
  omek_check(side->event_loop == nullptr);
  PipeShared* shared = side->shared;
  // Taking the tokens, counting down and deciding who is last form one step under the mutex; with
  // interleaved frees both sides, or neither, could find sides_alive at 0.
  omek_check(omek_mutex_acquire(shared->state_transition, OmekWaitForever) == OmekStatusOk);
  (void)omek_semaphore_acquire(shared->instance_count, 0);
  (void)omek_semaphore_acquire(shared->bobs_instance_count, 0);
  shared->sides_alive--;
  // Kept in a local because once the mutex is released the other side's free may go on to delete
  // `shared`; a side that is not last must not read it again.
  bool last = shared->sides_alive == 0;
  omek_check(omek_mutex_release(shared->state_transition) == OmekStatusOk);
  if (last) {
    omek_stream_buffer_free(side->sending);
    omek_stream_buffer_free(side->receiving);
    omek_semaphore_free(shared->instance_count);
    omek_semaphore_free(shared->bobs_instance_count);
    omek_mutex_free(shared->state_transition);
    shared->force_broken.~atomic();
    omek_free(shared);
  }
  omek_free(side);
}

void pipe_install_as_stdio(PipeSide* side) {
  omek_check(side != nullptr);
  omek_thread_set_stdout_callback([](const char* data, size_t size, void* context) {
    stdout_write_bytes(data, size, context);
  }, side);
  omek_thread_set_stdin_callback([](char* buffer, size_t size, OmekWait, void* context) -> size_t {
    // The thread layer's time-out is ignored: a read waits for its bytes or
    // for the pipe to break.
    return pipe_receive(static_cast<PipeSide*>(context), buffer, size);
  }, side);
}

size_t pipe_receive(PipeSide* side, void* data, size_t length) {
  omek_check(side != nullptr);
  auto* out = static_cast<uint8_t*>(data);
  size_t done = 0;
  // Asking for 16 when 3 bytes come first gives done = 3 and a further wait for 13; a length of 0
  // returns at once without looking at the state.
  while (done < length) {
    size_t got = omek_stream_buffer_receive(side->receiving, out + done, length - done, side->state_check_period);
    if (got > 0) {
      done += got;
      continue;
    }
    // Read the state only after a wait that yielded nothing, so bytes sent
    // just before the other side went away are still delivered.
    if (pipe_state(side) == PipeStateBroken) break;
  }
  return done;
}

size_t pipe_send(PipeSide* side, const void* data, size_t length) {
  omek_check(side != nullptr);
  auto* in = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < length) {
    size_t put = omek_stream_buffer_send(side->sending, in + done, length - done, side->state_check_period);
    if (put > 0) {
      done += put;
      continue;
    }
    // Looked at only when nothing fitted, so a send on a broken pipe still succeeds while the
    // buffer has room and comes back short once it is full.
    if (pipe_state(side) == PipeStateBroken) break;
  }
  return done;
}

size_t pipe_bytes_available(PipeSide* side) {
  omek_check(side != nullptr);
  return omek_stream_buffer_bytes_available(side->receiving);
}

size_t pipe_spaces_available(PipeSide* side) {
  omek_check(side != nullptr);
  return omek_stream_buffer_spaces_available(side->sending);
}

void pipe_set_state_check_period(PipeSide* side, uint32_t ticks) {
  // Zero is refused because blocking transfers would then poll without sleeping. A larger value
  // means a blocked call notices the break later.
  omek_check(side != nullptr && ticks > 0);
  side->state_check_period = ticks;
}

void pipe_attach_to_event_loop(PipeSide* side, OmekEventLoop* loop) {
  omek_check(side != nullptr && loop != nullptr);
  omek_check(side->event_loop == nullptr);
  side->event_loop = loop;
}

void pipe_detach_from_event_loop(PipeSide* side) {
  omek_check(side != nullptr);
  omek_check(side->event_loop != nullptr);
  // Subscriptions go first, while event_loop still names the loop they are on; clearing it last is
  // what lets pipe_free accept the side.
  unsubscribe_if(side, side->receiving);
  unsubscribe_if(side, side->sending);
  unsubscribe_if(side, own_instance(side));
  side->on_data_arrived = nullptr;
  side->on_space_freed = nullptr;
  side->on_pipe_broken = nullptr;
  side->event_loop = nullptr;
}

void pipe_set_callback_context(PipeSide* side, void* context) {
  omek_check(side != nullptr);
  side->callback_context = context;
}

void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, OmekEventLoopEvent event) {
  check_setter(side, event);
  unsubscribe_if(side, side->receiving);
  side->on_data_arrived = callback;
  if (callback)
    omek_event_loop_subscribe_stream_buffer(side->event_loop, side->receiving,
                                            OmekEventLoopEvent(event | OmekEventLoopEventIn), data_arrived, side);
}

void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, OmekEventLoopEvent event) {
  check_setter(side, event);
  unsubscribe_if(side, side->sending);
  side->on_space_freed = callback;
  if (callback)
    omek_event_loop_subscribe_stream_buffer(side->event_loop, side->sending,
                                            OmekEventLoopEvent(event | OmekEventLoopEventOut), space_freed, side);
}

// The semaphore is full while the pipe is open, so Out becomes ready when pipe_free takes the
// token. It then stays ready, so without Edge the callback repeats until it is cleared or the loop
// stops.
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, OmekEventLoopEvent event) {
  check_setter(side, event);
  OmekSemaphore* instance = own_instance(side);
  unsubscribe_if(side, instance);
  side->on_pipe_broken = callback;
  if (callback)
    omek_event_loop_subscribe_semaphore(side->event_loop, instance, OmekEventLoopEvent(event | OmekEventLoopEventOut),
                                        broken, side);
}
