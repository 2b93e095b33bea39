// The parts of the frame module that need the runtime: the checked channel
// name lookup and the dump to the log.
#include "intercom_frame.h"

#include "omek_check.h"
#include "omek_log.h"
#include "omek_string.h"

// Payload bytes per dump line.
static const size_t dump_line_bytes = 32;

const char* intercom_channel_get_name(IntercomChannelId channel_id) {
  omek_check((unsigned)channel_id < IntercomChannelIdMax);
  return intercom_channel_names[channel_id];
}

void intercom_dump_frame(const IntercomFrame* frame) {
  OmekString* text = omek_string_alloc();
  // Copies, because the fields of a packed frame may be unaligned.
  uint8_t channel_id = frame->channel_id;
  uint16_t data_size = frame->data_size;
  uint16_t check = frame->check;
  omek_string_printf(text, "chan : %hhu\r\nsize : %hu\r\ndata : \r\n", channel_id, data_size);
  // The whole payload, not only data_size bytes: after a corrupt frame the
  // size itself is suspect, and the bytes past it show where the stream went.
  for (size_t i = 0; i < INTERCOM_FRAME_DATA_SIZE; i++) {
    if (i != 0 && i % dump_line_bytes == 0) omek_string_cat_str(text, "\r\n");
    omek_string_cat_printf(text, "%02X ", frame->data[i]);
  }
  omek_string_cat_printf(text, "\r\ncheck: 0x%04X\r\n", check);
  omek_log_puts(omek_string_get_cstr(text));
  omek_string_free(text);
}
