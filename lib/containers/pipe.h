// Pipe: a bidirectional in-memory byte channel with two ends (sides), Alice
// and Bob. Each side belongs to one thread: it sends what the other side
// receives and receives what the other side sends, may serve as its thread's
// standard input and output, and may be attached to its thread's event loop
// for data-arrived, space-freed and broken callbacks. Either side may be
// freed first; the survivor then reads the pipe as broken, and the last side
// freed releases the shared objects. Threads only.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_event_loop.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { PipeRoleAlice = 0, PipeRoleBob = 1 } PipeRole;
typedef enum { PipeStateOpen = 0, PipeStateBroken = 1 } PipeState;

typedef struct PipeSide PipeSide;

typedef struct {
  size_t capacity;       // bytes the receiving buffer holds
  size_t trigger_level;  // bytes present before a blocked reader wakes
} PipeSideReceiveSettings;

typedef struct {
  PipeSide* alices_side;
  PipeSide* bobs_side;
} PipeSideBundle;

typedef void (*PipeSideDataArrivedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideSpaceFreedCallback)(PipeSide* side, void* context);
typedef void (*PipeSideBrokenCallback)(PipeSide* side, void* context);

// pipe_alloc_ex with the same settings in both directions.
PipeSideBundle pipe_alloc(size_t capacity, size_t trigger_level);
// A new open pipe; each side's settings size the buffer that side reads.
PipeSideBundle pipe_alloc_ex(PipeSideReceiveSettings alice, PipeSideReceiveSettings bob);
PipeRole pipe_role(PipeSide* side);
// Broken once either side was freed.
PipeState pipe_state(PipeSide* side);
// Frees this side (the last one frees the pipe). Fatal checks: non-null,
// detached.
void pipe_free(PipeSide* side);
// The calling thread's standard output and input become this side; reads
// block until the requested count came or the pipe broke.
void pipe_install_as_stdio(PipeSide* side);
// Blocking; fewer bytes than asked only when the pipe broke.
size_t pipe_receive(PipeSide* side, void* data, size_t length);
size_t pipe_send(PipeSide* side, const void* data, size_t length);
size_t pipe_bytes_available(PipeSide* side);
size_t pipe_spaces_available(PipeSide* side);
// Longest single wait of a blocking send/receive before the state is read
// again (100 ticks when the side is made).
void pipe_set_state_check_period(PipeSide* side, uint32_t ticks);

// Event-loop attachment, by the owner thread of `loop`. Fatal checks:
// attach an attached side, detach or set a callback on a detached side,
// In/Out bits in `event`. A setter removes the earlier subscription of its
// object first; a null callback only unsubscribes.
void pipe_attach_to_event_loop(PipeSide* side, OmekEventLoop* loop);
void pipe_detach_from_event_loop(PipeSide* side);
void pipe_set_callback_context(PipeSide* side, void* context);
void pipe_set_data_arrived_callback(PipeSide* side, PipeSideDataArrivedCallback callback, OmekEventLoopEvent event);
void pipe_set_space_freed_callback(PipeSide* side, PipeSideSpaceFreedCallback callback, OmekEventLoopEvent event);
void pipe_set_broken_callback(PipeSide* side, PipeSideBrokenCallback callback, OmekEventLoopEvent event);

#ifdef __cplusplus
}
#endif
