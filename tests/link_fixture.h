// The firmware's host link in virtual time with the host inside the
// simulator (SimHostPeer): the core runtime, the hardware abstraction's
// bring-up, the "IntercomSrv" service, and one test thread standing in for a service
// that talks to the host. Time moves only through run_for().
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core_fixture.h"
#include "intercom.h"
#include "omek_hal.h"
#include "omek_record.h"
#include "omek_thread.h"
#include "sim_host_peer.h"
#include "version.h"

namespace velkor::testing {

class LinkTest : public CoreTest {
 protected:
  // The host to attach; a test may replace it before boot().
  std::string host_control_string = version_get_githash(nullptr);
  bool host_present = true;

  // Boots the link and starts `service` in a thread of its own once the
  // record "intercom" exists; nothing runs until run_for().
  void boot(std::function<void(Intercom*)> service = {}) {
    peer = std::make_unique<SimHostPeer>(host_control_string, host_present);
    service_ = std::move(service);
    hand_log_to_hal();
    omek_hal_init_early();
    OmekThread* hal = omek_thread_alloc_ex("Hal", 1024, [](void* self) -> int32_t {
      auto* t = static_cast<LinkTest*>(self);
      omek_hal_init();
      omek_thread_start(omek_thread_alloc_ex("IntercomSrv", 2048, intercom_srv, nullptr));
      if (t->service_) omek_thread_start(omek_thread_alloc_ex("Svc", 2048, [](void* self) -> int32_t {
        auto* t = static_cast<LinkTest*>(self);
        t->service_(static_cast<Intercom*>(omek_record_open(RECORD_INTERCOM)));
        return 0;
      }, t));
      return 0;
    }, this);
    omek_thread_start(hal);
    sim::rtos::start();
  }

  void run_for(uint64_t ms) { sim::rtos::run_for(ms); }

  void TearDown() override {
    sim::rtos::shutdown();
    peer.reset();
  }

  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }

  std::unique_ptr<SimHostPeer> peer;

 private:
  std::function<void(Intercom*)> service_;
};

}  // namespace velkor::testing
