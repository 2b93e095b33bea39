/*
 * Builds and sends the link's own control frames, and routes what arrives. Both receive functions
 * let intercom_rx_action decide, so a channel number is bounded before it indexes the channel
 * table. Service payloads go to the channel's callback; the rest goes through meta processing,
 * whose false result reaches the receive thread as a framing error.
 */
#include "intercom_i.h"
#include "intercom_rx_action.h"
#include "omek_check.h"
#include "omek_kernel.h"
#include "omek_log.h"

static void intercom_meta_send(Intercom* instance, const IntercomMetaFrame* meta) {
  size_t taken = intercom_tx_internal(instance, IntercomChannelIdMax, meta, sizeof *meta, OmekWaitForever);
  omek_check(taken == sizeof *meta);
}

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id) {
  IntercomMetaFrame meta = {};
  meta.type = IntercomMetaFrameTypeChannelReady;
  meta.channel_ready.channel_id = (uint8_t)channel_id;
  intercom_meta_send(instance, &meta);
}

void intercom_meta_send_heartbeat(Intercom* instance) {
  // The empty initialiser also clears the second byte, so a heartbeat goes out as the bytes 1, 0.
  IntercomMetaFrame meta = {};
  meta.type = IntercomMetaFrameTypeHeartbeat;
  intercom_meta_send(instance, &meta);
}

bool intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame) {
  IntercomRxAction action = intercom_rx_action(frame);
  switch (action.type) {
    case IntercomRxActionChannelReady:
      intercom_channel_mark_as_ready(&instance->channels[action.channel_id]);
      OMEK_LOG_D(INTERCOM_META_TAG, "OTHER side ready: %s", intercom_channel_get_name((IntercomChannelId)action.channel_id));
      return true;
    case IntercomRxActionHeartbeat: return true;
    // Deliver lands here too: a service-channel frame passed in directly gives false.
    default: return false;
  }
}

bool intercom_dispatch_frame(Intercom* instance, const IntercomFrame* frame) {
  IntercomRxAction action = intercom_rx_action(frame);
  if (action.type == IntercomRxActionDeliver) {
    intercom_channel_call_callback(&instance->channels[action.channel_id], frame->data, frame->data_size);
    return true;
  }
  return intercom_meta_process_frame(instance, frame);
}
