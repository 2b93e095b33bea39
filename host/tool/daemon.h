// velkor-host up / down: one long-running host process owns the device's
// link (synchronises, announces the channels its clients open, sends the
// heartbeats, resets and resynchronises after a fault) and serves the other
// velkor-host commands on a unix control socket (daemon_protocol.h); `down`
// asks it to end. ChannelBook decides who may use which channel. Main thread
// only.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link_frame.h"
#include "session.h"

namespace velkor::host::tool {

using ClientId = uint64_t;

// How the daemon shares a channel among its clients.
enum class ChannelUse {
  kShared,  // any number of clients; each receives what the device sends
            // (Input, StatusLights, Debug)
  kOwned,   // one client at a time; a second is refused, naming the holder
            // (Cli, WifiData, Ble, Matter)
  kSerial,  // request/response: one client at a time, the others wait their
            // turn (Wifi, CryptoBackup, TlsCrypto, SlInfo)
};
ChannelUse channel_use(Channel channel);

// Who holds which channel. Pure bookkeeping.
class ChannelBook {
 public:
  enum class Claim { kGranted, kRefused, kWaiting };
  // `client` asks for `channel`; kRefused and kWaiting name the holder in holder().
  Claim claim(ClientId client, Channel channel);
  // Gives `channel` up (or leaves its queue). Returns the client it went to next.
  std::optional<ClientId> release(ClientId client, Channel channel);
  // Everything `client` held or waited for; the channels that went to the
  // next client in line.
  std::vector<std::pair<Channel, ClientId>> release_all(ClientId client);
  std::optional<ClientId> holder(Channel channel) const;
  // May `client` send on `channel`, and does it receive what arrives there?
  bool holds(ClientId client, Channel channel) const;
  // The clients that receive what arrives on `channel`.
  std::vector<ClientId> receivers(Channel channel) const;
  // Channels someone has claimed (to announce on a new link).
  std::vector<Channel> claimed() const;

 private:
  struct Entry {
    std::vector<ClientId> users;    // kShared: all; else the holder (at most one)
    std::deque<ClientId> waiting;   // kSerial only
  };
  std::map<unsigned, Entry> entries_;
};

int up_main(Session& session, std::span<const std::string> args);
int down_main(Session& session, std::span<const std::string> args);

}  // namespace velkor::host::tool
