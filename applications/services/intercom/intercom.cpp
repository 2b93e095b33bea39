/*
 * Passes frames from any sending thread to the host and steps the link through its statuses on one
 * event loop. A sender takes tx_semaphore, fills the single shared tx_frame and posts an event;
 * the loop starts the DMA and a timer, and completion stops the timer and gives the semaphore
 * back. A status change also becomes an event, and the loop acts on the status it then reads. The
 * semaphore starts empty, so no frame is sent until synchronisation has succeeded.
 */
#include "intercom.h"

#include "intercom_i.h"
#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_serial_control.h"
#include "omek_kernel.h"
#include "omek_log.h"

// --- status --------------------------------------------------------------

void intercom_set_status(Intercom* instance, IntercomStatus new_status) {
  uint8_t* status = (uint8_t*)omek_state_acquire(instance->state);
  *status = (uint8_t)new_status;
  omek_state_release(instance->state);
}

IntercomStatus intercom_get_status(Intercom* instance) {
  uint8_t status;
  omek_state_get(instance->state, &status);
  return (IntercomStatus)status;
}

OmekState* intercom_get_state(Intercom* instance) {
  omek_check(instance);
  return instance->state;
}

// --- transmit ------------------------------------------------------------

size_t intercom_tx_internal(Intercom* instance, uint8_t channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks) {
  if (omek_semaphore_acquire(instance->tx_semaphore, timeout_ticks) != OmekStatusOk) return 0;
  // The slot is ours until the frame is on the wire (FrameSent releases it).
  size_t taken = intercom_build_frame(&instance->tx_frame, (IntercomChannelId)channel_id, data, data_size);
  // Posted only once the frame is complete, because the loop hands tx_frame to the DMA as it
  // stands.
  omek_event_loop_set_custom_event(instance->event_loop, IntercomCustomEventDataAvailable);
  return taken;
}

// Ticks left until `deadline`; 0 once it has passed.
static uint32_t intercom_ticks_left(uint32_t deadline) {
  // The signed difference survives a wrap of the tick counter: deadline 5 at tick 0xFFFFFFFE gives
  // 7 left, while deadline 100 at tick 130 gives -30 and so 0.
  int32_t left = (int32_t)(deadline - omek_get_tick());
  return left > 0 ? (uint32_t)left : 0u;
}

size_t intercom_tx(IntercomChannel* channel, const void* data, size_t data_size, uint32_t timeout) {
  omek_check(channel);
  omek_check(data);
  omek_check(data_size > 0);
  Intercom* instance = channel->owner;
  uint32_t deadline = omek_get_tick() + timeout;
  if (!intercom_channel_wait_until_ready(channel, timeout)) return 0;
  uint8_t channel_id = (uint8_t)(channel - instance->channels);
  const uint8_t* bytes = (const uint8_t*)data;
  size_t sent = 0;
  while (sent < data_size) {
    // Every frame waits only until the deadline of the whole call, so a
    // finite timeout stays finite for multi-frame payloads.
    uint32_t wait = timeout == OmekWaitForever ? OmekWaitForever : intercom_ticks_left(deadline);
    // 2500 bytes go out as 1019, 1019 and 462. The semaphore is taken anew for each frame, so
    // frames of other senders may come in between.
    size_t n = intercom_tx_internal(instance, channel_id, bytes + sent, data_size - sent, wait);
    if (n == 0) break;
    sent += n;
  }
  // Counts bytes copied into frames; the last frame may still be on its way.
  return sent;
}

// --- the service's event loop --------------------------------------------

static void intercom_tx_complete(OmekHalSerialHandle* handle, OmekHalSerialTxEvent event, void* context) {
  (void)handle;
  if (event & OmekHalSerialTxEventComplete)
    omek_event_loop_set_custom_event(((Intercom*)context)->event_loop, IntercomCustomEventFrameSent);
}

// The release comes last: it lets in senders waiting on the empty semaphore, and their frames need
// the callback and the DMA already set up.
static void intercom_begin_operation(Intercom* instance) {
  omek_hal_serial_set_tx_callback(instance->serial, intercom_tx_complete, instance);
  omek_hal_serial_dma_init(instance->serial);
  intercom_start_rx_thread(instance);
  intercom_start_heartbeat_thread(instance);
  omek_check(omek_semaphore_release(instance->tx_semaphore) == OmekStatusOk);
}

// Runs on the event loop's own thread, so no event is handled afterwards and a transmit slot still
// taken is not given back. The endless loop suspends the thread again should something resume it.
[[noreturn]] static void intercom_unrecoverable_error(void) {
  OMEK_LOG_E(INTERCOM_TAG, "Unrecoverable error encountered. Suspending service...");
  for (;;) omek_thread_suspend(omek_thread_get_current_id());
}

// Unknown runs the sync, and the status it sets comes back as a new event, so
// intercom_begin_operation runs in a later pass. The error cases need no break because
// intercom_unrecoverable_error does not return.
static void intercom_on_status_changed(Intercom* instance) {
  switch (intercom_get_status(instance)) {
    case IntercomStatusUnknown:
      intercom_set_status(instance, intercom_sync_serial(instance->serial) ? IntercomStatusOk : IntercomStatusErrorSync);
      break;
    case IntercomStatusOk: intercom_begin_operation(instance); break;
    case IntercomStatusErrorSync:
      OMEK_LOG_E(INTERCOM_TAG, "Failed to sync with the other side");
      intercom_unrecoverable_error();
    case IntercomStatusErrorFraming:
      OMEK_LOG_E(INTERCOM_TAG, "Corrupt frame received");
      intercom_unrecoverable_error();
    case IntercomStatusErrorTimeout:
      OMEK_LOG_E(INTERCOM_TAG, "Other side is not responding");
      intercom_unrecoverable_error();
    default: omek_crash("Invalid IntercomStatus value");
  }
}

static void intercom_on_custom_event(uint32_t events, void* context) {
  Intercom* instance = (Intercom*)context;
  if (events & IntercomCustomEventStatusChanged) intercom_on_status_changed(instance);
  if (events & IntercomCustomEventFrameSent) {
    omek_event_loop_timer_stop(instance->tx_timer);
    // Until this release no other sender may touch tx_frame, which the DMA reads in place.
    omek_semaphore_release(instance->tx_semaphore);
  }
  if (events & IntercomCustomEventDataAvailable) {
    // Without a FrameSent event in time, this timer sets the timeout status, which ends the
    // service. The whole 1024-byte frame is sent even for a 3-byte payload.
    omek_event_loop_timer_start(instance->tx_timer, INTERCOM_TX_TIMEOUT_MS);
    omek_hal_serial_dma_tx(instance->serial, (const uint8_t*)&instance->tx_frame, sizeof instance->tx_frame);
  }
}

static void intercom_on_tx_timeout(void* context) { intercom_set_status((Intercom*)context, IntercomStatusErrorTimeout); }

static void intercom_on_state(const void* item, void* context) {
  (void)item;
  omek_event_loop_set_custom_event(((Intercom*)context)->event_loop, IntercomCustomEventStatusChanged);
}

int32_t intercom_srv(void* context) {
  (void)context;
  Intercom* instance = (Intercom*)omek_malloc(sizeof(Intercom));
  instance->event_loop = omek_event_loop_alloc();
  instance->tx_semaphore = omek_semaphore_alloc(1, 0);
  instance->tx_timer =
      omek_event_loop_timer_alloc(instance->event_loop, intercom_on_tx_timeout, OmekEventLoopTimerTypeOnce, instance);
  instance->serial = omek_hal_serial_control_acquire(OmekHalSerialIdUsart0);
  omek_check(instance->serial);
  instance->state = omek_state_alloc(sizeof(uint8_t));
  omek_event_loop_set_custom_event_callback(instance->event_loop, intercom_on_custom_event, instance);

  omek_hal_serial_init(instance->serial, INTERCOM_BAUD_RATE);
  omek_hal_serial_set_hw_flow_control(instance->serial, OmekHalSerialHwFlowControlRtsCts);

  for (size_t i = 0; i < IntercomChannelIdMax; i++) intercom_channel_init(&instance->channels[i], instance);

  // Unknown must be in place before the state is followed or the record published, since a zero
  // byte would read as IntercomStatusOk.
  intercom_set_status(instance, IntercomStatusUnknown);
  omek_state_subscribe(instance->state, intercom_on_state, instance);
  omek_record_create(RECORD_INTERCOM, instance);

  omek_event_loop_run(instance->event_loop);
  omek_crash("Intercom event loop returned");
}
