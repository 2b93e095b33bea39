// What the link does with a received frame that passed its check: deliver
// its payload to a service channel, act on a meta frame, or reject it as a
// framing error. A pure decision on the frame's bytes (no runtime behind
// it), shared by the receive thread and the receive-path fuzz target; it
// never yields a channel outside the channel table.
#pragma once

#include <stdint.h>

#include "intercom_frame.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  IntercomRxActionDeliver = 0,       // payload to service channel `channel_id` (0-10)
  IntercomRxActionChannelReady = 1,  // the other side opened `channel_id` (0-10)
  IntercomRxActionHeartbeat = 2,     // nothing to do
  IntercomRxActionReject = 3,        // no conforming peer sends this: a framing error
} IntercomRxActionType;

typedef struct {
  IntercomRxActionType type;
  uint8_t channel_id;
} IntercomRxAction;

// `frame` must be valid (intercom_frame_is_valid).
IntercomRxAction intercom_rx_action(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif
