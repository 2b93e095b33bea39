/*
 * Turns a checked frame into one action by its channel and, on the meta channel, by size, type and
 * channel byte.
 */
#include "intercom_rx_action.h"

// Meta frames: channel 11, two bytes: type, then the channel for a
// ChannelReady (0 in a heartbeat).
#define INTERCOM_META_SIZE 2u
// Both type values must match IntercomMetaFrameType, which the sending side uses.
#define INTERCOM_META_TYPE_CHANNEL_READY 0u
#define INTERCOM_META_TYPE_HEARTBEAT 1u

static IntercomRxAction intercom_rx_make_action(IntercomRxActionType type, uint8_t channel_id) {
  IntercomRxAction action = {type, channel_id};
  return action;
}

IntercomRxAction intercom_rx_action(const IntercomFrame* frame) {
  if (frame->channel_id < IntercomChannelIdMax) return intercom_rx_make_action(IntercomRxActionDeliver, frame->channel_id);
  if (frame->channel_id != IntercomChannelIdMax || frame->data_size != INTERCOM_META_SIZE)
    return intercom_rx_make_action(IntercomRxActionReject, 0);
  switch (frame->data[0]) {
    case INTERCOM_META_TYPE_CHANNEL_READY:
      // The payload 0, 11 is rejected: the table has entries 0 to 10, and 11 would index past its
      // end.
      if (frame->data[1] >= IntercomChannelIdMax) return intercom_rx_make_action(IntercomRxActionReject, 0);
      return intercom_rx_make_action(IntercomRxActionChannelReady, frame->data[1]);
    case INTERCOM_META_TYPE_HEARTBEAT: return intercom_rx_make_action(IntercomRxActionHeartbeat, 0);
    default: return intercom_rx_make_action(IntercomRxActionReject, 0);
  }
}
