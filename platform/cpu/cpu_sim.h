// The simulated core seen from the simulator: how peripheral models reach
// the CPU. Peripheral host threads (sockets, timers of the board) never call
// firmware or kernel functions; they only mark an interrupt pending, and the
// handler runs on the handler-mode thread while the CPU is held.
//
// Safe to call from any host thread.
#pragma once

#include <cstdint>
#include <functional>

#include "cpu.h"

namespace sim::cpu {

// Marks the interrupt pending and wakes the CPU if it sleeps.
void raise_irq(IRQn_Type irq);

// While an outside source is busy producing input (a peripheral thread
// copying from a socket, say), virtual time must not jump past it. Hold an
// ExternalActivity for that span.
class ExternalActivity {
 public:
  ExternalActivity();
  ~ExternalActivity();
  ExternalActivity(const ExternalActivity&) = delete;
  ExternalActivity& operator=(const ExternalActivity&) = delete;
};

// Schedules `fn` to run at simulated time `at_us` (microseconds since
// start), with the CPU held, as a piece of hardware acting at that instant
// (typically it moves data and raises an interrupt). Events at the same
// instant run in the order they were scheduled. Returns an id for cancel.
uint64_t schedule_event(uint64_t at_us, std::function<void()> fn);
void cancel_event(uint64_t id);

}  // namespace sim::cpu
