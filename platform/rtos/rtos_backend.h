// Which token backend this build of the kernel stand-in was made with
// (VELKOR_RTOS_BACKEND): for benchmarks and diagnostics. Any thread.
#pragma once

namespace sim::rtos {

// "thread" (a host thread per context) or "fiber" (every context on one
// host thread, user-space stack switches).
const char* token_backend();

}  // namespace sim::rtos
