// What other local processes write on velkor-host up's control socket into
// the daemon's message reader, and the messages it lets through into the
// channel book as the daemon would use them; with bit 7 of the first byte,
// what a command reads from whatever listens at the daemon's path instead.
// The first byte's low bits pick the read size, the rest is the stream.
// Every message let through must keep its type's rules and re-encode to
// exactly the bytes it came from; the book must never give an owned or
// serial channel to two clients.
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon_channels.h"
#include "daemon_protocol.h"
#include "fuzz_check.h"

using namespace velkor::host;
using namespace velkor::host::tool;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = size_t(data[0] % 32) * 13 + 1;  // 1 .. 404 bytes per read
  const bool client_side = data[0] & 0x80;
  const uint8_t* stream = data + 1;
  const size_t length = size - 1;

  MessageReader reader(client_side ? MessageReader::Side::kClient : MessageReader::Side::kDaemon);
  ChannelBook book;
  size_t consumed = 0;
  ClientId client = 1;  // a hello starts the next client's messages
  for (size_t at = 0; at < length; at += chunk) {
    const size_t n = std::min(chunk, length - at);
    reader.feed(std::span<const uint8_t>(stream + at, n));
    while (std::optional<Message> m = reader.next()) {
      std::vector<uint8_t> again = encode_message(m->type, m->channel, m->payload);
      FUZZ_CHECK(consumed + again.size() <= length);
      FUZZ_CHECK(std::memcmp(again.data(), stream + consumed, again.size()) == 0);
      consumed += again.size();
      if (client_side) {
        FUZZ_CHECK(check_daemon_message(*m).empty());
        FUZZ_CHECK(uint8_t(m->type) & 0x80);
        if (m->type == MessageType::kAccepted || m->type == MessageType::kSynchronised) {
          FUZZ_CHECK(m->payload.size() == 4);
          FUZZ_CHECK(encode_u32(m->type, read_u32(m->payload)) == again);
        }
        if (m->type == MessageType::kFrame) FUZZ_CHECK(m->payload.size() == kFrameSize);
        continue;
      }
      FUZZ_CHECK(check_client_message(*m).empty());
      FUZZ_CHECK(m->channel < kChannelCount || m->type == MessageType::kHello || m->type == MessageType::kStop);
      switch (m->type) {
        case MessageType::kHello: {
          Hello hello = parse_hello(*m);
          FUZZ_CHECK(!hello.name.empty() && hello.name.size() <= kMaxClientName);
          for (char c : hello.name) FUZZ_CHECK(c >= ' ' && c <= '~');
          client = 1 + (client % 4);
          break;
        }
        case MessageType::kOpen: {
          Channel channel = Channel(m->channel);
          ChannelBook::Claim claim = book.claim(client, channel);
          FUZZ_CHECK((claim == ChannelBook::Claim::kGranted) == book.holds(client, channel));
          if (channel_use(channel) != ChannelUse::kShared) FUZZ_CHECK(book.receivers(channel).size() == 1);
          break;
        }
        case MessageType::kClose:
          if (std::optional<ClientId> next = book.release(client, Channel(m->channel)))
            FUZZ_CHECK(book.holds(*next, Channel(m->channel)) && *next != client);
          break;
        case MessageType::kSend: FUZZ_CHECK(m->payload.size() <= kClientSendWindow); break;
        default: break;
      }
    }
  }
  FUZZ_CHECK(consumed + reader.buffered() <= length);
  for (ClientId id = 1; id <= 4; ++id) book.release_all(id);
  FUZZ_CHECK(book.claimed().empty());
  return 0;
}
