// Shared by the event-loop tests: the three subscribable object kinds behind
// one interface, helper threads, and a stepper that drives a scenario from
// the loop's own periodic timer, one step per period.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core_fixture.h"
#include "cpu.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_kernel.h"
#include "omek_sync.h"
#include "omek_thread.h"

namespace velkor::testing::event_loop {

using Trace = std::vector<std::string>;

// What the callbacks of the running test saw, and the loop they belong to.
inline Trace trace;
inline OmekEventLoop* loop;
inline uint32_t base_tick;  // time 0 of the test's notes

inline void note(std::string what) { trace.push_back(std::move(what)); }
// `what` at `tick`, counted from base_tick.
inline std::string at(const char* what, uint32_t tick) {
  return std::string(what) + "@" + std::to_string(tick - base_tick);
}
inline std::string hex(uint32_t value) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
  return text;
}

inline constexpr OmekEventLoopEvent operator|(OmekEventLoopEvent a, OmekEventLoopEvent b) {
  return static_cast<OmekEventLoopEvent>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
inline constexpr OmekEventLoopEvent kIn = OmekEventLoopEventIn;
inline constexpr OmekEventLoopEvent kOut = OmekEventLoopEventOut;
inline constexpr OmekEventLoopEvent kEdge = OmekEventLoopEventFlagEdge;
inline constexpr OmekEventLoopEvent kOnce = OmekEventLoopEventFlagOnce;
static_assert((kIn | kEdge) == 5, "an edge In subscription is event 5");

// Takes interrupt 11 at once with `handler`.
inline void raise_interrupt(void (*handler)()) {
  constexpr IRQn_Type kIrq = static_cast<IRQn_Type>(11);
  NVIC_SetVector(kIrq, handler);
  NVIC_EnableIRQ(kIrq);
  NVIC_SetPendingIRQ(kIrq);
}

// A one-shot timer of the test's loop that stops it after `ticks`.
inline OmekEventLoopTimer* stop_after(uint32_t ticks) {
  OmekEventLoopTimer* timer = omek_event_loop_timer_alloc(
      loop, [](void*) { omek_event_loop_stop(loop); }, OmekEventLoopTimerTypeOnce, nullptr);
  omek_event_loop_timer_start(timer, ticks);
  return timer;
}

inline void unsubscribe_if_subscribed(void* object) {
  if (omek_event_loop_is_subscribed(loop, object)) omek_event_loop_unsubscribe(loop, object);
}

// A subscribable object with room for four units (messages, counts, bytes).
struct ObjectKind {
  const char* name;
  void* (*alloc)();
  void (*subscribe)(OmekEventLoop* loop, void* object, OmekEventLoopEvent event, OmekEventLoopEventCallback callback,
                    void* context);
  bool (*put)(void* object);   // one unit in; false when full
  bool (*take)(void* object);  // one unit out; false when empty
  void (*free)(void* object);
};

inline const ObjectKind kObjectKinds[] = {
    {"message queue",
     []() -> void* { return omek_message_queue_alloc(4, sizeof(uint32_t)); },
     [](OmekEventLoop* loop, void* object, OmekEventLoopEvent event, OmekEventLoopEventCallback callback,
        void* context) {
       omek_event_loop_subscribe_message_queue(loop, static_cast<OmekMessageQueue*>(object), event, callback, context);
     },
     [](void* object) {
       uint32_t value = 0x51;
       return omek_message_queue_put(static_cast<OmekMessageQueue*>(object), &value, 0) == OmekStatusOk;
     },
     [](void* object) {
       uint32_t value = 0;
       return omek_message_queue_get(static_cast<OmekMessageQueue*>(object), &value, 0) == OmekStatusOk;
     },
     [](void* object) { omek_message_queue_free(static_cast<OmekMessageQueue*>(object)); }},
    {"semaphore",
     []() -> void* { return omek_semaphore_alloc(4, 0); },
     [](OmekEventLoop* loop, void* object, OmekEventLoopEvent event, OmekEventLoopEventCallback callback,
        void* context) {
       omek_event_loop_subscribe_semaphore(loop, static_cast<OmekSemaphore*>(object), event, callback, context);
     },
     [](void* object) { return omek_semaphore_release(static_cast<OmekSemaphore*>(object)) == OmekStatusOk; },
     [](void* object) { return omek_semaphore_acquire(static_cast<OmekSemaphore*>(object), 0) == OmekStatusOk; },
     [](void* object) { omek_semaphore_free(static_cast<OmekSemaphore*>(object)); }},
    {"stream buffer",
     []() -> void* { return omek_stream_buffer_alloc(4, 1); },
     [](OmekEventLoop* loop, void* object, OmekEventLoopEvent event, OmekEventLoopEventCallback callback,
        void* context) {
       omek_event_loop_subscribe_stream_buffer(loop, static_cast<OmekStreamBuffer*>(object), event, callback, context);
     },
     [](void* object) {
       const char byte = 'b';
       return omek_stream_buffer_send(static_cast<OmekStreamBuffer*>(object), &byte, 1, 0) == 1;
     },
     [](void* object) {
       char byte = 0;
       return omek_stream_buffer_receive(static_cast<OmekStreamBuffer*>(object), &byte, 1, 0) == 1;
     },
     [](void* object) { omek_stream_buffer_free(static_cast<OmekStreamBuffer*>(object)); }},
};

// A thread of the runtime running `body`; join it with join_thread.
inline OmekThread* start_thread(const char* name, std::function<void()> body) {
  auto* heap_body = new std::function<void()>(std::move(body));
  OmekThread* thread = omek_thread_alloc_ex(name, 2048, [](void* context) -> int32_t {
    auto* fn = static_cast<std::function<void()>*>(context);
    (*fn)();
    delete fn;
    return 0;
  }, heap_body);
  omek_thread_start(thread);
  return thread;
}

inline void join_thread(OmekThread* thread) {
  omek_thread_join(thread);
  omek_thread_free(thread);
}

// Runs `body` in a thread named "Other" and waits for it.
inline void in_other_thread(std::function<void()> body) { join_thread(start_thread("Other", std::move(body))); }

// Runs one step per `period` ticks from a periodic timer of `loop`, then
// stops the loop at the period after the last step.
class Stepper {
 public:
  Stepper(OmekEventLoop* loop, std::vector<std::function<void()>> steps, uint32_t period = 10)
      : loop_(loop), steps_(std::move(steps)) {
    timer_ = omek_event_loop_timer_alloc(loop, &Stepper::fire, OmekEventLoopTimerTypePeriodic, this);
    omek_event_loop_timer_start(timer_, period);
  }
  ~Stepper() { omek_event_loop_timer_free(timer_); }
  Stepper(const Stepper&) = delete;
  Stepper& operator=(const Stepper&) = delete;

  // Steps run so far: what a callback sees is the number of the step
  // whose effect woke it.
  size_t steps_done() const { return done_; }

 private:
  static void fire(void* self) {
    auto* stepper = static_cast<Stepper*>(self);
    if (stepper->done_ == stepper->steps_.size()) {
      omek_event_loop_stop(stepper->loop_);
      return;
    }
    stepper->steps_[stepper->done_++]();
  }

  OmekEventLoop* loop_;
  std::vector<std::function<void()>> steps_;
  OmekEventLoopTimer* timer_ = nullptr;
  size_t done_ = 0;
};

}  // namespace velkor::testing::event_loop
