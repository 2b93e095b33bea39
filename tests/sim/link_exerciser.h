// A test-only user of the host link's Debug channel (10, never opened by the
// product), built into velkor-sim-test for end-to-end tests and the link
// benchmark. Once the host announces channel 10 it sends a 2500-byte
// greeting (bytes i * 13) in one intercom_tx, then serves commands, each
// the first byte of a frame from the host:
//   'T' n (u32 LE)  send n bytes (i * 13) in one intercom_tx
//   'S' n (u32 LE)  send n frames of 1019 bytes, as fast as the link goes
//   'C'             reply 'C' bytes (u32 LE) frames (u32 LE) received since
//                   the last 'C' (every frame of the host counts)
// Any other frame is only counted.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the exerciser's thread (firmware context).
void link_exerciser_start(void);

#ifdef __cplusplus
}
#endif
