// Who may use which of the device's channels while `velkor-host up` shares
// the link among its clients: how each channel is shared (channel_use) and
// the book of holders and waiting clients the daemon keeps. Pure
// bookkeeping; main thread only (the daemon's).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "link_frame.h"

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

}  // namespace velkor::host::tool
