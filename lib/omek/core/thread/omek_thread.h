// Threads of the core runtime: an RTOS task wrapped with its name,
// application id, stack, callbacks and standard input/output, and a life
// cycle in which a finished thread is deleted by the thread reaper (the Init
// thread), never by itself. Configure a thread only while it is Stopped.
// Any thread may create, start and join threads; thread flags may also be
// set from interrupts.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "omek_kernel.h"
#include "rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OmekString OmekString;

typedef enum {
  OmekThreadStateStopped = 0,
  OmekThreadStateStopping = 1,
  OmekThreadStateStarting = 2,
  OmekThreadStateRunning = 3,
} OmekThreadState;

typedef enum {
  OmekThreadPriorityIdle = 0,
  OmekThreadPriorityInit = 4,
  OmekThreadPriorityLowest = 14,
  OmekThreadPriorityLow = 15,
  OmekThreadPriorityNormal = 16,
  OmekThreadPriorityHigh = 17,
  OmekThreadPriorityHighest = 18,
  OmekThreadPriorityIsr = 31,
} OmekThreadPriority;

// The RTOS task handle; for threads of this layer, the OmekThread itself.
typedef void* OmekThreadId;

typedef struct OmekThread OmekThread;
typedef int32_t (*OmekThreadCallback)(void* context);
typedef void (*OmekThreadStateCallback)(OmekThread* thread, OmekThreadState state, void* context);
typedef bool (*OmekThreadSignalCallback)(uint32_t signal, void* arg, void* context);

typedef struct {
  void (*write_callback)(const char* data, size_t size, void* context);
  OmekString* buffer;
  void* context;
} OmekThreadStdout;

typedef struct {
  size_t (*read_callback)(char* buffer, size_t size, OmekWait timeout, void* context);
  OmekString* unread_buffer;
  void* context;
} OmekThreadStdin;

struct OmekThread {
  StaticTask_t container;  // the task, created in place: its handle is this thread
  StackType_t* stack_buffer;
  volatile OmekThreadState state;
  int32_t ret;
  OmekThreadCallback callback;
  void* context;
  OmekThreadStateCallback state_callback;
  void* state_context;
  OmekThreadSignalCallback signal_callback;
  void* signal_context;
  char* name;
  char* appid;
  uint8_t priority;
  size_t stack_size;
  size_t heap_size;
  OmekThreadStdout output;
  OmekThreadStdin input;
  bool is_service;
  bool heap_trace_enabled;
};

// Creates the reaper queue. Once, before the scheduler starts.
void omek_thread_init(void);

OmekThread* omek_thread_alloc(void);
OmekThread* omek_thread_alloc_ex(const char* name, size_t stack_size, OmekThreadCallback callback, void* context);
// A service thread: object and stack never freed, never joined, never returns.
OmekThread* omek_thread_alloc_service(const char* name, size_t stack_size, OmekThreadCallback callback,
                                      void* context);
// Fatal check: not a service, Stopped.
void omek_thread_free(OmekThread* thread);

void omek_thread_set_name(OmekThread* thread, const char* name);
void omek_thread_set_appid(OmekThread* thread, const char* appid);
// Fatal checks: 0 < size <= 262140, a multiple of 4, not a service.
void omek_thread_set_stack_size(OmekThread* thread, size_t size);
void omek_thread_set_callback(OmekThread* thread, OmekThreadCallback callback);
void omek_thread_set_context(OmekThread* thread, void* context);
void omek_thread_set_state_callback(OmekThread* thread, OmekThreadStateCallback callback);
void omek_thread_set_priority(OmekThread* thread, OmekThreadPriority priority);
// Allowed while Stopped or from the thread itself.
void omek_thread_set_signal_callback(OmekThread* thread, OmekThreadSignalCallback callback, void* context);
OmekThreadSignalCallback omek_thread_get_signal_callback(OmekThread* thread);

OmekThreadState omek_thread_get_state(OmekThread* thread);
OmekThreadId omek_thread_get_id(OmekThread* thread);
// The calling thread's object, or NULL for a task not made by this layer.
OmekThread* omek_thread_get_current(void);
OmekThreadId omek_thread_get_current_id(void);
// "system" in an interrupt, for NULL or for a task without a thread object.
const char* omek_thread_get_appid(OmekThreadId id);
// Lowest-ever free stack in bytes; 0 in an interrupt or for NULL.
uint32_t omek_thread_get_stack_space(OmekThreadId id);
void omek_thread_suspend(OmekThreadId id);

void omek_thread_start(OmekThread* thread);
// Waits (2 ticks at a time) until the thread is Stopped. Returns true.
bool omek_thread_join(OmekThread* thread);
// The thread reaper: never returns.
void omek_thread_scrub(void);
void omek_thread_catch(void);

// Thread flags (bits 0-30): set from threads or interrupts; wait in threads.
uint32_t omek_thread_flags_set(OmekThreadId id, uint32_t flags);
uint32_t omek_thread_flags_wait(uint32_t flags, uint32_t options, OmekWait timeout);

// Standard output and input of the calling thread (fatal check: a thread of
// this layer).
void omek_thread_set_stdout_callback(void (*callback)(const char* data, size_t size, void* context), void* context);
void omek_thread_set_stdin_callback(size_t (*callback)(char* buffer, size_t size, OmekWait timeout, void* context),
                                    void* context);
size_t omek_thread_stdout_write(const char* data, size_t size);
int32_t omek_thread_stdout_flush(void);
size_t omek_thread_stdin_read(char* buffer, size_t size, OmekWait timeout);

#ifdef __cplusplus
}
#endif
