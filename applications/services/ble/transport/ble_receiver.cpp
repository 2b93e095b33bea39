/*
 * Holds the client to one open write, with a one-count semaphore as the token for it. A CCCD write
 * or a refused write is answered and gives the token back before process_write_request returns. A
 * forwarded value leaves the token taken and its handle recorded; transfer_confirm later matches
 * that handle, answers the client and returns the token, so taking and releasing may happen on
 * different threads.
 */
#include "ble_receiver.h"

#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "omek_sync.h"
#include "rsi_ble.h"

#define TAG "BleRecv"

struct BleReceiver {
  OmekSemaphore* receive_sem;  // one write open at a time
  OmekMutex* lock;             // rx_pending_handle
  uint16_t rx_pending_handle;  // 0: none
  uint8_t peer_addr[6];
};

BleReceiver* ble_receiver_alloc(const uint8_t peer_addr[6]) {
  auto* r = static_cast<BleReceiver*>(omek_calloc(1, sizeof(BleReceiver)));
  r->receive_sem = omek_semaphore_alloc(1, 1);
  r->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  memcpy(r->peer_addr, peer_addr, 6);
  return r;
}

void ble_receiver_free(BleReceiver* r) {
  if (r == nullptr) return;
  omek_semaphore_free(r->receive_sem);
  omek_mutex_free(r->lock);
  omek_free(r);
}

static void lock(BleReceiver* r) { omek_check(omek_mutex_acquire(r->lock, OmekWaitForever) == OmekStatusOk); }

bool ble_receiver_process_write_request(BleReceiver* r, BleServiceObject* service, uint16_t char_index,
                                        uint16_t handle, uint32_t data_size, const uint8_t* data) {
  // While an earlier forwarded value is unacknowledged the caller blocks here, for up to 10000 ms;
  // after a timeout the service is not called.
  if (omek_semaphore_acquire(r->receive_sem, omek_ms_to_ticks(BLE_RECEIVE_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "receive_sem timeout!");
    return false;
  }
  // Preset so the refusal below has a defined code to send even if the service leaves it
  // untouched.
  uint8_t att_error = RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES;
  switch (ble_gatt_service_write_by_handle(service, char_index, handle, data, data_size, &att_error)) {
    case BleServiceWriteCccd: {
      int32_t status = rsi_ble_gatt_write_response(r->peer_addr, 0);
      if (status != 0) OMEK_LOG_W(TAG, "Write request confirm fail %08lX", (unsigned long)uint32_t(status));
      omek_semaphore_release(r->receive_sem);
      return true;
    }
    case BleServiceWriteForwarded:
      lock(r);
      r->rx_pending_handle = handle;
      omek_mutex_release(r->lock);
      return true;
    case BleServiceWriteRefused:
    default: {
      // The client hears why at once rather than waiting for its
      // transaction to time out.
      int32_t status = rsi_ble_att_error_response(r->peer_addr, handle, RSI_BLE_ATT_OPCODE_WRITE_REQ, att_error);
      if (status != 0) OMEK_LOG_W(TAG, "Write error response fail %08lX", (unsigned long)uint32_t(status));
      omek_semaphore_release(r->receive_sem);
      return false;
    }
  }
}

void ble_receiver_transfer_confirm(BleReceiver* r, uint16_t handle, uint8_t cccd_value) {
  lock(r);
  uint16_t pending = r->rx_pending_handle;
  // Zero needs its own test: with no write open, pending is 0 too, and a match would release a
  // semaphore that was not taken.
  if (handle == 0 || handle != pending) {
    omek_mutex_release(r->lock);
    OMEK_LOG_W(TAG, "Acknowledgement for %04X ignored: the open write is %04X", unsigned(handle), unsigned(pending));
    return;
  }
  // Cleared before the answer goes out, so a repeated acknowledgement finds 0 and is ignored
  // instead of answering twice.
  r->rx_pending_handle = 0;
  omek_mutex_release(r->lock);
  if (cccd_value & 0x02) {
    int32_t status = rsi_ble_indicate_confirm(r->peer_addr);
    if (status != 0) OMEK_LOG_W(TAG, "Indicate request confirm fail %08lX", (unsigned long)uint32_t(status));
  } else {
    int32_t status = rsi_ble_gatt_write_response(r->peer_addr, 0);
    if (status != 0) OMEK_LOG_W(TAG, "Write request confirm fail %08lX", (unsigned long)uint32_t(status));
  }
  // Released even when the answer failed, otherwise later writes would each run into the timeout.
  omek_semaphore_release(r->receive_sem);
}

uint16_t ble_receiver_pending_handle(BleReceiver* r) {
  lock(r);
  uint16_t h = r->rx_pending_handle;
  omek_mutex_release(r->lock);
  return h;
}
