/*
 * Keeps each GATT service's characteristic values in step with the host over intercom and routes
 * the client's writes by attribute handle. A host frame is copied in by the mailbox function,
 * queued, then decoded and answered by ble_gatt_service_process on the service thread, which
 * afterwards pushes changed values to the client. A client write marks its characteristic as
 * locally modified and queues the same service, whose next pack carries the value out. The
 * per-characteristic state decides whether a pack entry is a request or an acknowledgement.
 * service_lock guards values and states, input_lock the single input frame, and the registry's own
 * lock the handle map.
 */
#include "ble_gatt_service.h"

#include <stdio.h>
#include <string.h>

#include "memmgr.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"
#include "rsi_ble.h"

#define TAG "BleService"

namespace {

// Records the text, cut to 63 characters and a terminator, and takes the service out of ready.
// Nothing here clears the text again, so it can outlast a later successful Init; readiness has to
// be read from the flag.
void set_error(BleServiceObject* s, const char* text) {
  snprintf(s->error, sizeof s->error, "%s", text);
  s->ready = false;
  OMEK_LOG_W(TAG, "%s - %s", s->config->name, text);
}

// Sets a value from the host. The buffer of a characteristic sized by its
// first value gets exactly that length, never above what one attribute holds.
bool set_data_from_remote(BleCharacteristicObject* c, const uint8_t* data, uint16_t size) {
  // No buffer and an initial size of 0 mean the capacity is still open, so this first value fixes
  // it. A first value of 12 bytes makes 12 the limit: a later one of 5 is stored with data_size 5,
  // a later one of 13 is refused.
  if (c->data == nullptr && c->descriptor->initial_data_size == 0) {
    if (size == 0 || size > BLE_ATTRIBUTE_VALUE_MAX) {
      OMEK_LOG_W(TAG, "%s - Unable to set data, wrong size!", c->descriptor->name);
      OMEK_LOG_W(TAG, "%s - remote set data failed!", c->descriptor->name);
      return false;
    }
    c->data = static_cast<uint8_t*>(omek_calloc(1, size));
    c->max_data_size = uint8_t(size);
  }
  if (size > c->max_data_size) {
    OMEK_LOG_W(TAG, "%s - Unable to set data, wrong size!", c->descriptor->name);
    OMEK_LOG_W(TAG, "%s - remote set data failed!", c->descriptor->name);
    return false;
  }
  memcpy(c->data, data, size);
  c->data_size = uint8_t(size);
  // This state makes send_data answer the entry with a Response; a refused value leaves the state
  // as it was, so it gets no acknowledgement in a modified-only pack.
  c->state = BleCharacteristicStateModifiedRemote;
  return true;
}

// Carries the target service into the pack parser's callback and brings the verdict back out,
// since the parser result alone does not tell whether an entry fitted its characteristic's state.
struct DecodeContext {
  BleServiceObject* service;
  bool ok;
  bool push;  // an Update: the values go on to the client
};

// Handles one pack entry under service_lock. A Response finishes a client value sent earlier; any
// other frame type is a new value from the host. The entry's index is used directly on chars, so
// it has to be below char_count by the time it gets here.
bool decode_entry(const BleCharacteristicDataView* entry, void* context) {
  auto* d = static_cast<DecodeContext*>(context);
  BleCharacteristicObject* c = &d->service->chars[entry->header.index];
  if (entry->header.frame_type == BleIntercomFrameTypeResponse) {
    // An acknowledgement makes sense just for a value that send_data has put in WaitResponse; in
    // any other state it is a decode error.
    if (c->state != BleCharacteristicStateWaitResponse) {
      OMEK_LOG_W(TAG, "%s - DECODE_ERROR!", c->descriptor->name);
      return d->ok = false;
    }
    c->state = BleCharacteristicStateIdle;
    c->sequence_num++;
    // The callback runs with service_lock held, so it must not enter functions here that take that
    // lock. The state is already Idle by then.
    if (d->service->tx_done_fn) d->service->tx_done_fn(d->service, entry->header.index, d->service->tx_done_ctx);
    return d->ok = true;
  }
  // A host value is taken when nothing is outstanding. With a client value still unsent or
  // unacknowledged, the entry is rejected and the client's bytes stay in the buffer.
  if (c->state != BleCharacteristicStateInit && c->state != BleCharacteristicStateIdle) {
    OMEK_LOG_W(TAG, "%s - DECODE_ERROR!", c->descriptor->name);
    return d->ok = false;
  }
  // A differing sequence number is logged but does not reject the value.
  uint32_t seq = entry->header.seq_num;
  if (seq != c->sequence_num)
    OMEK_LOG_W(TAG, "%s - sequence mismatch %ld != %ld", c->descriptor->name, long(seq), long(c->sequence_num));
  // push_mask has one bit per characteristic, index 2 giving 0x04, so it covers indexes 0 to 7.
  // Values from an Init are not marked, because push is false there.
  if (set_data_from_remote(c, entry->data, entry->header.data_size) && d->push)
    d->service->push_mask |= uint8_t(1u << entry->header.index);
  return d->ok = true;
}

// Succeeds if the pack is well formed and the last entry handled was accepted. Entries before a
// bad one have already been applied; nothing is rolled back.
bool parse_pack(BleServiceObject* s, const uint8_t* data, size_t size, bool push = false) {
  DecodeContext d{s, true, push};
  uint32_t visited = 0;
  BleServicePackResult r = ble_service_pack_parse(data, size, s->config->char_count, decode_entry, &d, &visited);
  if (r != BleServicePackOk) {
    OMEK_LOG_W(TAG, "%s - bad pack: %s", s->config->name, ble_service_pack_result_name(r));
    return false;
  }
  return d.ok;
}

bool is_modified(const BleCharacteristicObject* c) {
  return c->state == BleCharacteristicStateModifiedLocal || c->state == BleCharacteristicStateModifiedRemote;
}

// Builds a pack of every characteristic (or only the modified ones) and
// sends it. The frame header declares each entry's full value length, as
// the host expects; the bytes not carried are zero. Caller holds
// service_lock (the output frame is the service's own).
bool send_data(BleServiceObject* s, uint8_t command, uint8_t frame_type, bool modified_only) {
  uint8_t* frame = s->output_frame;
  memset(frame, 0, sizeof s->output_frame);
  // Two lengths run side by side: at is where the next carried byte goes, declared is the payload
  // length told to the host. Both leave room for the 4-byte entry count, filled in after the loop
  // when it is known.
  size_t at = sizeof(BleIntercomFrameHeader) + 4;
  uint32_t declared = 4, count = 0;
  for (uint16_t i = 0; i < s->config->char_count; i++) {
    BleCharacteristicObject* c = &s->chars[i];
    if (modified_only && !is_modified(c)) continue;
    BleCharacteristicDataHeader h{};
    h.index = i;
    h.seq_num = c->sequence_num;
    // A client value goes out as a Request with its bytes. A host value, or a characteristic still
    // in Init, gets a Response entry with data_size 0, which serves as a bare acknowledgement.
    if (c->state == BleCharacteristicStateModifiedLocal) {
      h.frame_type = BleIntercomFrameTypeRequest;
      h.data_size = c->data_size;
    } else if (c->state == BleCharacteristicStateModifiedRemote || c->state == BleCharacteristicStateInit) {
      h.frame_type = BleIntercomFrameTypeResponse;
    } else {
      OMEK_LOG_W(TAG, "%s - Wrong encode state", c->descriptor->name);
      continue;
    }
    // An entry counts with its full capacity in declared but with its carried bytes in at. With
    // capacity 20 and a 3-byte value, declared grows by the entry header plus 20 and at by the
    // header plus 3. The difference ends up as zeros at the tail of the frame, which is why the
    // frame is cleared first.
    if (declared + sizeof h + c->max_data_size + sizeof(BleIntercomFrameHeader) > BLE_INTERCOM_FRAME_MAX ||
        at + sizeof h + h.data_size > sizeof s->output_frame) {
      OMEK_LOG_W(TAG, "%s - pack over %u bytes, %s left out", s->config->name, BLE_INTERCOM_FRAME_MAX,
                 c->descriptor->name);
      // Entries already packed are still sent. This one and those after it keep their state, so a
      // later modified-only pack can take them.
      break;
    }
    memcpy(frame + at, &h, sizeof h);
    at += sizeof h;
    if (h.data_size) memcpy(frame + at, c->data, h.data_size);
    at += h.data_size;
    declared += uint32_t(sizeof h) + c->max_data_size;
    count++;
    // A Request keeps its sequence number until decode_entry sees the host's acknowledgement; a
    // Response closes the exchange at once and advances it here.
    if (h.frame_type == BleIntercomFrameTypeRequest) {
      c->state = BleCharacteristicStateWaitResponse;
    } else {
      c->state = BleCharacteristicStateIdle;
      c->sequence_num++;
    }
  }
  // Nothing to report means no frame, so false from here is not an error and leaves ready
  // untouched.
  if (count == 0) return false;
  memcpy(frame + sizeof(BleIntercomFrameHeader), &count, 4);
  BleIntercomFrameHeader header{};
  header.result = 1;
  header.command = command;
  header.service_index = s->config->index;
  header.num = s->sequence_num;
  header.source = BleIntercomFrameSourceService;
  header.frame_type = frame_type;
  header.data_size = declared;
  memcpy(frame, &header, sizeof header);
  // The length sent follows declared, not at, so the zero padding goes out too and matches the
  // header's data_size.
  size_t total = sizeof header + declared;
  if (s->intercom_ch == nullptr ||
      intercom_tx(s->intercom_ch, frame, total, omek_ms_to_ticks(BLE_SERVICE_SEND_TIMEOUT_MS)) != total) {
    set_error(s, "Unable to send data via intercom");
    return false;
  }
  // Advances after the whole frame was accepted; a failed send leaves the number for the next
  // frame.
  s->sequence_num++;
  return true;
}

// Order matters: the values are parsed first, so characteristics sized by their first value have
// buffers when registration reads them. A repeated Init skips registration and keeps the handles
// from the first one.
bool execute_init(BleServiceObject* s, const uint8_t* data, size_t size) {
  if (size == 0) {
    set_error(s, "Empty init data");
    return false;
  }
  if (!parse_pack(s, data, size)) {
    set_error(s, "Failed to parse service data");
    return false;
  }
  if (!s->registered) {
    if (s->register_fn == nullptr || !s->register_fn(s, s->register_ctx)) {
      set_error(s, "Failed to register service");
      return false;
    }
    s->registered = true;
  }
  // Set before the response goes out, because a failed send calls set_error, which has to be able
  // to clear it again.
  s->ready = true;
  // The response acknowledges every characteristic; one the host left out
  // of this Init is brought to a state the acknowledgement can encode.
  for (uint16_t i = 0; i < s->config->char_count; i++)
    if (s->chars[i].state == BleCharacteristicStateIdle || s->chars[i].state == BleCharacteristicStateWaitResponse)
      s->chars[i].state = BleCharacteristicStateModifiedRemote;
  return send_data(s, BleServiceCommandInit, BleIntercomFrameTypeResponse, false);
}

// Runs one host command under service_lock. The result tells whether a frame was sent, so false
// also covers a Run with nothing modified.
bool execute(BleServiceObject* s, const BleIntercomFrameHeader* h, const uint8_t* data) {
  switch (h->command) {
    case BleServiceCommandInit: return execute_init(s, data, h->data_size);
    case BleServiceCommandDeinit: return false;
    case BleServiceCommandRun: return send_data(s, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
    case BleServiceCommandUpdate:
      if (!parse_pack(s, data, h->data_size, true)) {
        // Values accepted before the bad entry must not reach the client from a failed Update, so
        // their pending pushes are dropped.
        s->push_mask = 0;
        OMEK_LOG_W(TAG, "%s - update decode error", s->config->name);
        return false;
      }
      // An Update holding just acknowledgements leaves those characteristics Idle; if nothing else
      // is modified, no frame goes back and the exchange ends. A client value waiting at this
      // moment travels in the same pack as a Request entry.
      return send_data(s, BleServiceCommandUpdate, BleIntercomFrameTypeResponse, true);
    default:
      OMEK_LOG_W(TAG, "%s - unknown service command %u dropped", s->config->name, unsigned(h->command));
      return false;
  }
}

// Hands each value the host changed to update_fn, outside the service's
// lock: pushing an indication waits for the client's confirmation, and the
// worker needs the lock meanwhile for the client's writes.
void push_changed_values(BleServiceObject* s) {
  uint8_t value[BLE_ATTRIBUTE_VALUE_MAX];
  for (uint16_t i = 0; i < s->config->char_count; i++) {
    // Locks once per characteristic, not around the loop, so the lock is free during each push. On
    // a timeout the bits not yet cleared stay set for the next run.
    if (omek_mutex_acquire(s->service_lock, omek_ms_to_ticks(BLE_SERVICE_LOCK_TIMEOUT_MS)) != OmekStatusOk) return;
    bool pending = s->push_mask & (1u << i);
    s->push_mask = uint8_t(s->push_mask & ~(1u << i));
    BleCharacteristicObject* c = &s->chars[i];
    size_t size = c->data_size;
    // The copy keeps the pushed bytes stable while a client write may change the buffer after the
    // unlock.
    if (pending && c->data) memcpy(value, c->data, size);
    uint16_t handle = c->handle;
    uint8_t cccd = c->cccd_value;
    BleServiceUpdateFn fn = s->update_fn;
    void* ctx = s->update_ctx;
    omek_mutex_release(s->service_lock);
    if (pending && fn && c->data) fn(s, i, handle, value, size, cccd, ctx);
  }
}

}  // namespace

// Builds a service from its descriptor; zeroed memory puts each characteristic in Init with
// sequence number 0. The descriptor, queue and channel are borrowed and must outlive the object.
BleServiceObject* ble_gatt_service_alloc(const BleServiceDescriptor* descriptor, OmekMessageQueue* message_queue,
                                         IntercomChannel* intercom_ch) {
  auto* s = static_cast<BleServiceObject*>(omek_calloc(1, sizeof(BleServiceObject)));
  s->config = descriptor;
  s->message_queue = message_queue;
  s->intercom_ch = intercom_ch;
  s->service_lock = omek_mutex_alloc(OmekMutexTypeNormal);
  // A semaphore rather than a mutex, because the receive context acquires it and the service
  // thread releases it.
  s->input_lock = omek_semaphore_alloc(1, 1);
  s->chars = static_cast<BleCharacteristicObject*>(omek_calloc(descriptor->char_count, sizeof(BleCharacteristicObject)));
  for (uint8_t i = 0; i < descriptor->char_count; i++) {
    const BleCharacteristicDescriptor* d = &descriptor->char_descriptors[i];
    // chars is ordered by intercom_index, not by position in the descriptor table, so that pack
    // indexes address it directly. The indexes must be below char_count and distinct, or a slot
    // would be left without a descriptor.
    omek_check(d->intercom_index < descriptor->char_count);
    BleCharacteristicObject* c = &s->chars[d->intercom_index];
    c->descriptor = d;
    if (d->initial_data_size) {
      c->data = static_cast<uint8_t*>(omek_calloc(1, d->initial_data_size));
      c->max_data_size = c->data_size = d->initial_data_size;
    }
  }
  return s;
}

// Frees what alloc created and the value buffers. Registry entries hold plain pointers to the
// service, so none may be used after this.
void ble_gatt_service_free(BleServiceObject* s) {
  for (uint8_t i = 0; i < s->config->char_count; i++) omek_free(s->chars[i].data);
  omek_free(s->chars);
  omek_mutex_free(s->service_lock);
  omek_semaphore_free(s->input_lock);
  omek_free(s);
}

void ble_gatt_service_set_channel(BleServiceObject* s, IntercomChannel* ch) { s->intercom_ch = ch; }

void ble_gatt_service_set_register(BleServiceObject* s, BleServiceRegisterFn fn, void* context) {
  omek_check(omek_mutex_acquire(s->service_lock, OmekWaitForever) == OmekStatusOk);
  s->register_fn = fn;
  s->register_ctx = context;
  omek_mutex_release(s->service_lock);
}

// Hands one frame to the service thread. input_lock stays held after a successful return until
// that frame is processed or deinit discards it, so a second frame waits here and is dropped after
// the timeout.
void ble_gatt_service_process_mailbox(BleServiceObject* s, const uint8_t* frame, size_t size) {
  omek_check(size <= sizeof s->input_frame);
  if (omek_semaphore_acquire(s->input_lock, omek_ms_to_ticks(BLE_SERVICE_FRAME_LOCK_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "Failed to lock frame");
    OMEK_LOG_W(TAG, "Mailbox process failed");
    return;
  }
  memcpy(s->input_frame, frame, size);
  s->input_size = size;
  // Set before queueing, because the service thread may run as soon as the message is in the
  // queue.
  s->input_pending = true;
  if (omek_message_queue_put(s->message_queue, &s, omek_ms_to_ticks(BLE_SERVICE_ENQUEUE_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "%s - unable to enqueue for processing", s->config->name);
    s->input_pending = false;
    omek_semaphore_release(s->input_lock);
  }
}

// Serves both kinds of wake-up, a host frame and a client write. The queued message does not say
// which it is; input_pending decides. If a frame arrives before a queued write is handled, the
// first message processes the frame and the second may find nothing left to send.
bool ble_gatt_service_process(BleServiceObject* s) {
  if (omek_mutex_acquire(s->service_lock, omek_ms_to_ticks(BLE_SERVICE_LOCK_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "%s - service lock failed", s->config->name);
    return false;
  }
  bool result;
  if (s->input_pending) {
    BleIntercomFrameHeader h;
    memcpy(&h, s->input_frame, sizeof h);
    // A zero result in the header is the host reporting an error; the payload is not decoded and
    // the service stops being ready.
    if (!h.result) {
      char text[64];
      snprintf(text, sizeof text, "Error, frame_type: %d, cmd: %d", int(h.frame_type), int(h.command));
      set_error(s, text);
      result = false;
    } else {
      result = execute(s, &h, s->input_frame + sizeof h);
    }
    // The flag is cleared before the release: the other way round, the receive context could store
    // a new frame and have its flag wiped. The release comes after execute, which reads
    // input_frame in place.
    s->input_pending = false;
    omek_semaphore_release(s->input_lock);
  } else {
    result = send_data(s, BleServiceCommandUpdate, BleIntercomFrameTypeRequest, true);
  }
  if (omek_mutex_release(s->service_lock) != OmekStatusOk) OMEK_LOG_W(TAG, "%s - service unlock failed", s->config->name);
  // Runs after the unlock and whatever the result was, so pushes left over from an earlier lock
  // timeout get another chance.
  push_changed_values(s);
  return result;
}

bool ble_gatt_service_is_ready(BleServiceObject* s) { return s->ready; }

void ble_gatt_service_set_update(BleServiceObject* s, BleServiceUpdateFn fn, void* context) {
  omek_check(omek_mutex_acquire(s->service_lock, OmekWaitForever) == OmekStatusOk);
  s->update_fn = fn;
  s->update_ctx = context;
  omek_mutex_release(s->service_lock);
}

void ble_gatt_service_set_tx_done(BleServiceObject* s, BleServiceTxDoneFn fn, void* context) {
  omek_check(omek_mutex_acquire(s->service_lock, OmekWaitForever) == OmekStatusOk);
  s->tx_done_fn = fn;
  s->tx_done_ctx = context;
  omek_mutex_release(s->service_lock);
}

namespace {
// Bits of a CCCD value the characteristic may have: notify 0x01, indicate 0x02.
uint8_t cccd_mask(const BleCharacteristicDescriptor* d) {
  return uint8_t(((d->char_properties & BLE_CHAR_PROP_NOTIFY) ? 0x01 : 0) |
                 ((d->char_properties & BLE_CHAR_PROP_INDICATE) ? 0x02 : 0));
}

// Applies a client write with service_lock held and size at least 1, both ensured by the caller.
// The CCCD is tested first since it needs neither the write property nor the host.
BleServiceWriteResult write_locked(BleServiceObject* s, BleCharacteristicObject* c, uint16_t handle,
                                   const uint8_t* data, size_t size, uint8_t* att_error) {
  if (c->cccd_handle != 0 && handle == c->cccd_handle) {
    // The notify and indicate bits are in the low byte of the value. A client writing 0x03 to a
    // characteristic that can only notify gets 0x01 stored.
    c->cccd_value = data[0] & cccd_mask(c->descriptor);
    return BleServiceWriteCccd;
  }
  if (handle != c->handle) {
    OMEK_LOG_W(TAG, "%s - no attribute %04X", c->descriptor->name, unsigned(handle));
    *att_error = RSI_BLE_ATT_ERR_INVALID_HANDLE;
    return BleServiceWriteRefused;
  }
  if (!(c->descriptor->char_properties & BLE_CHAR_PROP_WRITE)) {
    OMEK_LOG_W(TAG, "%s - not writable", c->descriptor->name);
    *att_error = RSI_BLE_ATT_ERR_WRITE_NOT_PERMITTED;
    return BleServiceWriteRefused;
  }
  // One client value at a time: until the host acknowledges it, a new one would overwrite bytes
  // that are unsent or still awaiting their answer.
  if (c->state == BleCharacteristicStateModifiedLocal || c->state == BleCharacteristicStateWaitResponse) {
    OMEK_LOG_W(TAG, "%s - previous value still with the host", c->descriptor->name);
    *att_error = RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES;
    return BleServiceWriteRefused;
  }
  // A characteristic sized by its first value has no buffer until the host supplies one, so client
  // writes are refused until then.
  if (c->data == nullptr || size > c->max_data_size) {
    OMEK_LOG_W(TAG, "%s - Unable to set data, wrong size!", c->descriptor->name);
    OMEK_LOG_W(TAG, "%s - local set data failed!", c->descriptor->name);
    *att_error = RSI_BLE_ATT_ERR_INVALID_VALUE_LENGTH;
    return BleServiceWriteRefused;
  }
  memcpy(c->data, data, size);
  c->data_size = uint8_t(size);
  c->state = BleCharacteristicStateModifiedLocal;
  BleServiceObject* self = s;
  if (omek_message_queue_put(s->message_queue, &self, omek_ms_to_ticks(BLE_SERVICE_ENQUEUE_TIMEOUT_MS)) !=
      OmekStatusOk) {
    OMEK_LOG_W(TAG, "%s - unable to enqueue for processing", s->config->name);
    // Left in ModifiedLocal, the characteristic would turn away further writes although no message
    // was queued to send this one.
    c->state = BleCharacteristicStateIdle;
    *att_error = RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES;
    return BleServiceWriteRefused;
  }
  return BleServiceWriteForwarded;
}
}  // namespace

// Checks the arguments that need no lock, then does the work under it. Each refusal sets
// att_error; the other results leave it untouched.
BleServiceWriteResult ble_gatt_service_write_by_handle(BleServiceObject* s, uint16_t index, uint16_t handle,
                                                       const uint8_t* data, size_t size, uint8_t* att_error) {
  if (index >= s->config->char_count || size == 0 || data == nullptr) {
    OMEK_LOG_W(TAG, "%s - refused write: index %u, %u bytes", s->config->name, unsigned(index), unsigned(size));
    *att_error = index >= s->config->char_count ? RSI_BLE_ATT_ERR_INVALID_HANDLE : RSI_BLE_ATT_ERR_INVALID_VALUE_LENGTH;
    return BleServiceWriteRefused;
  }
  if (omek_mutex_acquire(s->service_lock, omek_ms_to_ticks(BLE_SERVICE_LOCK_TIMEOUT_MS)) != OmekStatusOk) {
    OMEK_LOG_W(TAG, "%s - service lock failed", s->config->name);
    *att_error = RSI_BLE_ATT_ERR_INSUFFICIENT_RESOURCES;
    return BleServiceWriteRefused;
  }
  BleServiceWriteResult r = write_locked(s, &s->chars[index], handle, data, size, att_error);
  omek_mutex_release(s->service_lock);
  return r;
}

// Ends the session but keeps the registration, the handles and the stored values, so a later Init
// can make the service ready without entering it again.
void ble_gatt_service_deinit(BleServiceObject* s) {
  omek_check(omek_mutex_acquire(s->service_lock, OmekWaitForever) == OmekStatusOk);
  // A frame not yet processed is discarded, and its semaphore must be given back or the mailbox
  // could not take another one. Its message may still be queued; processing then finds no input.
  if (s->input_pending) {
    s->input_pending = false;
    omek_semaphore_release(s->input_lock);
  }
  for (uint8_t i = 0; i < s->config->char_count; i++) s->chars[i].sequence_num = 0;
  s->sequence_num = 0;
  s->push_mask = 0;
  s->ready = false;
  omek_mutex_release(s->service_lock);
}

const char* ble_gatt_service_error(BleServiceObject* s) { return s->error; }

// ------------------------------------------------------------- registry
#define BLE_REGISTRY_MAX 32u

// Two parallel arrays, where handle[i] belongs to entry[i] and the first count slots are in use. A
// characteristic takes one slot for its value and one more if it has a CCCD, so eight with CCCDs
// fill 16 of the 32.
struct BleServiceRegistry {
  OmekMutex* lock;  // the service thread registers while the worker looks up
  size_t count;
  uint16_t handle[BLE_REGISTRY_MAX];
  BleServiceRegistryEntry entry[BLE_REGISTRY_MAX];
};

BleServiceRegistry* ble_service_registry_alloc(void) {
  auto* r = static_cast<BleServiceRegistry*>(omek_calloc(1, sizeof(BleServiceRegistry)));
  r->lock = omek_mutex_alloc(OmekMutexTypeNormal);
  return r;
}

void ble_service_registry_free(BleServiceRegistry* r) {
  omek_mutex_free(r->lock);
  omek_free(r);
}

namespace {
// Adds or replaces one mapping; the caller holds the registry lock. Handle 0 stands for an absent
// attribute and is skipped, a known handle gets its entry overwritten without using a slot, and a
// full table stops at the check.
void enter(BleServiceRegistry* r, uint16_t handle, BleServiceObject* s, uint16_t index) {
  if (handle == 0) return;
  for (size_t i = 0; i < r->count; i++)
    if (r->handle[i] == handle) {
      r->entry[i] = {s, index};
      return;
    }
  omek_check(r->count < BLE_REGISTRY_MAX);
  r->handle[r->count] = handle;
  r->entry[r->count++] = {s, index};
}
}  // namespace

// Passes the current values to the NWP, then stores the returned handles in the service and the
// map. It leaves setting registered to execute_init, which calls the register callback with
// service_lock held, so this function must not take that lock.
bool ble_service_registry_add_service_entry(BleServiceRegistry* r, BleServiceObject* s) {
  if (s->registered) return true;
  // The arrays hold 8 characteristics, and the check below stops a larger service before they are
  // filled.
  const uint8_t* values[8] = {};
  size_t sizes[8] = {};
  omek_check(s->config->char_count <= 8);
  for (uint8_t i = 0; i < s->config->char_count; i++) {
    values[i] = s->chars[i].data;
    sizes[i] = s->chars[i].data_size;
  }
  BleServiceHandles handles{};
  uint32_t failures = 0;
  if (!ble_service_layout_register(s->config, values, sizes, &handles, &failures)) return false;
  // Refused attributes are logged and the service still counts as registered.
  if (failures) OMEK_LOG_W("BleRegistry", "%s: %lu attributes refused", s->config->name, (unsigned long)failures);
  omek_check(omek_mutex_acquire(r->lock, OmekWaitForever) == OmekStatusOk);
  s->service_handler = handles.service_handler;
  s->handle = handles.handle;
  for (uint16_t i = 0; i < s->config->char_count; i++) {
    s->chars[i].handle = handles.value_handle[i];
    s->chars[i].cccd_handle = handles.cccd_handle[i];
    // Both handles lead to the same characteristic index; write_locked later tells value from CCCD
    // by comparing the handle.
    enter(r, handles.value_handle[i], s, i);
    enter(r, handles.cccd_handle[i], s, i);
  }
  omek_mutex_release(r->lock);
  return true;
}

// Searches linearly and copies the entry under the lock, so the caller's copy stays valid if the
// map changes. An unknown handle leaves *entry untouched.
bool ble_service_registry_get_service_entry(BleServiceRegistry* r, uint16_t handle, BleServiceRegistryEntry* entry) {
  omek_check(omek_mutex_acquire(r->lock, OmekWaitForever) == OmekStatusOk);
  bool found = false;
  for (size_t i = 0; i < r->count && !found; i++)
    if (r->handle[i] == handle) {
      *entry = r->entry[i];
      found = true;
    }
  omek_mutex_release(r->lock);
  return found;
}

// Counts mapped handles, not services: one characteristic with a CCCD counts as two.
size_t ble_service_registry_count(BleServiceRegistry* r) {
  omek_check(omek_mutex_acquire(r->lock, OmekWaitForever) == OmekStatusOk);
  size_t n = r->count;
  omek_mutex_release(r->lock);
  return n;
}

// Clears the stored client configuration through the map. A characteristic with a CCCD is reached
// twice, once per handle, which does no harm.
void ble_service_registry_reset_cccds(BleServiceRegistry* r) {
  omek_check(omek_mutex_acquire(r->lock, OmekWaitForever) == OmekStatusOk);
  for (size_t i = 0; i < r->count; i++) {
    BleServiceObject* s = r->entry[i].service;
    // The wait is bounded because the registry lock is held here, while a service being registered
    // can hold its own lock and wait for the registry's. On a timeout the entry is skipped and its
    // CCCD value stays.
    if (omek_mutex_acquire(s->service_lock, omek_ms_to_ticks(100)) != OmekStatusOk) continue;
    s->chars[r->entry[i].char_index].cccd_value = 0;
    omek_mutex_release(s->service_lock);
  }
  omek_mutex_release(r->lock);
}
