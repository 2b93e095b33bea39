// The host link's frame: a fixed 1024-byte, checksummed unit tagged with a
// channel number, the only thing that crosses the link after synchronisation.
// This module builds, checks, names and dumps frames; it moves nothing.
// Checksum, validity and build are pure functions with no runtime behind them
// (any thread, interrupts, and the host-side tools link them); the channel
// name lookup and the dump use the fatal check and the log and so need the
// runtime. Frames are owned by the caller.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every frame on the wire is this long, whatever its payload size.
#define INTERCOM_FRAME_SIZE 1024u
// Payload capacity: the frame minus channel (1), size (2) and check (2).
#define INTERCOM_FRAME_DATA_SIZE 1019u

typedef enum {
  IntercomChannelIdInput = 0,
  IntercomChannelIdWifiControl = 1,
  IntercomChannelIdWifiData = 2,
  IntercomChannelIdStatusLights = 3,
  IntercomChannelIdCli = 4,
  IntercomChannelIdBle = 5,
  IntercomChannelIdCryptoBackup = 6,
  IntercomChannelIdTlsCrypto = 7,
  IntercomChannelIdMatter = 8,
  IntercomChannelIdSlInfo = 9,
  IntercomChannelIdDebug = 10,
  // Number of service channels, and the channel number of meta frames.
  IntercomChannelIdMax = 11,
} IntercomChannelId;

// Wire format, little-endian. Bytes of `data` at and after `data_size` are
// not significant: they are neither cleared by a sender nor checked.
typedef struct __attribute__((packed)) {
  uint8_t channel_id;                    // 0-10 a service channel, 11 meta
  uint16_t data_size;                    // meaningful payload bytes, 0-1019
  uint8_t data[INTERCOM_FRAME_DATA_SIZE];
  uint16_t check;                        // intercom_frame_get_checksum
} IntercomFrame;

#ifdef __cplusplus
static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes on the wire");
#else
_Static_assert(sizeof(IntercomFrame) == INTERCOM_FRAME_SIZE, "a frame is 1024 bytes on the wire");
#endif

// Channel names for log lines, indexed by channel id 0-10.
extern const char* const intercom_channel_names[IntercomChannelIdMax];

// The name of service channel `channel_id`. Fatal check: `channel_id` <= 10.
const char* intercom_channel_get_name(IntercomChannelId channel_id);

// The frame's 16-bit shift-and-xor checksum over its header and meaningful
// payload, bytes 0 .. data_size + 2: per byte b, a = b ^ (c >> 8) and
// c = (a << 1) ^ (a << 2) ^ a ^ (c << 8), truncated to 16 bits, from c = 0.
// Check values: channel 4 with "abc" gives 0x8461, the heartbeat meta frame
// (0B 02 00 01 00) 0x2EE5, an empty frame on channel 0 gives 0x0000. A
// `data_size` above 1019 counts as 1019, so the sum never leaves the frame
// (such a frame is never valid anyway).
uint16_t intercom_frame_get_checksum(const IntercomFrame* frame);

// True when `data_size` is at most 1019 and `check` equals the checksum. Safe
// on any 1024 bytes, so it is the first thing done with a received frame.
bool intercom_frame_is_valid(const IntercomFrame* frame);

// Fills `frame` for `channel_id` (0-11) with the first min(data_size, 1019)
// bytes of `data` (which may be null when `data_size` is 0) and its checksum.
// Payload bytes past the copied ones keep whatever the frame held. Returns the
// number of bytes taken from `data`.
size_t intercom_build_frame(IntercomFrame* frame, IntercomChannelId channel_id, const void* data, size_t data_size);

// Writes a hex dump of the whole frame (header, all 1019 payload bytes, check)
// to the log outputs in one piece, for the post-mortem of a corrupt frame.
// Allocates from the firmware heap; threads only.
void intercom_dump_frame(const IntercomFrame* frame);

#ifdef __cplusplus
}
#endif
