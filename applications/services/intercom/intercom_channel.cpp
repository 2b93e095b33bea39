/*
 * Pairs each channel's receive callback with an event flag that says whether the channel may be
 * sent on. Opening stores the callback and then activates the channel; intercom_tx waits on the
 * flag before its first frame.
 */
#include "intercom_i.h"
#include "omek_check.h"
#include "omek_log.h"

void intercom_channel_init(IntercomChannel* channel, Intercom* owner) {
  channel->owner = owner;
  channel->flags = omek_event_flag_alloc();
  channel->rx_callback = NULL;
  channel->rx_callback_context = NULL;
}

void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context) {
  // The context goes in first, because a non-NULL callback is what intercom_channel_call_callback
  // takes as leave to call.
  channel->rx_callback_context = context;
  channel->rx_callback = callback;
}

void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size) {
  if (channel->rx_callback == NULL) {
    OMEK_LOG_W(INTERCOM_CHANNEL_TAG, "Receive callback is NOT set, but other side is sending data");
    return;
  }
  channel->rx_callback(data, size, channel->rx_callback_context);
}

bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout) {
  // The flag is not cleared by the wait, so one announcement serves every later send. With a zero
  // timeout an unset flag may show as a resource error, which then means "not ready"; with another
  // timeout that error is fatal.
  uint32_t r = omek_event_flag_wait(channel->flags, IntercomChannelFlagReady, OmekFlagWaitAny | OmekFlagNoClear, timeout);
  if (r == OmekFlagErrorTimeout || (timeout == 0 && r == OmekFlagErrorResource)) return false;
  omek_check(!(r & OmekFlagError));
  return true;
}

void intercom_channel_mark_as_ready(IntercomChannel* channel) {
  omek_event_flag_set(channel->flags, IntercomChannelFlagReady);
}

IntercomChannel* intercom_channel_open(Intercom* instance, IntercomChannelId channel_id, IntercomRxCallback callback,
                                       void* context) {
  omek_check(instance);
  // Also refuses 11, the number of meta frames, which has no entry in the array.
  omek_check(channel_id < IntercomChannelIdMax);
  IntercomChannel* channel = &instance->channels[channel_id];
  intercom_channel_set_callback(channel, callback, context);
  intercom_meta_activate_channel(instance, channel_id);
  OMEK_LOG_D(INTERCOM_META_TAG, "THIS side ready: %s", intercom_channel_get_name(channel_id));
  return channel;
}
