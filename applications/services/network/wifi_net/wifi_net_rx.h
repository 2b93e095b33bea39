// The Wi-Fi data path's decisions on bytes alone: where a frame the NWP
// received goes (lwIP, the host, or nowhere) and whether a host frame can be
// an Ethernet frame. No state and no lwIP: callable from any context (the
// SDK's receive hook and the host link's receive callback call it), and from
// fuzz targets.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Minimum Ethernet frame without FCS; shorter received frames are padded.
#define WIFI_NET_FRAME_MIN 60u
// The NWP's receive descriptor in front of each frame (bytes 0-1: length,
// little-endian).
#define WIFI_NET_RX_DESCRIPTOR_SIZE 16u

typedef enum {
  WifiNetRouteInvalid = 0,  // the descriptor's length is impossible: dropped and counted
  WifiNetRouteLwip,         // IPv6: to lwIP
  WifiNetRouteHost,         // anything else: to the host on channel 2
  WifiNetRouteReflected,    // our own IPv6 multicast coming back while the address is not preferred yet
} WifiNetRoute;

typedef struct {
  const uint8_t* frame;  // into the buffer, or into `padded`
  size_t length;         // WIFI_NET_FRAME_MIN..1514
  size_t announced;      // the descriptor's length, as given
  uint8_t padded[WIFI_NET_FRAME_MIN];
} WifiNetRxFrame;

// Routes the frame in `buffer` (descriptor, then the frame; `buffer_size`
// bytes may be read). `mac` is the station's; `address_preferred` tells
// whether the link-local address is preferred (then nothing is taken for a
// reflection). A frame shorter than WIFI_NET_FRAME_MIN is padded with zeros
// in `out->padded`; nothing past the descriptor's length is read.
WifiNetRoute wifi_net_rx_route(const uint8_t* buffer, size_t buffer_size, const uint8_t mac[6],
                               bool address_preferred, WifiNetRxFrame* out);

// True when `size` bytes from the host can be an Ethernet frame for the NWP.
bool wifi_net_host_frame_valid(size_t size);

#ifdef __cplusplus
}
#endif
