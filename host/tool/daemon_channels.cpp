/*
 * Settles which client may use a channel, from a fixed sharing mode per channel and the lists of
 * users and waiting clients kept for it. claim fills these lists, release empties them and moves
 * the first waiting client up, and the lookups read them without adding entries. A released
 * channel keeps its entry with no users, so the lookups treat that like a missing one.
 */
#include "daemon_channels.h"

#include <algorithm>

namespace velkor::host::tool {

ChannelUse channel_use(Channel channel) {
  switch (channel) {
    case Channel::kInput:
    case Channel::kStatusLights:
    case Channel::kDebug: return ChannelUse::kShared;
    case Channel::kCli:
    case Channel::kWifiData:
    case Channel::kBle:
    case Channel::kMatter: return ChannelUse::kOwned;
    case Channel::kWifiControl:
    case Channel::kCryptoBackup:
    case Channel::kTlsCrypto:
    case Channel::kSlInfo: return ChannelUse::kSerial;
  }
  return ChannelUse::kOwned;
}

// Claiming a channel already held is granted without a second place in users, so one release is
// enough to give it up.
ChannelBook::Claim ChannelBook::claim(ClientId client, Channel channel) {
  Entry& e = entries_[channel_number(channel)];
  if (std::find(e.users.begin(), e.users.end(), client) != e.users.end()) return Claim::kGranted;
  switch (channel_use(channel)) {
    case ChannelUse::kShared: e.users.push_back(client); return Claim::kGranted;
    case ChannelUse::kOwned:
      if (!e.users.empty()) return Claim::kRefused;
      e.users.push_back(client);
      return Claim::kGranted;
    case ChannelUse::kSerial:
      if (e.users.empty()) {
        e.users.push_back(client);
        return Claim::kGranted;
      }
      // A repeated claim keeps the client's place in the queue instead of adding another.
      if (std::find(e.waiting.begin(), e.waiting.end(), client) == e.waiting.end()) e.waiting.push_back(client);
      return Claim::kWaiting;
  }
  return Claim::kRefused;
}

// With client 1 holding kSlInfo and 2 and 3 waiting, releasing 1 makes 2 the holder and returns 2,
// leaving 3 in line. A client that was only waiting leaves the queue, and nobody is granted
// anything.
std::optional<ClientId> ChannelBook::release(ClientId client, Channel channel) {
  auto it = entries_.find(channel_number(channel));
  if (it == entries_.end()) return std::nullopt;
  Entry& e = it->second;
  std::erase(e.waiting, client);
  if (std::erase(e.users, client) == 0) return std::nullopt;
  if (!e.users.empty() || e.waiting.empty()) return std::nullopt;
  ClientId next = e.waiting.front();
  e.waiting.pop_front();
  e.users.push_back(next);
  return next;
}

std::vector<std::pair<Channel, ClientId>> ChannelBook::release_all(ClientId client) {
  std::vector<std::pair<Channel, ClientId>> granted;
  // release finds entries without inserting or erasing any, so this iteration over the map stays
  // valid.
  for (auto& [number, entry] : entries_) {
    if (std::optional<ClientId> next = release(client, Channel(number))) granted.emplace_back(Channel(number), *next);
  }
  return granted;
}

std::optional<ClientId> ChannelBook::holder(Channel channel) const {
  auto it = entries_.find(channel_number(channel));
  if (it == entries_.end() || it->second.users.empty()) return std::nullopt;
  return it->second.users.front();
}

bool ChannelBook::holds(ClientId client, Channel channel) const {
  auto it = entries_.find(channel_number(channel));
  if (it == entries_.end()) return false;
  const auto& users = it->second.users;
  return std::find(users.begin(), users.end(), client) != users.end();
}

std::vector<ClientId> ChannelBook::receivers(Channel channel) const {
  auto it = entries_.find(channel_number(channel));
  return it == entries_.end() ? std::vector<ClientId>{} : it->second.users;
}

std::vector<Channel> ChannelBook::claimed() const {
  std::vector<Channel> out;
  for (const auto& [number, entry] : entries_)
    if (!entry.users.empty()) out.push_back(Channel(number));
  return out;
}

}  // namespace velkor::host::tool
