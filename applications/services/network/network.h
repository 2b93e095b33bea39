// The network service: starts lwIP's thread ("LwipWorker") from its start-up
// hook, then creates the record "network" so that users of the IP stack
// (the Wi-Fi service, Matter) wait until it runs. Names the interfaces.
//
// Contexts: network_on_system_start runs once in a hook thread; the other
// calls from any thread. Owns nothing after start-up (the record has no
// object behind it).
#pragma once

#include "lwip/netif.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_NETWORK "network"

typedef enum {
  NetworkNetifWifi = 0,
  NetworkNetifUsb = 1,
  NetworkNetifCount = 2,
} NetworkNetif;

typedef struct Network Network;

// Start-up hook: lwIP's thread started, then the record "network".
void network_on_system_start(void);
// Writes the two-character name of `id` ("WL", "EX") into `netif`; `id`
// must be below NetworkNetifCount (fatal check).
void network_netif_assign_name(struct netif* netif, NetworkNetif id);
// Per-thread preparation for users of the IP stack: nothing to do here.
void network_init_current_thread(Network* network);

#ifdef __cplusplus
}
#endif
