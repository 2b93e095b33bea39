// The Wi-Fi data path's decisions on bytes alone (see wifi_net_rx.h).
#include "wifi_net_rx.h"

#include <string.h>

namespace {

constexpr uint16_t kEtherTypeIpv6 = 0x86DD;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kEthernetMax = 1514;  // no FCS

}  // namespace

extern "C" {

WifiNetRoute wifi_net_rx_route(const uint8_t* buffer, size_t buffer_size, const uint8_t mac[6],
                               bool address_preferred, WifiNetRxFrame* out) {
  out->frame = nullptr;
  out->length = 0;
  out->announced = 0;
  if (buffer == nullptr || buffer_size < WIFI_NET_RX_DESCRIPTOR_SIZE) return WifiNetRouteInvalid;
  // The length comes from the NWP's descriptor: never trust it past the
  // buffer or an Ethernet frame's size.
  size_t length = static_cast<size_t>(buffer[0]) | (static_cast<size_t>(buffer[1]) << 8);
  out->announced = length;
  if (length < kEthernetHeader || length > kEthernetMax || length > buffer_size - WIFI_NET_RX_DESCRIPTOR_SIZE)
    return WifiNetRouteInvalid;
  const uint8_t* frame = buffer + WIFI_NET_RX_DESCRIPTOR_SIZE;
  if (length < WIFI_NET_FRAME_MIN) {
    memset(out->padded, 0, sizeof out->padded);
    memcpy(out->padded, frame, length);
    frame = out->padded;
    length = WIFI_NET_FRAME_MIN;
  }
  out->frame = frame;
  out->length = length;
  uint16_t ether_type = static_cast<uint16_t>((frame[12] << 8) | frame[13]);
  if (ether_type != kEtherTypeIpv6) return WifiNetRouteHost;
  // Our own multicast comes back from the air; during duplicate-address
  // detection it would count as another node holding our address.
  if (!address_preferred && memcmp(frame + 6, mac, 6) == 0 && memcmp(frame, mac, 6) != 0)
    return WifiNetRouteReflected;
  return WifiNetRouteLwip;
}

bool wifi_net_host_frame_valid(size_t size) { return size >= kEthernetHeader && size <= kEthernetMax; }

}  // extern "C"
