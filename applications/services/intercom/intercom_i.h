// Inside the host link service: the service record, the channels, the meta
// frames and the steps shared between its files. Only this folder includes
// it.
#pragma once

#include "intercom.h"
#include "omek_event_loop.h"
#include "omek_event_loop_timer.h"
#include "omek_hal_serial.h"
#include "omek_sync.h"
#include "omek_thread.h"

#ifdef __cplusplus
extern "C" {
#endif

#define INTERCOM_TAG "Intercom"
#define INTERCOM_META_TAG "IntercomMeta"
#define INTERCOM_CHANNEL_TAG "IntercomChannel"
#define INTERCOM_SYNC_TAG "IntercomSync"

#define INTERCOM_BAUD_RATE 11250000u
#define INTERCOM_TX_TIMEOUT_MS 1000u
#define INTERCOM_HEARTBEAT_PERIOD_MS 5000u
#define INTERCOM_RX_STACK 2048u
#define INTERCOM_HEARTBEAT_STACK 768u

typedef enum {
  IntercomChannelFlagReady = 1,
} IntercomChannelFlag;

typedef enum {
  IntercomCustomEventStatusChanged = 1,
  IntercomCustomEventFrameSent = 2,
  IntercomCustomEventDataAvailable = 4,
} IntercomCustomEvent;

typedef enum {
  IntercomRxThreadFlagFrameReceived = 1,
  IntercomRxThreadFlagErrorOccurred = 2,
} IntercomRxThreadFlag;

typedef enum {
  IntercomMetaFrameTypeChannelReady = 0,
  IntercomMetaFrameTypeHeartbeat = 1,
  IntercomMetaFrameTypeMax = 2,
} IntercomMetaFrameType;

// The payload of a meta frame (channel 11, 2 bytes).
typedef struct __attribute__((packed)) {
  uint8_t type;  // IntercomMetaFrameType
  union {
    struct __attribute__((packed)) {
      uint8_t channel_id;
    } channel_ready;
    uint8_t reserved;  // 0 in a heartbeat
  };
} IntercomMetaFrame;

struct IntercomChannel {
  Intercom* owner;
  OmekEventFlag* flags;
  IntercomRxCallback rx_callback;
  void* rx_callback_context;
};

struct Intercom {
  OmekEventLoop* event_loop;
  OmekSemaphore* tx_semaphore;
  OmekEventLoopTimer* tx_timer;
  OmekHalSerialHandle* serial;
  OmekState* state;
  IntercomChannel channels[IntercomChannelIdMax];
  IntercomFrame tx_frame;
  IntercomFrame rx_frame;
  OmekThread* rx_thread;
  OmekThread* heartbeat_thread;
};

void intercom_set_status(Intercom* instance, IntercomStatus new_status);
IntercomStatus intercom_get_status(Intercom* instance);
size_t intercom_tx_internal(Intercom* instance, uint8_t channel_id, const void* data, size_t data_size,
                            uint32_t timeout_ticks);

void intercom_channel_init(IntercomChannel* channel, Intercom* owner);
void intercom_channel_set_callback(IntercomChannel* channel, IntercomRxCallback callback, void* context);
void intercom_channel_call_callback(IntercomChannel* channel, const void* data, size_t size);
bool intercom_channel_wait_until_ready(IntercomChannel* channel, uint32_t timeout);
void intercom_channel_mark_as_ready(IntercomChannel* channel);

void intercom_meta_activate_channel(Intercom* instance, IntercomChannelId channel_id);
void intercom_meta_send_heartbeat(Intercom* instance);
// Acts on a received meta frame. Returns false for a frame no conforming
// peer sends (wrong size, unknown type, a channel above 10).
bool intercom_meta_process_frame(Intercom* instance, const IntercomFrame* frame);

// Hands one valid received frame to its channel or to meta processing.
// Returns false for a frame no conforming peer sends (a channel above 11, a
// malformed meta frame): the caller treats it as a framing error.
bool intercom_dispatch_frame(Intercom* instance, const IntercomFrame* frame);

void intercom_start_rx_thread(Intercom* instance);
void intercom_start_heartbeat_thread(Intercom* instance);

// The link synchronisation on an initialised port: presence on CTS, then
// the commit-hash handshake, within 2000 ms.
bool intercom_sync_serial(OmekHalSerialHandle* serial);
const char* intercom_get_control_string(void);

#ifdef __cplusplus
}
#endif
