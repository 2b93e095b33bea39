// The network service (see network.h).
#include "network.h"

#include "lwip/tcpip.h"
#include "omek_check.h"
#include "omek_record.h"
#include "omek_sync.h"

namespace {

// Indexed by NetworkNetif, so the order must follow that enum.
const char* const netif_names[NetworkNetifCount] = {"WL", "EX"};

void network_tcpip_init_done(void* context) {
  omek_check(omek_semaphore_release(static_cast<OmekSemaphore*>(context)) == OmekStatusOk);
}

}  // namespace

extern "C" {

void network_on_system_start(void) {
  // The count starts at 0, so the acquire below blocks until lwIP's thread has run the callback.
  OmekSemaphore* started = omek_semaphore_alloc(1, 0);
  tcpip_init(network_tcpip_init_done, started);
  omek_check(omek_semaphore_acquire(started, OmekWaitForever) == OmekStatusOk);
  omek_semaphore_free(started);
  omek_record_create(RECORD_NETWORK, nullptr);
}

void network_netif_assign_name(struct netif* netif, NetworkNetif id) {
  omek_check(netif != nullptr && id < NetworkNetifCount);
  // The interface's name field holds two characters and no terminator, so they are copied one by
  // one.
  netif->name[0] = netif_names[id][0];
  netif->name[1] = netif_names[id][1];
}

void network_init_current_thread(Network*) {}

}  // extern "C"
