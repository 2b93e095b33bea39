/*
 * Runs the link's two threads, one receiving frames and one sending a heartbeat, then pausing 5000
 * ms. The receive thread arms a DMA transfer into rx_frame, sleeps until a flag arrives, then
 * checks and dispatches the frame. It arms the next transfer only after dispatch returns, so the
 * buffer is not refilled while a frame is being handled. A status other than Ok or a bad frame
 * parks this thread for good.
 */
#include "intercom_i.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"

// --- receive thread ------------------------------------------------------

static void intercom_rx_complete(OmekHalSerialHandle* handle, OmekHalSerialRxEvent event, void* context) {
  (void)handle;
  if (event & OmekHalSerialRxEventData)
    omek_thread_flags_set(omek_thread_get_id((OmekThread*)context), IntercomRxThreadFlagFrameReceived);
}

// Runs in the thread that changed the status: only raises a flag.
static void intercom_rx_on_state(const void* item, void* context) {
  if (*(const uint8_t*)item != IntercomStatusOk)
    omek_thread_flags_set(omek_thread_get_id((OmekThread*)context), IntercomRxThreadFlagErrorOccurred);
}

[[noreturn]] static void intercom_rx_stop(void) {
  // The loop suspends the thread again if something resumes it, which keeps the noreturn promise.
  for (;;) omek_thread_suspend(omek_thread_get_current_id());
}

static int32_t intercom_rx_srv(void* context) {
  Intercom* instance = (Intercom*)context;
  omek_hal_serial_set_rx_callback(instance->serial, intercom_rx_complete, instance->rx_thread);
  for (;;) {
    omek_hal_serial_dma_rx_start(instance->serial, (uint8_t*)&instance->rx_frame, sizeof instance->rx_frame);
    uint32_t flags = omek_thread_flags_wait(IntercomRxThreadFlagFrameReceived | IntercomRxThreadFlagErrorOccurred,
                                            OmekFlagWaitAny, OmekWaitForever);
    omek_check(!(flags & OmekFlagError));
    // Errors are tested first: when both flags are set, the received frame is dropped.
    if (flags & IntercomRxThreadFlagErrorOccurred) intercom_rx_stop();
    const IntercomFrame* frame = &instance->rx_frame;
    if (intercom_frame_is_valid(frame)) {
      if (intercom_dispatch_frame(instance, frame)) continue;
      OMEK_LOG_E(INTERCOM_TAG, "Malformed frame on channel %u (%u bytes)", (unsigned)frame->channel_id,
                 (unsigned)frame->data_size);
    }
    intercom_set_status(instance, IntercomStatusErrorFraming);
    // No new transfer has been armed, so the buffer still holds the offending frame.
    intercom_dump_frame(frame);
    intercom_rx_stop();
  }
}

void intercom_start_rx_thread(Intercom* instance) {
  instance->rx_thread = omek_thread_alloc_ex("IntercomRxSrv", INTERCOM_RX_STACK, intercom_rx_srv, instance);
  omek_state_subscribe(instance->state, intercom_rx_on_state, instance->rx_thread);
  // The thread body hands instance->rx_thread to the serial callback, so that field must be set
  // before the start.
  omek_thread_start(instance->rx_thread);
}

// --- heartbeat thread ----------------------------------------------------

static int32_t intercom_heartbeat_srv(void* context) {
  Intercom* instance = (Intercom*)context;
  for (;;) {
    intercom_meta_send_heartbeat(instance);
    omek_delay_tick(omek_ms_to_ticks(INTERCOM_HEARTBEAT_PERIOD_MS));
  }
}

void intercom_start_heartbeat_thread(Intercom* instance) {
  instance->heartbeat_thread =
      omek_thread_alloc_ex("IntercomHeartbeatSrv", INTERCOM_HEARTBEAT_STACK, intercom_heartbeat_srv, instance);
  omek_thread_start(instance->heartbeat_thread);
}
