// Helpers shared by the tests of records, hubs and states: threads running a
// std::function, and a deadline for death tests that expect a fatal stop at
// once rather than after a time-out.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

#include "omek_kernel.h"
#include "omek_thread.h"

namespace record_test {

// Starts a thread of the runtime named `name` that runs `*body`; `body` must
// outlive the thread. It runs once the caller blocks.
inline OmekThread* start(const char* name, std::function<void()>* body) {
  OmekThread* thread = omek_thread_alloc_ex(name, 2048, [](void* context) -> int32_t {
    (*static_cast<std::function<void()>*>(context))();
    return 0;
  }, body);
  omek_thread_start(thread);
  return thread;
}

inline void join(OmekThread* thread) {
  omek_thread_join(thread);
  omek_thread_free(thread);
}

// Status of a process ended by exit_after().
constexpr int kDeadlineStatus = 7;

// Ends the process with kDeadlineStatus once `ticks` have passed: a death
// test expecting status 1 from an immediate fatal stop then fails, instead
// of passing on a fatal stop that came from a time-out later on.
inline void exit_after(uint32_t ticks) {
  OmekThread* thread = omek_thread_alloc_ex("Deadline", 1024, [](void* context) -> int32_t {
    omek_delay_tick(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
    fflush(stderr);
    _exit(kDeadlineStatus);
  }, reinterpret_cast<void*>(static_cast<uintptr_t>(ticks)));
  omek_thread_set_priority(thread, OmekThreadPriorityHighest);
  omek_thread_start(thread);
}

}  // namespace record_test
