/*
 * Walks the device's properties once at start-up and pushes each to the host as a fixed-size
 * record. omek_hal_info_get drives the walk and calls sl_info_send for each property, with the
 * open channel as context. Each record is built on the stack and sent before the next one, so no
 * list is held in memory.
 */
#include "sl_info.h"

#include <string.h>

#include "intercom.h"
#include "omek_check.h"
#include "omek_hal_info.h"
#include "omek_log.h"
#include "omek_record.h"

#define TAG "SlInfo"

// 129 + 129 + 1 = 259: with byte-sized members only, no padding is added.
static_assert(sizeof(SlInfoIntercomFrame) == 259, "channel-9 record layout");

static void copy_field(char* field, const char* text) {
  memset(field, 0, SL_INFO_FIELD_SIZE);
  // Text of 200 characters is cut to 128, and byte 128 keeps the zero from memset as terminator.
  // Clearing the whole field also keeps old stack contents out of the record.
  size_t length = strnlen(text, SL_INFO_FIELD_SIZE - 1);
  memcpy(field, text, length);
}

void sl_info_frame_fill(SlInfoIntercomFrame* frame, const char* key, const char* value, bool last) {
  copy_field(frame->key, key);
  copy_field(frame->value, value);
  frame->is_last = last ? 1 : 0;
}

static void sl_info_send(const char* key, const char* value, bool last, void* context) {
  IntercomChannel* channel = (IntercomChannel*)context;
  SlInfoIntercomFrame frame;
  sl_info_frame_fill(&frame, key, value, last);
  // Waits for room without limit, and a partial send is fatal because the host expects whole
  // records.
  omek_check(intercom_tx(channel, &frame, sizeof frame, OmekWaitForever) == sizeof frame);
}

void sl_info_on_system_start(void) {
  Intercom* intercom = (Intercom*)omek_record_open(RECORD_INTERCOM);
  IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdSlInfo, NULL, NULL);
  OMEK_LOG_D(TAG, "Sending info ...");
  omek_hal_info_get(sl_info_send, '_', channel);
  OMEK_LOG_D(TAG, "Info sent");
  omek_record_close(RECORD_INTERCOM);
}
