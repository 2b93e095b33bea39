// Frames from the air as the NWP hands them over (a 16-byte descriptor with
// the length, then the frame) into the data path's receive dispatch: the
// length is checked against the buffer and an Ethernet frame's bounds, short
// frames are padded from zeros, IPv6 goes to lwIP (unless it is our own
// multicast coming back before the address is preferred), everything else to
// the host. The first input byte chooses the station MAC's match and the
// address state; the rest is the buffer, read nowhere past its end.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "wifi_net_rx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t control = data[0];
  // An exact-size copy: ASan sees any read past the buffer.
  std::vector<uint8_t> buffer(data + 1, data + size);
  const bool preferred = control & 1;
  // The station MAC: the frame's own source (a reflection) or another.
  uint8_t mac[6] = {0x02, 0x56, 0x4b, 0x00, 0x00, 0x01};
  const size_t source = WIFI_NET_RX_DESCRIPTOR_SIZE + 6;
  if ((control & 2) && buffer.size() >= source + 6) memcpy(mac, &buffer[source], 6);

  WifiNetRxFrame rx;
  memset(&rx, 0xA5, sizeof rx);
  WifiNetRoute route = wifi_net_rx_route(buffer.empty() ? nullptr : buffer.data(), buffer.size(), mac, preferred, &rx);

  // The same bytes as a host frame on channel 2: the NWP takes 14..1514.
  FUZZ_CHECK(wifi_net_host_frame_valid(buffer.size()) == (buffer.size() >= 14 && buffer.size() <= 1514));

  const size_t announced = buffer.size() >= 2 ? size_t(buffer[0]) | size_t(buffer[1]) << 8 : 0;
  const bool fits = buffer.size() >= WIFI_NET_RX_DESCRIPTOR_SIZE && announced >= 14 && announced <= 1514 &&
                    announced <= buffer.size() - WIFI_NET_RX_DESCRIPTOR_SIZE;
  if (!fits) {
    FUZZ_CHECK(route == WifiNetRouteInvalid);
    FUZZ_CHECK(rx.frame == nullptr && rx.length == 0);
    return 0;
  }
  FUZZ_CHECK(route != WifiNetRouteInvalid);
  FUZZ_CHECK(rx.announced == announced);
  FUZZ_CHECK(rx.length == (announced < WIFI_NET_FRAME_MIN ? WIFI_NET_FRAME_MIN : announced));
  const uint8_t* frame = &buffer[WIFI_NET_RX_DESCRIPTOR_SIZE];
  // The frame as received, then zeros up to the minimum.
  FUZZ_CHECK(memcmp(rx.frame, frame, announced) == 0);
  for (size_t i = announced; i < rx.length; i++) FUZZ_CHECK(rx.frame[i] == 0);
  if (announced < WIFI_NET_FRAME_MIN) FUZZ_CHECK(rx.frame == rx.padded);
  else FUZZ_CHECK(rx.frame == frame);

  const bool ipv6 = frame[12] == 0x86 && frame[13] == 0xDD;
  const bool reflected = !preferred && memcmp(frame + 6, mac, 6) == 0 && memcmp(frame, mac, 6) != 0;
  FUZZ_CHECK(route == (!ipv6 ? WifiNetRouteHost : reflected ? WifiNetRouteReflected : WifiNetRouteLwip));
  return 0;
}
