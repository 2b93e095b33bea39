// Thread life cycle, flags and standard input/output.
#include "omek_thread.h"

#include <string.h>

#include "cpu.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_memory.h"
#include "omek_log.h"
#include "omek_string.h"
#include "omek_sync.h"

namespace {

constexpr BaseType_t kThreadSlot = 2;        // thread-local slot holding the OmekThread*
// Index 0 is the one FreeRTOS uses for its unindexed notification calls and stream buffers, so a
// separate index keeps those from disturbing the flags.
constexpr UBaseType_t kFlagsIndex = 1;       // notification index of the thread flags
// In bytes: 0x3FFFC is 262140, which omek_thread_start divides by 4 into 65535 words.
constexpr size_t kMaxStackSize = 0x3FFFC;
constexpr uint32_t kReaperQueueLength = 8;

OmekMessageQueue* reaper_queue = nullptr;

bool in_interrupt() { return __get_IPSR() != 0; }

char* copy_text(const char* text) { return text ? omek_strdup(text) : nullptr; }

// The old text is freed before the new one is copied, so text must not point into *field. A null
// text leaves the field null.
void replace_text(char** field, const char* text) {
  if (*field) omek_free(*field);
  *field = copy_text(text);
}

void check_configurable(const OmekThread* thread) {
  omek_check(thread != nullptr);
  omek_check(thread->state == OmekThreadStateStopped);
}

// The callback runs in whichever task makes the change: the caller of omek_thread_start for
// Starting, the thread itself for Running and Stopping, the omek_thread_scrub loop for Stopped.
// Nothing here touches the thread after the callback.
void set_state(OmekThread* thread, OmekThreadState state) {
  omek_assert(thread != nullptr);
  thread->state = state;
  if (thread->state_callback) thread->state_callback(thread, state, thread->state_context);
}

OmekThread* thread_of_task(TaskHandle_t task) {
  // FreeRTOS reads a null handle as the calling task, so without this test a null task would yield
  // the caller's own thread.
  if (task == nullptr) return nullptr;
  return static_cast<OmekThread*>(pvTaskGetThreadLocalStoragePointer(task, kThreadSlot));
}

// In tree mode tracing is inherited: a thread is traced only if the thread that allocates it is.
// With no creating thread, as in an interrupt, the answer is false.
bool initial_heap_trace(void) {
  switch (omek_hal_memory_get_heap_track_mode()) {
    case OmekHalMemoryHeapTrackModeAll: return true;
    case OmekHalMemoryHeapTrackModeTree: {
      OmekThread* creator = omek_thread_get_current();
      return creator != nullptr && creator->heap_trace_enabled;
    }
    default: return false;
  }
}

// Fills in only part of the object. The setters go on to read state, name and stack_buffer, so
// both allocators have to deliver memory in which these read as Stopped and null.
void common_init(OmekThread* thread) {
  thread->output.buffer = omek_string_alloc();
  thread->input.unread_buffer = omek_string_alloc();
  if (!omek_kernel_is_running()) {
    thread->appid = copy_text("driver");
  } else {
    OmekThread* creator = omek_thread_get_current();
    thread->appid = copy_text(creator && creator->appid ? creator->appid : "unknown");
  }
  thread->priority = OmekThreadPriorityNormal;
  thread->heap_trace_enabled = initial_heap_trace();
}

void write_out(OmekThread* thread, const char* data, size_t size) {
  // Flushing an empty buffer therefore never reaches the write callback with a zero size.
  if (size == 0) return;
  if (thread->output.write_callback) thread->output.write_callback(data, size, thread->output.context);
  else omek_log_tx(data, size);
}

void flush(OmekThread* thread) {
  OmekString* buffer = thread->output.buffer;
  write_out(thread, omek_string_get_cstr(buffer), omek_string_size(buffer));
  omek_string_reset(buffer);
}

OmekThread* current_checked() {
  OmekThread* thread = omek_thread_get_current();
  omek_check(thread != nullptr);
  return thread;
}

// Task entry for every thread. It publishes the thread in the local slot, runs the callback, then
// hands the pointer to omek_thread_scrub through reaper_queue, because deleting the task and
// marking it Stopped must happen from outside its own stack.
void omek_thread_body(void* argument) {
  OmekThread* thread = static_cast<OmekThread*>(argument);
  omek_check(thread != nullptr);
  omek_check(pvTaskGetThreadLocalStoragePointer(nullptr, kThreadSlot) == nullptr);
  vTaskSetThreadLocalStoragePointer(nullptr, kThreadSlot, thread);
  omek_check(thread->state == OmekThreadStateStarting);
  set_state(thread, OmekThreadStateRunning);
  thread->ret = thread->callback(thread->context);
  if (thread->is_service) omek_crash("Service threads MUST NOT return");
  omek_check(thread->state == OmekThreadStateRunning);
  // Text without a closing newline is still buffered here. It has to go out before the thread is
  // queued, since from then on the thread can be deleted and freed at any moment.
  flush(thread);
  set_state(thread, OmekThreadStateStopping);
  omek_check(omek_message_queue_put(reaper_queue, &thread, OmekWaitForever) == OmekStatusOk);
  // Parks the task until the reaper deletes it. Execution gets past this line only if something
  // resumes the task, and omek_thread_catch then crashes.
  vTaskSuspend(nullptr);
  omek_thread_catch();
}

}  // namespace

// Must run before a thread finishes or omek_thread_scrub starts, as both use the queue. It holds 8
// pointers; a ninth finishing thread waits for the reaper to take one.
void omek_thread_init(void) { reaper_queue = omek_message_queue_alloc(kReaperQueueLength, sizeof(OmekThread*)); }

OmekThread* omek_thread_alloc(void) {
  auto* thread = static_cast<OmekThread*>(omek_malloc(sizeof(OmekThread)));
  common_init(thread);
  return thread;
}

OmekThread* omek_thread_alloc_ex(const char* name, size_t stack_size, OmekThreadCallback callback, void* context) {
  OmekThread* thread = omek_thread_alloc();
  omek_thread_set_name(thread, name);
  omek_thread_set_stack_size(thread, stack_size);
  omek_thread_set_callback(thread, callback);
  omek_thread_set_context(thread, context);
  return thread;
}

OmekThread* omek_thread_alloc_service(const char* name, size_t stack_size, OmekThreadCallback callback,
                                      void* context) {
  auto* thread = static_cast<OmekThread*>(memmgr_alloc_from_pool(sizeof(OmekThread)));
  common_init(thread);
  // The stack is set directly because omek_thread_set_stack_size refuses services: it would
  // replace pool memory with a heap block. omek_thread_free refuses them too, so this memory stays
  // allocated.
  thread->stack_buffer = static_cast<StackType_t*>(memmgr_alloc_from_pool(stack_size));
  thread->stack_size = stack_size;
  thread->is_service = true;
  omek_thread_set_name(thread, name);
  omek_thread_set_callback(thread, callback);
  omek_thread_set_context(thread, context);
  return thread;
}

void omek_thread_free(OmekThread* thread) {
  omek_check(thread != nullptr);
  omek_check(!thread->is_service);
  omek_check(thread->state == OmekThreadStateStopped);
  if (thread->name) omek_free(thread->name);
  if (thread->appid) omek_free(thread->appid);
  if (thread->stack_buffer) omek_free(thread->stack_buffer);
  omek_string_free(thread->output.buffer);
  omek_string_free(thread->input.unread_buffer);
  omek_free(thread);
}

void omek_thread_set_name(OmekThread* thread, const char* name) {
  check_configurable(thread);
  replace_text(&thread->name, name);
}

void omek_thread_set_appid(OmekThread* thread, const char* appid) {
  check_configurable(thread);
  replace_text(&thread->appid, appid);
}

void omek_thread_set_stack_size(OmekThread* thread, size_t size) {
  check_configurable(thread);
  omek_check(size > 0);
  omek_check(size <= kMaxStackSize);
  // The size is in bytes but the task is created with a count of 4-byte words, so a remainder
  // would be lost in the division.
  omek_check(size % 4 == 0);
  omek_check(!thread->is_service);
  if (thread->stack_buffer) omek_free(thread->stack_buffer);
  thread->stack_buffer = static_cast<StackType_t*>(omek_malloc(size));
  thread->stack_size = size;
}

void omek_thread_set_callback(OmekThread* thread, OmekThreadCallback callback) {
  check_configurable(thread);
  thread->callback = callback;
}

void omek_thread_set_context(OmekThread* thread, void* context) {
  check_configurable(thread);
  thread->context = context;
}

void omek_thread_set_state_callback(OmekThread* thread, OmekThreadStateCallback callback) {
  check_configurable(thread);
  thread->state_callback = callback;
}

void omek_thread_set_priority(OmekThread* thread, OmekThreadPriority priority) {
  check_configurable(thread);
  // The cast turns a negative priority into a huge number, so one comparison enforces the range 0
  // to 31.
  omek_check(unsigned(priority) <= 31);
  thread->priority = uint8_t(priority);
}

void omek_thread_set_signal_callback(OmekThread* thread, OmekThreadSignalCallback callback, void* context) {
  omek_check(thread != nullptr);
  // Unlike the other setters, this one also accepts a running thread, provided it changes its own
  // callback.
  omek_check(thread->state == OmekThreadStateStopped || thread == omek_thread_get_current());
  thread->signal_callback = callback;
  thread->signal_context = context;
}

OmekThreadSignalCallback omek_thread_get_signal_callback(OmekThread* thread) {
  omek_check(thread != nullptr);
  return thread->signal_callback;
}

OmekThreadState omek_thread_get_state(OmekThread* thread) {
  omek_check(thread != nullptr);
  return thread->state;
}

OmekThreadId omek_thread_get_id(OmekThread* thread) {
  omek_check(thread != nullptr);
  // The object's address doubles as the FreeRTOS task handle, as omek_thread_start checks, so
  // functions taking an id can cast it straight to TaskHandle_t.
  return thread;
}

OmekThread* omek_thread_get_current(void) {
  if (in_interrupt()) return nullptr;
  return thread_of_task(xTaskGetCurrentTaskHandle());
}

OmekThreadId omek_thread_get_current_id(void) { return xTaskGetCurrentTaskHandle(); }

// The result is the thread's own string, not a copy: it lasts until the appid is replaced or the
// thread is freed.
const char* omek_thread_get_appid(OmekThreadId id) {
  if (in_interrupt() || id == nullptr) return "system";
  OmekThread* thread = thread_of_task(static_cast<TaskHandle_t>(id));
  if (thread == nullptr || thread->appid == nullptr) return "system";
  return thread->appid;
}

uint32_t omek_thread_get_stack_space(OmekThreadId id) {
  if (in_interrupt() || id == nullptr) return 0;
  // The high water mark is the least free stack seen so far, in words. A mark of 50 gives 200
  // bytes.
  return uint32_t(uxTaskGetStackHighWaterMark(static_cast<TaskHandle_t>(id)) * 4);
}

void omek_thread_suspend(OmekThreadId id) {
  omek_check(id != nullptr);
  vTaskSuspend(static_cast<TaskHandle_t>(id));
}

void omek_thread_start(OmekThread* thread) {
  omek_check(thread != nullptr);
  omek_check(thread->callback != nullptr);
  omek_check(thread->state == OmekThreadStateStopped);
  omek_check(thread->stack_size != 0);
  // Set before the task exists, because a new task of higher priority can run before
  // xTaskCreateStatic returns, and omek_thread_body checks for Starting.
  set_state(thread, OmekThreadStateStarting);
  TaskHandle_t handle = xTaskCreateStatic(omek_thread_body, thread->name ? thread->name : "", thread->stack_size / 4,
                                          thread, thread->priority, thread->stack_buffer, &thread->container);
  omek_check(static_cast<void*>(handle) == static_cast<void*>(thread));
}

// Polls every 2 ticks until the reaper sets Stopped, so omek_thread_scrub must be running in
// another task. A thread that was never started is already Stopped and returns at once. Joining
// oneself would wait forever, hence the check.
bool omek_thread_join(OmekThread* thread) {
  omek_check(thread != nullptr);
  omek_check(!thread->is_service);
  omek_check(thread != omek_thread_get_current());
  while (thread->state != OmekThreadStateStopped) omek_delay_tick(2);
  return true;
}

void omek_thread_scrub(void) {
  for (;;) {
    OmekThread* thread = nullptr;
    omek_check(omek_message_queue_get(reaper_queue, &thread, OmekWaitForever) == OmekStatusOk);
    TaskHandle_t task = reinterpret_cast<TaskHandle_t>(&thread->container);
    // The slot lives in the task's control block: read it before the delete
    // hands the block back.
    omek_check(pvTaskGetThreadLocalStoragePointer(task, kThreadSlot) == thread);
    vTaskSetThreadLocalStoragePointer(task, kThreadSlot, nullptr);
    vTaskDelete(task);
    // Stopped is what lets omek_thread_join return and omek_thread_free release the stack and
    // control block, so it comes only after the kernel has let go of the task.
    set_state(thread, OmekThreadStateStopped);  // the callback may free the thread
  }
}

void omek_thread_catch(void) { omek_crash("You are doing it wrong"); }

// ---------------------------------------------------------------------------
// Flags

uint32_t omek_thread_flags_set(OmekThreadId id, uint32_t flags) {
  if (id == nullptr || (flags & OmekFlagError) != 0) return OmekFlagErrorParameter;
  TaskHandle_t task = static_cast<TaskHandle_t>(id);
  uint32_t previous = 0;
  if (in_interrupt()) {
    BaseType_t woken = pdFALSE;
    xTaskGenericNotifyFromISR(task, kFlagsIndex, flags, eSetBits, &previous, &woken);
    // Requests a task switch on leaving the interrupt if the notified task should run before the
    // interrupted one.
    portYIELD_FROM_ISR(woken);
  } else {
    xTaskGenericNotify(task, kFlagsIndex, flags, eSetBits, &previous);
  }
  // Built from the value before the call, so it may include bits the waiter has already cleared.
  // With 0x1 pending, setting 0x4 returns 0x5.
  return previous | flags;
}

uint32_t omek_thread_flags_wait(uint32_t flags, uint32_t options, OmekWait timeout) {
  if (in_interrupt()) return OmekFlagErrorISR;
  if ((flags & OmekFlagError) != 0) return OmekFlagErrorParameter;
  uint32_t clear = (options & OmekFlagNoClear) ? 0 : flags;
  uint32_t start = omek_get_tick();
  uint32_t result = 0;
  OmekWait remaining = timeout;
  for (;;) {
    uint32_t value = 0;
    if (xTaskNotifyWaitIndexed(kFlagsIndex, 0, clear, &value, remaining) != pdTRUE)
      return timeout != 0 ? OmekFlagErrorTimeout : OmekFlagErrorResource;
    // Each wake clears the requested bits in the notification, so a wait for all must collect them
    // here. Waiting for 0x3, a first wake with 0x1 gives 0x1 and loops; a second with 0x2 gives
    // 0x3 and ends. Masking with flags drops unrequested bits left from earlier wakes.
    result = (result & flags) | value;
    bool done = (options & OmekFlagWaitAll) ? (result & flags) == flags : (result & flags) != 0;
    if (done) return result;
    if (timeout == 0) return OmekFlagErrorResource;
    if (timeout != OmekWaitForever) {
      uint32_t elapsed = omek_get_tick() - start;
      // Wakes that don't satisfy the wait use up the same budget: with a timeout of 100 and 30
      // ticks gone, 70 remain. At 120 the result is 0, where a plain subtraction would wrap to a
      // huge wait.
      remaining = elapsed >= timeout ? 0 : timeout - elapsed;
    }
  }
}

// ---------------------------------------------------------------------------
// Standard output and input

void omek_thread_set_stdout_callback(void (*callback)(const char*, size_t, void*), void* context) {
  OmekThread* thread = current_checked();
  // Text buffered so far belongs to the old callback, so it is sent before the switch.
  flush(thread);
  thread->output.write_callback = callback;
  thread->output.context = context;
}

void omek_thread_set_stdin_callback(size_t (*callback)(char*, size_t, OmekWait, void*), void* context) {
  OmekThread* thread = current_checked();
  thread->input.read_callback = callback;
  thread->input.context = context;
}

size_t omek_thread_stdout_write(const char* data, size_t size) {
  OmekThread* thread = current_checked();
  if (size == 0 || data == nullptr) {
    flush(thread);
    return 0;
  }
  // A block ending in a newline skips the buffer, but pending text goes first to keep the order:
  // with "ab" buffered, writing "c\n" sends "ab", then "c\n".
  if (data[size - 1] == '\n') {
    flush(thread);
    write_out(thread, data, size);
    return size;
  }
  for (size_t i = 0; i < size; ++i) {
    omek_string_push_back(thread->output.buffer, data[i]);
    // Writing "a\nbc" sends "a\n" together with anything buffered before it, and keeps "bc" for a
    // later newline or flush.
    if (data[i] == '\n') flush(thread);
  }
  return size;
}

int32_t omek_thread_stdout_flush(void) {
  flush(current_checked());
  return 0;
}

// Serves unread characters first and asks the callback only for the shortfall. With "abc" unread,
// a size of 2 leaves "c" and makes no callback; a size of 5 takes all three and requests 2 more.
// No terminator is added, so callers must use the returned count.
size_t omek_thread_stdin_read(char* buffer, size_t size, OmekWait timeout) {
  OmekThread* thread = current_checked();
  OmekString* unread = thread->input.unread_buffer;
  size_t taken = omek_string_size(unread) < size ? omek_string_size(unread) : size;
  memcpy(buffer, omek_string_get_cstr(unread), taken);
  omek_string_right(unread, taken);
  if (taken < size && thread->input.read_callback)
    taken += thread->input.read_callback(buffer + taken, size - taken, timeout, thread->input.context);
  return taken;
}
