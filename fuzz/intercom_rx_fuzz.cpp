// Arbitrary bytes from the host into the firmware's receive path: the frame
// check, then what the receiver does with a valid frame (deliver to a
// service channel, act on a meta frame, or reject it as a framing error).
//
// The input is cut into 1024-byte frames, as the receive DMA does; a last
// piece shorter than a frame is the start of one whose other bytes are zero,
// so a short input is a whole frame too and the fuzzer reaches the frame
// rules without growing inputs past 1 KiB first. The first byte chooses the
// mode: bit 6 set gives every frame its correct check first, so the run
// explores well-summed frames (channels, meta frames, sizes) instead of
// stopping at the checksum. Every decision is
// checked against the frame rules written out here, and deliveries index a
// channel table of exactly 11 entries, as the firmware's does.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "intercom_frame.h"
#include "intercom_rx_action.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fix_checks = data[0] & 0x40;
  data++;
  size--;
  unsigned delivered[IntercomChannelIdMax] = {};
  bool ready[IntercomChannelIdMax] = {};
  for (size_t at = 0; at < size; at += sizeof(IntercomFrame)) {
    IntercomFrame frame;
    memset(&frame, 0, sizeof frame);
    memcpy(&frame, data + at, size - at < sizeof frame ? size - at : sizeof frame);
    if (fix_checks) frame.check = intercom_frame_get_checksum(&frame);
    if (!intercom_frame_is_valid(&frame)) {
      FUZZ_CHECK(frame.data_size > INTERCOM_FRAME_DATA_SIZE || frame.check != intercom_frame_get_checksum(&frame));
      continue;  // a framing error: the link stops here
    }
    FUZZ_CHECK(frame.data_size <= INTERCOM_FRAME_DATA_SIZE);
    IntercomRxAction action = intercom_rx_action(&frame);
    // Building a frame from a valid frame's channel (0-11, what a sender
    // may build) and payload gives the same frame check.
    if (frame.channel_id <= IntercomChannelIdMax) {
      IntercomFrame rebuilt;
      FUZZ_CHECK(intercom_build_frame(&rebuilt, IntercomChannelId(frame.channel_id), frame.data, frame.data_size) ==
                 frame.data_size);
      FUZZ_CHECK(rebuilt.check == frame.check && rebuilt.data_size == frame.data_size);
    }
    switch (action.type) {
      case IntercomRxActionDeliver: {
        FUZZ_CHECK(frame.channel_id < IntercomChannelIdMax && action.channel_id == frame.channel_id);
        delivered[action.channel_id]++;
        volatile uint8_t sum = 0;  // the callback reads the whole payload
        for (size_t i = 0; i < frame.data_size; i++) sum = uint8_t(sum + frame.data[i]);
        (void)sum;
        break;
      }
      case IntercomRxActionChannelReady:
        FUZZ_CHECK(frame.channel_id == IntercomChannelIdMax && frame.data_size == 2 && frame.data[0] == 0);
        FUZZ_CHECK(action.channel_id == frame.data[1] && action.channel_id < IntercomChannelIdMax);
        ready[action.channel_id] = true;
        break;
      case IntercomRxActionHeartbeat:
        FUZZ_CHECK(frame.channel_id == IntercomChannelIdMax && frame.data_size == 2 && frame.data[0] == 1);
        break;
      case IntercomRxActionReject: {
        bool conforming_meta = frame.channel_id == IntercomChannelIdMax && frame.data_size == 2 &&
                               (frame.data[0] == 1 || (frame.data[0] == 0 && frame.data[1] < IntercomChannelIdMax));
        FUZZ_CHECK(frame.channel_id > IntercomChannelIdMax || (frame.channel_id == IntercomChannelIdMax && !conforming_meta));
        break;
      }
      default: FUZZ_CHECK(false);
    }
  }
  (void)ready;
  return 0;
}
