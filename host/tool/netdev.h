// velkor-host netdev: the host's side of the device's Ethernet channel (2)
// as a Linux TAP interface. Frames the host's kernel sends on the interface
// go to the device as one link frame each (the interface's MTU of 1005 makes
// every frame fit 1019 bytes); frames the device sends are written to the
// interface, those longer than one link frame put together again first.
// Main thread, except the interface reader that netdev_main runs on a thread
// of its own (it only queues frames and wakes the link).
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "session.h"

namespace velkor::host::tool {

extern const char* const kNetdevUsage;

// The interface's MTU: a 14-byte Ethernet header and 1005 bytes fill one
// link frame's payload.
constexpr size_t kNetdevMtu = 1005;

int netdev_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
