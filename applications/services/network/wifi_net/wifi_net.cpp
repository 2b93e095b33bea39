// The Wi-Fi data path (see wifi_net.h).
#include "wifi_net.h"

#include <string.h>

#include "lwip/ethip6.h"
#include "lwip/ip6_addr.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"
#include "network.h"
#include "omek_check.h"
#include "omek_log.h"

namespace {

const char* const TAG = "WifiNet";
constexpr size_t kEthernetMax = SL_WIFI_FRAME_MAX;  // 1514, no FCS

// The lwIP callbacks and SDK hooks below that get no context pointer reach the data path through
// this. It is set once, in wifi_net_tcpip_init.
WifiNet* instance = nullptr;

WifiNet* checked_instance() {
  omek_check(instance != nullptr);
  return instance;
}

void wifi_net_tcpip_unlock(WifiNet* net) { omek_check(omek_semaphore_release(net->tcpip_lock) == OmekStatusOk); }

// Runs callback(net) on LwipWorker and returns when it has run.
void wifi_net_tcpip_callback(tcpip_callback_fn callback, WifiNet* net) {
  // The callback must end with wifi_net_tcpip_unlock, or the caller waits for ever. One semaphore
  // serves every job, so only one thread at a time may hand jobs over. Calling this on LwipWorker
  // itself would deadlock, as the job could not run while its thread waits.
  omek_check(tcpip_callback(callback, net) == ERR_OK);
  omek_check(omek_semaphore_acquire(net->tcpip_lock, OmekWaitForever) == OmekStatusOk);
}

// --------------------------------------------------------------- lwIP side
err_t wifi_net_tcpip_output_callback(struct netif*, struct pbuf* p) {
  WifiNet* net = checked_instance();
  // A packet may come as a chain (headers in one buffer, data in others):
  // the NWP takes one contiguous frame, so a chain is gathered first.
  static uint8_t gather[kEthernetMax];  // LwipWorker only
  const void* frame = p->payload;
  if (p->next != nullptr) {
    // The size test must come before the copy: a chain of 1600 bytes does not fit the 1514-byte
    // buffer and is counted as a drop.
    if (p->tot_len > sizeof gather) {
      net->tx_drop_count = net->tx_drop_count + 1;
      OMEK_LOG_W(TAG, "TX: Dropped packet (%lu total), reason: 0x%lX", (unsigned long)net->tx_drop_count,
                 (unsigned long)SL_STATUS_INVALID_PARAMETER);
      return ERR_IF;
    }
    pbuf_copy_partial(p, gather, p->tot_len, 0);
    frame = gather;
  }
  sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, frame, p->tot_len);
  // lwIP keeps ownership of p whatever is returned, so nothing is freed here.
  return status == SL_STATUS_OK ? ERR_OK : ERR_IF;
}

// netif_add_noaddr calls this on LwipWorker. The MAC address is not set here because
// wifi_net_tcpip_init has already stored it.
err_t wifi_net_tcpip_netif_init_callback(struct netif* netif) {
  network_netif_assign_name(netif, NetworkNetifWifi);
  // ethip6_output finds the neighbour's MAC address, adds the Ethernet header and passes the frame
  // on to linkoutput.
  netif->output_ip6 = ethip6_output;
  netif->linkoutput = wifi_net_tcpip_output_callback;
  netif->mtu = 1500;
  // tcpip_input checks the ETHARP flag to recognise Ethernet frames; without it they would be
  // parsed as bare IP packets. MLD6 lets lwIP join the multicast groups that neighbour discovery
  // uses.
  netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP | NETIF_FLAG_MLD6;
  return ERR_OK;
}

void wifi_net_tcpip_add_netif_callback(void* context) {
  auto* net = static_cast<WifiNet*>(context);
  // With tcpip_input as the input function, a frame from another thread is queued for LwipWorker,
  // so the receive hook may call it directly.
  omek_check(netif_add_noaddr(&net->netif, nullptr, wifi_net_tcpip_netif_init_callback, tcpip_input) != nullptr);
  netif_set_default(&net->netif);
  wifi_net_tcpip_unlock(net);
}

void wifi_net_tcpip_netif_status_callback(struct netif* netif) {
  WifiNet* net = checked_instance();
  uint8_t state = netif_ip6_addr_state(netif, 0);
  OMEK_LOG_D(TAG, "Netif ipv6 addr status changed: 0x%02x", state);
  // VALID is a bit that a preferred address also carries, so a mask test accepts both. DUPLICATED
  // is a separate value and is compared whole. A tentative address matches neither and wakes
  // nobody.
  if (state & IP6_ADDR_VALID) {
    OMEK_LOG_D(TAG, "IPv6 address is valid");
    omek_semaphore_release(net->ipv6_ready_semaphore);  // already released: one wake-up is enough
  } else if (state == IP6_ADDR_DUPLICATED) {
    OMEK_LOG_W(TAG, "Duplicate IPv6 address detected (possible false positive)");
    omek_semaphore_release(net->ipv6_ready_semaphore);
  }
}

void wifi_net_tcpip_netif_up_callback(void* context) {
  auto* net = static_cast<WifiNet*>(context);
  // The last connection's address must not answer for this one: the status
  // callback runs inside netif_set_up and would see it still valid.
  netif_ip6_addr_set_state(&net->netif, 0, IP6_ADDR_INVALID);
  // The interface and its link must be up before the address can make progress, so both calls come
  // before its creation.
  netif_set_up(&net->netif);
  netif_set_link_up(&net->netif);
  net->netif.ip6_autoconfig_enabled = 1;
  // The 1 asks for an address built from the MAC: 02:00:00:11:22:33 becomes fe80::ff:fe11:2233.
  // The new address then reports its state through the status callback.
  netif_create_ip6_linklocal_address(&net->netif, 1);
  wifi_net_tcpip_unlock(net);
}

// The address state is left as it was, which is why the next up sequence has to invalidate it.
void wifi_net_tcpip_netif_down_callback(void* context) {
  auto* net = static_cast<WifiNet*>(context);
  netif_set_link_down(&net->netif);
  netif_set_down(&net->netif);
  wifi_net_tcpip_unlock(net);
}

// ------------------------------------------------------------ receive side
void wifi_net_tcpip_input(WifiNet* net, const uint8_t* frame, size_t length) {
  // A pool allocation may be a chain of several buffers, so the frame is copied in with pbuf_take
  // and not a plain memcpy.
  struct pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(length), PBUF_POOL);
  if (p == nullptr) return;  // lwIP's pool statistics count the shortage
  omek_check(pbuf_take(p, frame, static_cast<u16_t>(length)) == ERR_OK);
  // On success lwIP owns the buffer and frees it later. If it refuses, the buffer is still ours
  // and must go back to the pool.
  if (net->netif.input(p, &net->netif) != ERR_OK) pbuf_free(p);
}

void wifi_net_intercom_input(WifiNet* net, const uint8_t* frame, size_t length) {
  size_t sent = 0;
  if (net->data_channel != nullptr) sent = intercom_tx(net->data_channel, frame, length, WIFI_NET_HOST_TX_TIMEOUT_MS);
  // With no channel open, sent stays 0, so the frame takes the same path as one the link refused
  // or took only in part.
  if (sent < length) {
    net->rx_drop_count = net->rx_drop_count + 1;
    OMEK_LOG_W(TAG, "RX: Dropped packet (%lu total)", (unsigned long)net->rx_drop_count);
  }
}

}  // namespace

extern "C" {

void wifi_net_tcpip_init(WifiNet* net, const sl_mac_address_t* mac_addr) {
  omek_check(instance == nullptr && net != nullptr && mac_addr != nullptr);
  instance = net;
  net->tcpip_lock = omek_semaphore_alloc(1, 0);
  // The maximum count is 1, so repeated releases collapse into a single wake-up.
  net->ipv6_ready_semaphore = omek_semaphore_alloc(1, 0);
  net->netif.hwaddr_len = 6;
  memcpy(net->netif.hwaddr, mac_addr->octet, 6);
  // Runs last: the job signals tcpip_lock when done, and the interface should have its MAC address
  // before lwIP knows it.
  wifi_net_tcpip_callback(wifi_net_tcpip_add_netif_callback, net);
}

WifiNet* wifi_net_get_instance(void) { return instance; }

void wifi_net_tcpip_netif_up(WifiNet* net) {
  // A release left over from an earlier wait that timed out is not this
  // address's readiness.
  while (omek_semaphore_acquire(net->ipv6_ready_semaphore, 0) == OmekStatusOk) {
  }
  LOCK_TCPIP_CORE();
  // The status callback is installed only for the length of this wait, so later address changes do
  // not touch the semaphore.
  netif_set_status_callback(&net->netif, wifi_net_tcpip_netif_status_callback);
  UNLOCK_TCPIP_CORE();
  wifi_net_tcpip_callback(wifi_net_tcpip_netif_up_callback, net);
  OmekStatus status = omek_semaphore_acquire(net->ipv6_ready_semaphore, WIFI_NET_IPV6_READY_TIMEOUT_MS);
  LOCK_TCPIP_CORE();
  netif_set_status_callback(&net->netif, nullptr);
  UNLOCK_TCPIP_CORE();
  // A timeout is not an error for the caller: the join still counts as successful, possibly
  // without a usable address. Other failures of the wait are fatal.
  if (status == OmekStatusErrorTimeout) {
    OMEK_LOG_W(TAG, "IPv6 configuration failed in %d ms, continuing anyway", (int)WIFI_NET_IPV6_READY_TIMEOUT_MS);
  } else {
    omek_check(status == OmekStatusOk);
  }
  char text[IP6ADDR_STRLEN_MAX];
  LOCK_TCPIP_CORE();
  ip6addr_ntoa_r(netif_ip6_addr(&net->netif, 0), text, sizeof text);
  UNLOCK_TCPIP_CORE();
  OMEK_LOG_I(TAG, "IPv6 link-local addr: %s", text);
}

void wifi_net_tcpip_netif_down(WifiNet* net) { wifi_net_tcpip_callback(wifi_net_tcpip_netif_down_callback, net); }

void wifi_net_intercom_open(WifiNet* net, Intercom* intercom) {
  IntercomChannel* channel = intercom_channel_open(intercom, IntercomChannelIdWifiData, wifi_net_intercom_rx_callback, net);
  // Written only after the open has returned, so until then the receive hook sees NULL and counts
  // host-bound frames as drops.
  net->data_channel = channel;
}

// Runs inside the host link's receive loop, which arms its next transfer only after this returns.
// A slow send here therefore holds up the frames of every channel.
void wifi_net_intercom_rx_callback(const void* data, size_t data_size, void* context) {
  auto* net = static_cast<WifiNet*>(context);
  omek_check(net != nullptr);
  // Frames that fail this test have their own counter, apart from those the NWP refused.
  if (!wifi_net_host_frame_valid(data_size)) {
    net->tx_invalid_count = net->tx_invalid_count + 1;
    OMEK_LOG_W(TAG, "TX: Dropped short frame of %lu bytes (%lu total)", (unsigned long)data_size,
               (unsigned long)net->tx_invalid_count);
    return;
  }
  sl_status_t status = sl_wifi_send_raw_data_frame(SL_WIFI_CLIENT_INTERFACE, data, static_cast<uint16_t>(data_size));
  if (status != SL_STATUS_OK) {
    net->tx_drop_count = net->tx_drop_count + 1;
    OMEK_LOG_W(TAG, "TX: Dropped packet (%lu total), reason: 0x%lX", (unsigned long)net->tx_drop_count,
               (unsigned long)status);
  }
}

// ------------------------------------------------------------- SDK hooks
sl_status_t sl_net_wifi_client_init(sl_net_interface_t, const void* configuration, void*, sl_net_event_handler_t) {
  return sl_wifi_init(static_cast<const sl_wifi_device_configuration_t*>(configuration), nullptr,
                      sl_wifi_default_event_handler);
}

// The order is profile, join, interface up. A failure in either of the first two returns before
// lwIP is touched, so the interface stays down.
sl_status_t sl_net_wifi_client_up(sl_net_interface_t, sl_net_profile_id_t profile_id) {
  WifiNet* net = checked_instance();
  sl_net_wifi_client_profile_t profile;
  memset(&profile, 0, sizeof profile);
  sl_status_t status = sl_net_get_profile(SL_NET_WIFI_CLIENT_1_INTERFACE, profile_id, &profile);
  if (status != SL_STATUS_OK) return status;
  status = sl_wifi_connect(SL_WIFI_CLIENT_INTERFACE, &profile.config, 120000);
  if (status != SL_STATUS_OK) return status;
  wifi_net_tcpip_netif_up(net);
  return SL_STATUS_OK;
}

sl_status_t sl_net_wifi_client_down(sl_net_interface_t) {
  // The interface goes down first, so lwIP stops using the link before the station leaves the
  // network. It stays down even if the disconnect then fails.
  wifi_net_tcpip_netif_down(checked_instance());
  return sl_wifi_disconnect(SL_WIFI_CLIENT_INTERFACE);
}

sl_status_t sl_net_wifi_ap_init(sl_net_interface_t, const void*, void*, sl_net_event_handler_t) {
  return SL_STATUS_NOT_SUPPORTED;
}
sl_status_t sl_net_wifi_ap_up(sl_net_interface_t, sl_net_profile_id_t) { return SL_STATUS_NOT_SUPPORTED; }
sl_status_t sl_net_wifi_ap_down(sl_net_interface_t) { return SL_STATUS_NOT_SUPPORTED; }

sl_status_t sl_si91x_host_process_data_frame(sl_wifi_interface_t, sl_wifi_buffer_t* buffer) {
  WifiNet* net = checked_instance();
  // The SDK gives no data for a descriptor whose length runs past the buffer.
  const uint8_t* start = sl_si91x_host_get_buffer_data(buffer, 0, nullptr);
  // This compares the whole state, which is stricter than the VALID bit: a tentative or deprecated
  // address gives false.
  bool preferred = netif_ip6_addr_state(&net->netif, 0) == IP6_ADDR_PREFERRED;
  WifiNetRxFrame rx;
  // A null start is passed with size 0, so it is never described as readable data.
  WifiNetRoute route = wifi_net_rx_route(start, start != nullptr ? sizeof *buffer : 0, net->netif.hwaddr, preferred, &rx);
  switch (route) {
    case WifiNetRouteInvalid:
      net->rx_invalid_count = net->rx_invalid_count + 1;
      OMEK_LOG_W(TAG, "RX: Dropped frame with length %lu (%lu total)", (unsigned long)rx.announced,
                 (unsigned long)net->rx_invalid_count);
      break;
    case WifiNetRouteReflected:
      // These frames are logged but not counted, unlike the invalid ones.
      OMEK_LOG_W(TAG, "Dropping packet");
      break;
    case WifiNetRouteLwip:
      wifi_net_tcpip_input(net, rx.frame, rx.length);
      break;
    case WifiNetRouteHost:
      wifi_net_intercom_input(net, rx.frame, rx.length);
      break;
  }
  // Dropped frames also return OK, so the SDK never sees a loss here as an error; the counters and
  // the log show it.
  return SL_STATUS_OK;
}

}  // extern "C"
