// Frame checksum, validity and construction: pure code, no runtime.
#include "intercom_frame.h"

#include <string.h>

const char* const intercom_channel_names[IntercomChannelIdMax] = {
    "Input", "Wifi", "WifiData", "StatusLights", "Cli", "Ble", "CryptoBackup", "TlsCrypto", "Matter", "SlInfo", "Debug",
};

// Header bytes covered by the checksum before the payload: channel and size.
static const size_t header_size = 3;

uint16_t intercom_frame_get_checksum(const IntercomFrame* frame) {
  size_t meaningful = frame->data_size;
  if (meaningful > INTERCOM_FRAME_DATA_SIZE) meaningful = INTERCOM_FRAME_DATA_SIZE;
  // The frame is packed and has no padding, so its bytes are the wire bytes.
  const uint8_t* bytes = (const uint8_t*)frame;
  uint16_t c = 0;
  for (size_t i = 0; i < header_size + meaningful; i++) {
    uint8_t a = (uint8_t)(bytes[i] ^ (c >> 8));
    c = (uint16_t)((a << 1) ^ (a << 2) ^ a ^ (c << 8));
  }
  return c;
}

bool intercom_frame_is_valid(const IntercomFrame* frame) {
  if (frame->data_size > INTERCOM_FRAME_DATA_SIZE) return false;
  return frame->check == intercom_frame_get_checksum(frame);
}

size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data, size_t data_size) {
  size_t taken = data_size < INTERCOM_FRAME_DATA_SIZE ? data_size : INTERCOM_FRAME_DATA_SIZE;
  if (taken > 0) memcpy(frame->data, data, taken);
  frame->channel_id = (uint8_t)channel_id;
  frame->data_size = (uint16_t)taken;
  frame->check = intercom_frame_get_checksum(frame);
  return taken;
}
