// lwIP's operating-system port on the core runtime (see sys_arch.h).
#include "sys_arch.h"

#include <stdarg.h>
#include <string.h>

#include "lwip/opt.h"
#include "lwip/stats.h"
#include "lwip/sys.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_crypto.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_string.h"
#include "omek_sync.h"
#include "omek_thread.h"

namespace {

const char* const TAG = "lwIP";

// Null until sys_init creates it. It is recursive, so a thread already inside a protected section
// can enter another without blocking on itself.
OmekMutex* lwip_protect_mutex = nullptr;

// lwIP's heap: allocations carry their size in front so frees can be
// accounted; the total stays within MEM_SIZE.
struct HeapHeader {
  size_t size;
  size_t reserved;  // keeps the payload 8-byte aligned as the heap's blocks are
};
// Sum of the payload sizes of live blocks. Headers are left out, so the firmware heap gives up
// somewhat more than this figure.
size_t heap_used = 0;

// Room left for the rest of the firmware: lwIP never takes the firmware
// heap's last bytes (an empty firmware heap is a fatal stop, a refused lwIP
// allocation is a counted error).
constexpr size_t kFirmwareHeapReserve = 8192;

// Runs on the new thread and owns the wrapper: once the lwIP function returns, the wrapper is
// freed, and the handle sys_thread_new gave out points to nothing valid.
int32_t thread_body(void* context) {
  auto* wrapper = static_cast<ThreadWrapper*>(context);
  wrapper->function(wrapper->arg);
  omek_free(wrapper);
  return 0;
}

// Frees the thread object once it has stopped, since nothing here joins lwIP's threads.
void thread_state_callback(OmekThread* thread, OmekThreadState state, void*) {
  if (state == OmekThreadStateStopped) omek_thread_free(thread);
}

}  // namespace

extern "C" {

void lwip_port_diag(const char* format, ...) {
  va_list args;
  va_start(args, format);
  OmekString* text = omek_string_alloc();
  omek_string_vprintf(text, format, args);
  va_end(args);
  omek_string_trim(text, "\r\n");
  OMEK_LOG_D(TAG, "%s", omek_string_get_cstr(text));
  omek_string_free(text);
}

void lwip_port_assert(const char* message, const char* file, int line) {
  OMEK_LOG_E(TAG, "Assertion \"%s\" failed at %s:%d", message, file, line);
  omek_crash(message);
}

void* lwip_port_mem_malloc(size_t size) {
  // Testing size alone first keeps the sum from wrapping: a size near the top of size_t plus
  // heap_used could otherwise come out small and pass.
  if (size > MEM_SIZE || heap_used + size > MEM_SIZE) return nullptr;
  size_t total = sizeof(HeapHeader) + size;
  // Looks at the largest single block, not the total free. With an 8-byte header, a request for
  // 100 bytes needs a block of 100 + 8 + 8192 = 8300.
  if (memmgr_heap_get_max_free_block() < total + kFirmwareHeapReserve) return nullptr;
  auto* header = static_cast<HeapHeader*>(omek_malloc(total));
  header->size = size;
  heap_used += size;
  return header + 1;
}

void* lwip_port_mem_calloc(size_t count, size_t size) {
  // Dividing avoids overflow in count * size. If MEM_SIZE were 1000 and size 300, the limit would
  // be 3: three elements (900) pass, four (1200) are refused. A zero size skips the division.
  if (size != 0 && count > MEM_SIZE / size) return nullptr;
  return lwip_port_mem_malloc(count * size);  // the firmware heap zero-fills
}

void lwip_port_mem_free(void* pointer) {
  if (pointer == nullptr) return;
  auto* header = static_cast<HeapHeader*>(pointer) - 1;
  // A size above the running total means a damaged header or a foreign pointer; stopping here
  // keeps heap_used from wrapping below zero.
  omek_check(header->size <= heap_used);
  heap_used -= header->size;
  omek_free(header);
}

size_t lwip_port_heap_used(void) { return heap_used; }

uint32_t lwip_port_rand(void) {
  uint32_t value = 0;
  omek_hal_random_fill_buf(reinterpret_cast<uint8_t*>(&value), sizeof value);
  return value;
}

void sys_init(void) {
  // Must run once, before the first sys_arch_protect; a second call stops the firmware.
  omek_check(lwip_protect_mutex == nullptr);
  lwip_protect_mutex = omek_mutex_alloc(OmekMutexTypeRecursive);
}

u32_t sys_now(void) { return omek_get_tick(); }

sys_prot_t sys_arch_protect(void) {
  omek_check(omek_mutex_acquire(lwip_protect_mutex, OmekWaitForever) == OmekStatusOk);
  // The value carries nothing: the recursive mutex tracks nesting itself, so sys_arch_unprotect
  // ignores what it is handed.
  return 1;
}

void sys_arch_unprotect(sys_prot_t) { omek_check(omek_mutex_release(lwip_protect_mutex) == OmekStatusOk); }

err_t sys_mutex_new(sys_mutex_t* mutex) {
  omek_check(mutex != nullptr && mutex->mut == nullptr);
  mutex->mut = omek_mutex_alloc(OmekMutexTypeNormal);
  SYS_STATS_INC_USED(mutex);
  return ERR_OK;
}

void sys_mutex_lock(sys_mutex_t* mutex) {
  omek_check(omek_mutex_acquire(mutex->mut, OmekWaitForever) == OmekStatusOk);
}

void sys_mutex_unlock(sys_mutex_t* mutex) { omek_check(omek_mutex_release(mutex->mut) == OmekStatusOk); }

err_t sys_mbox_new(sys_mbox_t* mbox, int size) {
  omek_check(mbox != nullptr && size > 0);
  mbox->mbx = omek_message_queue_alloc(static_cast<uint32_t>(size), sizeof(void*));
  SYS_STATS_INC_USED(mbox);
  return ERR_OK;
}

void sys_mbox_post(sys_mbox_t* mbox, void* msg) {
  // The queue's element is the pointer itself, hence the address of msg. This waits for room when
  // the mailbox is full, where sys_mbox_trypost gives up at once.
  omek_check(omek_message_queue_put(mbox->mbx, &msg, OmekWaitForever) == OmekStatusOk);
}

err_t sys_mbox_trypost(sys_mbox_t* mbox, void* msg) {
  if (omek_message_queue_put(mbox->mbx, &msg, 0) != OmekStatusOk) {
    SYS_STATS_INC(mbox.err);
    return ERR_MEM;
  }
  return ERR_OK;
}

// lwIP is never entered from an interrupt here; the same as trypost.
err_t sys_mbox_trypost_fromisr(sys_mbox_t* mbox, void* msg) { return sys_mbox_trypost(mbox, msg); }

u32_t sys_arch_mbox_fetch(sys_mbox_t* mbox, void** msg, u32_t timeout_ms) {
  void* taken = nullptr;
  // Zero means "wait forever" to lwIP but "don't wait" to the queue, so it is translated. Other
  // timeouts pass unconverted, one tick per millisecond.
  OmekStatus status = omek_message_queue_get(mbox->mbx, &taken, timeout_ms == 0 ? OmekWaitForever : timeout_ms);
  if (status == OmekStatusErrorTimeout) {
    if (msg != nullptr) *msg = nullptr;
    return SYS_ARCH_TIMEOUT;
  }
  if (status != OmekStatusOk) omek_crash("sys_arch_mbox_fetch: unexpected error");
  if (msg != nullptr) *msg = taken;
  return 1;
}

u32_t sys_arch_mbox_tryfetch(sys_mbox_t* mbox, void** msg) {
  void* taken = nullptr;
  // Unlike the timed fetch, an empty mailbox leaves *msg untouched.
  if (omek_message_queue_get(mbox->mbx, &taken, 0) != OmekStatusOk) return SYS_MBOX_EMPTY;
  if (msg != nullptr) *msg = taken;
  return 0;
}

sys_thread_t sys_thread_new(const char* name, lwip_thread_fn thread, void* arg, int stacksize, int) {
  omek_check(thread != nullptr && stacksize > 0);
  auto* wrapper = static_cast<ThreadWrapper*>(omek_malloc(sizeof(ThreadWrapper)));
  wrapper->function = thread;
  wrapper->arg = arg;
  wrapper->thread = omek_thread_alloc_ex(name, static_cast<size_t>(stacksize), thread_body, wrapper);
  // Set before the start, so even a thread that ends immediately is freed.
  omek_thread_set_state_callback(wrapper->thread, thread_state_callback);
  omek_thread_start(wrapper->thread);
  sys_thread_t handle = {wrapper};
  return handle;
}

}  // extern "C"
