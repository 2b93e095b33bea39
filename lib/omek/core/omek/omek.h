// Bring-up of the core runtime. main calls omek_init before the scheduler
// exists and omek_run to start it; the Init thread ends in omek_background.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Thread layer, log, record registry. Fatal check: not in an interrupt, not masked, the
// scheduler not yet started.
void omek_init(void);
// Starts the scheduler (same checks); returns only if the scheduler stops.
void omek_run(void);
// Hands the calling thread over to the thread reaper; never returns.
void omek_background(void);

#ifdef __cplusplus
}
#endif
