/*
 * Sends values to the client by one of two routes, chosen for each call from the CCCD value
 * through a table of function pointers. An indication is sent on the calling thread, which then
 * blocks on a semaphore until the SDK's confirmation releases it. A notification is copied to the
 * heap and queued; the event loop's callback sends it and, when buffers are full, waits for the
 * more-data event. Subscribe the loop before expecting queued values to leave, and enable
 * notifications after each reset, since a reset refuses them again.
 */
#include "ble_transport.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <new>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_sync.h"
#include "rsi_ble.h"

#define TAG "BleTransmitter"
#define TAG_INDICATE "BleTransmitterIndicate"

// The value bytes start at item + 1, directly after the header: 2 + 4 + 6 + 4 = 16 bytes, with no
// padding because the struct is packed.
static_assert(sizeof(BleDataHeader) == 16, "a queued notification's header is 16 bytes");

// ------------------------------------------------------------------ canary
struct BleDebugCanary {
  bool state;
  BleCanaryType type;
  uint32_t hit_count;
  OmekMutex* lock;
};

BleDebugCanary* ble_debug_canary_alloc(BleCanaryType type) {
  auto* c = static_cast<BleDebugCanary*>(omek_calloc(1, sizeof(BleDebugCanary)));
  c->type = type;
  c->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  return c;
}

void ble_debug_canary_free(BleDebugCanary* c) {
  if (c == nullptr) return;
  omek_mutex_free(c->lock);
  omek_free(c);
}

void ble_debug_canary_test_log(BleDebugCanary* c, const char* tag, const char* format, ...) {
  omek_check(omek_mutex_acquire(c->lock, OmekWaitForever) == OmekStatusOk);
  // A hit-once canary fires while state is false and sets it, so its count stops at 1; a
  // hit-always canary ignores state. Test and update share one lock, so two threads cannot both be
  // the first hit.
  bool fire = c->type == BleCanaryTypeHitAlways || !c->state;
  if (fire) {
    c->state = true;
    c->hit_count++;
  }
  omek_mutex_release(c->lock);
  if (!fire) return;
  // Formatted after the lock is released, so a slow log call does not hold up other users of the
  // canary. Text beyond 95 characters is cut off.
  char text[96];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  OMEK_LOG_W(tag, "%s", text);
}

uint32_t ble_debug_canary_hit_count(BleDebugCanary* c) {
  omek_check(omek_mutex_acquire(c->lock, OmekWaitForever) == OmekStatusOk);
  uint32_t n = c->hit_count;
  omek_mutex_release(c->lock);
  return n;
}

// ------------------------------------------------------------- indication
namespace {

struct IndicateContext {
  // Guards the pending handle together with the semaphore's count, so a
  // confirmation that comes after its indication gave up can never be taken
  // for the confirmation of the next one.
  OmekMutex* lock;
  uint16_t tx_pending_handle;  // 0: none
  OmekSemaphore* indication_sem;
  BleDebugCanary* indicate_error_canary;
};

void* indicate_alloc() {
  auto* c = static_cast<IndicateContext*>(omek_calloc(1, sizeof(IndicateContext)));
  c->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  c->indication_sem = omek_semaphore_alloc(1, 0);
  // Allocated once per transmitter, so the retry warning appears once over its whole life, not
  // once per indication.
  c->indicate_error_canary = ble_debug_canary_alloc(BleCanaryTypeHitOnce);
  return c;
}

void indicate_free(void* context) {
  auto* c = static_cast<IndicateContext*>(context);
  ble_debug_canary_free(c->indicate_error_canary);
  omek_semaphore_free(c->indication_sem);
  omek_mutex_free(c->lock);
  omek_free(c);
}

void lock(OmekMutex* m) { omek_check(omek_mutex_acquire(m, OmekWaitForever) == OmekStatusOk); }

// Clears the pending handle and drops a confirmation that was released but
// not taken. Caller holds the lock.
void indicate_forget_pending(IndicateContext* c) {
  c->tx_pending_handle = 0;
  (void)omek_semaphore_acquire(c->indication_sem, 0);
}

// Returns true only after taking the semaphore that indicate_done releases. Calls must not
// overlap: a second one would clear the pending handle and drop the confirmation the first is
// waiting for. The lock is not held while sending or waiting, because indicate_done needs it to
// deliver the confirmation.
bool indicate_chunk(void* context, const uint8_t* dev_addr, uint16_t handle, uint32_t data_size, const uint8_t* data) {
  auto* c = static_cast<IndicateContext*>(context);
  lock(c->lock);
  indicate_forget_pending(c);
  // Set before the send, since the confirmation may arrive before this thread starts to wait; the
  // semaphore then keeps it. Set afterwards, such an early confirmation would find 0 and be lost.
  c->tx_pending_handle = handle;
  omek_mutex_release(c->lock);
  int32_t status = 0;
  // Only the pending status is retried; success or another error ends the loop. Four pending
  // answers cost 4 x 100 ms, as the delay also follows the last attempt, and leave status nonzero,
  // so the wait for a confirmation is skipped.
  for (uint32_t attempt = 0; attempt < BLE_INDICATE_ATTEMPTS; attempt++) {
    status = rsi_ble_indicate_value(dev_addr, handle, uint16_t(data_size), data);
    if (status != RSI_BLE_ERROR_INDICATION_PENDING) break;
    omek_delay_ms(BLE_INDICATE_RETRY_DELAY_MS);
    ble_debug_canary_test_log(c->indicate_error_canary, TAG_INDICATE, "Indicate retry: %04X", unsigned(handle));
  }
  bool confirmed = false;
  if (status != 0) {
    // The cast prints a negative status as its 32-bit pattern: -39 appears as FFFFFFD9.
    OMEK_LOG_W(TAG, "Indication failed: %08lX", (unsigned long)uint32_t(status));
  } else if (omek_semaphore_acquire(c->indication_sem, omek_ms_to_ticks(BLE_INDICATE_CONFIRM_TIMEOUT_MS)) !=
             OmekStatusOk) {
    OMEK_LOG_W(TAG, "Indicate timeout expired");
  } else {
    confirmed = true;
  }
  // A confirmation can still slip in between the timeout and this lock. It is dropped here and the
  // call reports false all the same.
  if (!confirmed) {
    lock(c->lock);
    indicate_forget_pending(c);
    omek_mutex_release(c->lock);
  }
  return confirmed;
}

void indicate_done(void* context) {
  auto* c = static_cast<IndicateContext*>(context);
  lock(c->lock);
  // With nothing pending the semaphore stays untouched, so a confirmation that comes after its
  // sender gave up leaves no count behind for the next wait.
  if (c->tx_pending_handle != 0) {
    c->tx_pending_handle = 0;
    omek_semaphore_release(c->indication_sem);
  }
  omek_mutex_release(c->lock);
}

// ----------------------------------------------------------- notifications
struct SetContext {
  OmekMessageQueue* tx_queue;  // BleDataHeader* items
  OmekSemaphore* more_data_sem;
  // Set by the worker when its wait for room times out, cleared by the more-data event or a reset;
  // atomic because those run on different threads.
  std::atomic<bool> send_buffer_error;
  std::atomic<bool> enabled;
};

void* set_alloc() {
  // Constructed in place because the atomics need a real constructor call; set_free therefore runs
  // the destructor by hand before freeing the memory. Both flags start false, so notifications are
  // refused at first.
  auto* c = new (omek_calloc(1, sizeof(SetContext))) SetContext{};
  c->tx_queue = omek_message_queue_alloc(BLE_NOTIFY_QUEUE_LENGTH, sizeof(BleDataHeader*));
  c->more_data_sem = omek_semaphore_alloc(1, 0);
  return c;
}

void free_item(BleDataHeader* item) { omek_free(item); }

void set_reset(void* context) {
  auto* c = static_cast<SetContext*>(context);
  // Refusing comes before draining, so that senders arriving from now on do not refill the queue.
  c->enabled = false;
  BleDataHeader* item = nullptr;
  while (omek_message_queue_get(c->tx_queue, &item, 0) == OmekStatusOk) free_item(item);
  c->send_buffer_error = false;
}

void set_free(void* context) {
  auto* c = static_cast<SetContext*>(context);
  // Frees the items still queued, which deleting the queue of pointers would leak. The event loop
  // must be unsubscribed by now, as its callback uses this context and queue.
  set_reset(c);
  omek_semaphore_free(c->more_data_sem);
  omek_message_queue_free(c->tx_queue);
  c->~SetContext();
  omek_free(c);
}

bool set_chunk(void* context, const uint8_t* dev_addr, uint16_t handle, uint32_t data_size, const uint8_t* data) {
  auto* c = static_cast<SetContext*>(context);
  if (!c->enabled) {
    OMEK_LOG_W(TAG, "Notification drop");
    return false;
  }
  // Header and value share one allocation, so a 20-byte value takes 36 bytes. The copy lets the
  // caller reuse its buffer as soon as this returns.
  auto* item = static_cast<BleDataHeader*>(omek_malloc(sizeof(BleDataHeader) + data_size));
  memset(item, 0, sizeof *item);
  item->handle = handle;
  item->data_size = data_size;
  memcpy(item->remote_dev_address, dev_addr, 6);
  if (data_size) memcpy(item + 1, data, data_size);
  // The queue holds the pointer, not the item. Once it is queued, the worker callback or a reset
  // frees it; if the queue stays full for 300 ms, it is freed here.
  if (omek_message_queue_put(c->tx_queue, &item, omek_ms_to_ticks(BLE_NOTIFY_ENQUEUE_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "[%04X] - failed to put in queue", unsigned(handle));
    free_item(item);
    return false;
  }
  return true;
}

void send_item(SetContext* c, const BleDataHeader* item) {
  for (;;) {
    int32_t status = rsi_ble_notify_value(item->remote_dev_address, item->handle, uint16_t(item->data_size),
                                          reinterpret_cast<const uint8_t*>(item + 1));
    if (status == 0) return;
    if (status != RSI_BLE_ERROR_BUFFER_FULL) {
      OMEK_LOG_W(TAG, "Notify error: %08lX", (unsigned long)uint32_t(status));
      return;
    }
    // A count left over from an earlier more-data event ends this wait at once; the loop then
    // tries the same item again and, if buffers are still full, waits anew. The wait blocks the
    // event loop's thread, so meanwhile new values pile up in the queue.
    if (omek_semaphore_acquire(c->more_data_sem, omek_ms_to_ticks(BLE_NOTIFY_MORE_DATA_TIMEOUT_MS)) != OmekStatusOk) {
      OMEK_LOG_W(TAG, "Notify timeout");
      c->send_buffer_error = true;
      return;
    }
  }
}

// Worker thread: every queued item is sent, or discarded while the NWP has
// not asked for more data after running out of buffers.
void set_queue_callback(void*, void* context) {
  auto* c = static_cast<SetContext*>(context);
  BleDataHeader* item = nullptr;
  while (omek_message_queue_get(c->tx_queue, &item, 0) == OmekStatusOk) {
    // With room for ten values and 14 queued, the 11th waits 500 ms and is given up, and the 12th
    // to 14th are freed unsent unless the flag is cleared first. Emptying the queue this way
    // avoids another 500 ms wait for each item.
    if (!c->send_buffer_error) send_item(c, item);
    free_item(item);
  }
}

void set_more_data(void* context) {
  auto* c = static_cast<SetContext*>(context);
  omek_semaphore_release(c->more_data_sem);
  // exchange returns the old flag, so the message appears only when sending had really been
  // suspended, not on each event.
  if (c->send_buffer_error.exchange(false)) OMEK_LOG_W(TAG, "Restore more data");
}

void set_subscribe(void* context, OmekEventLoop* loop, void*) {
  auto* c = static_cast<SetContext*>(context);
  omek_event_loop_subscribe_message_queue(loop, c->tx_queue, OmekEventLoopEventIn, set_queue_callback, c);
}

void set_unsubscribe(void* context, OmekEventLoop* loop) {
  auto* c = static_cast<SetContext*>(context);
  omek_event_loop_unsubscribe(loop, c->tx_queue);
}

struct BleTransmitterContract {
  void* (*alloc)();
  void (*free)(void* context);
  bool (*send)(void* context, const uint8_t* dev_addr, uint16_t handle, uint32_t data_size, const uint8_t* data);
  void (*done)(void* context);
  void (*reset)(void* context);
  void (*subscribe)(void* context, OmekEventLoop* loop, void* owner);
  void (*unsubscribe)(void* context, OmekEventLoop* loop);
};

// Rows must follow the order of BleTransmitterType, which indexes them. A null done, reset,
// subscribe or unsubscribe is tolerated by the callers below, but free and send are called
// unchecked.
const BleTransmitterContract ble_transmitters[BleTransmitterTypeCount] = {
    {indicate_alloc, indicate_free, indicate_chunk, indicate_done, indicate_done, nullptr, nullptr},
    {set_alloc, set_free, set_chunk, set_more_data, set_reset, set_subscribe, set_unsubscribe},
};

}  // namespace

struct BleTransmitter {
  void* context[BleTransmitterTypeCount];
};

BleTransmitter* ble_transmitter_alloc(void) {
  auto* t = static_cast<BleTransmitter*>(omek_calloc(1, sizeof(BleTransmitter)));
  for (uint32_t i = 0; i < BleTransmitterTypeCount; i++) {
    omek_check(ble_transmitters[i].alloc != nullptr);
    t->context[i] = ble_transmitters[i].alloc();
  }
  return t;
}

void ble_transmitter_free(BleTransmitter* t) {
  if (t == nullptr) return;
  for (uint32_t i = 0; i < BleTransmitterTypeCount; i++) ble_transmitters[i].free(t->context[i]);
  omek_free(t);
}

bool ble_transmitter_send_chunk(BleTransmitter* t, const uint8_t dev_addr[6], uint16_t handle, uint32_t data_size,
                                const uint8_t* data, uint8_t cccd_value) {
  // Bit 1 decides alone: 0x02 and 0x03 give an indication, 0x01 a notification.
  uint32_t type = (cccd_value & 0x02) ? BleTransmitterTypeIndication : BleTransmitterTypeSet;
  return ble_transmitters[type].send(t->context[type], dev_addr, handle, data_size, data);
}

namespace {
void done(BleTransmitter* t, uint32_t type) {
  if (ble_transmitters[type].done == nullptr) {
    OMEK_LOG_W(TAG, "Type: %d done not implemented", int(type));
    return;
  }
  ble_transmitters[type].done(t->context[type]);
}
}  // namespace

void ble_transmitter_indication_done(BleTransmitter* t) { done(t, BleTransmitterTypeIndication); }

void ble_transmitter_need_more_data(BleTransmitter* t) { done(t, BleTransmitterTypeSet); }

void ble_transmitter_reset(BleTransmitter* t) {
  for (uint32_t i = 0; i < BleTransmitterTypeCount; i++)
    if (ble_transmitters[i].reset) ble_transmitters[i].reset(t->context[i]);
}

void ble_transmitter_subscribe(BleTransmitter* t, OmekEventLoop* loop, void* context) {
  for (uint32_t i = 0; i < BleTransmitterTypeCount; i++)
    if (ble_transmitters[i].subscribe) ble_transmitters[i].subscribe(t->context[i], loop, context);
}

void ble_transmitter_unsubscribe(BleTransmitter* t, OmekEventLoop* loop) {
  for (uint32_t i = 0; i < BleTransmitterTypeCount; i++)
    if (ble_transmitters[i].unsubscribe) ble_transmitters[i].unsubscribe(t->context[i], loop);
}

void ble_transmitter_enable_notifications(BleTransmitter* t) {
  OMEK_LOG_I(TAG, "Notifications enabled");
  // Goes straight to the notification context, because the table has no entry for enabling.
  static_cast<SetContext*>(t->context[BleTransmitterTypeSet])->enabled = true;
}
