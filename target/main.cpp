// Reset to running system: core runtime, early hardware, the Init thread,
// the scheduler.
#include "omek.h"
#include "omek_check.h"
#include "omek_hal.h"
#include "omek_log.h"
#include "omek_thread.h"
#include "target.h"
#include "velkor_applications.h"

static int32_t init_task(void*) {
  omek_hal_init();
  velkor_init();
  omek_background();
  return 0;
}

int velkor_main(void) {
  omek_init();
  omek_log_set_level(OmekLogLevelDebug);
  omek_hal_init_early();
  OmekThread* init = omek_thread_alloc_ex("Init", 1024, init_task, nullptr);
  omek_thread_start(init);
  omek_run();
  omek_crash("Kernel is Dead");
}

// This target never reboots on a fatal stop: it halts for the debugger.
extern "C" bool omek_crash_handler(bool) { return false; }
