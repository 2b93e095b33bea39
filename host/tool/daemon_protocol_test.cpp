// The daemon's control protocol (messages as the daemon and its clients
// read them) and its channel book (who may use which channel).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon_channels.h"
#include "daemon_protocol.h"

namespace velkor::host::tool {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> out;
  for (int b : list) out.push_back(uint8_t(b));
  return out;
}

// Builds a hello without checking it, so tests can make ones the daemon must refuse: a bad
// version, unknown flags, an empty or overlong name.
std::vector<uint8_t> hello(std::string name, uint8_t flags = 0, uint8_t version = kProtocolVersion) {
  std::vector<uint8_t> payload = {version, flags};
  payload.insert(payload.end(), name.begin(), name.end());
  return encode_message(MessageType::kHello, 0, payload);
}

// Runs one stream of six messages through the reader in pieces of several sizes; what comes out
// must not depend on where the stream was cut.
TEST(DaemonProtocol, MessagesSurviveAnySplitOfTheStream) {
  std::vector<uint8_t> stream = hello("shell (pid 7)", kWantFrames);
  // With the 19-byte hello these make 42 bytes. The send with no payload is a header alone, so the
  // reader must deliver it without waiting for more.
  for (auto part : {encode_message(MessageType::kOpen, 4), encode_message(MessageType::kSend, 4, bytes({1, 2, 3})),
                    encode_message(MessageType::kSend, 3, {}), encode_message(MessageType::kClose, 4),
                    encode_message(MessageType::kStop, 0)})
    stream.insert(stream.end(), part.begin(), part.end());
  // One byte at a time splits every header; 3 and 5 cut at shifting places, and the full size
  // delivers all six messages in one feed.
  for (size_t chunk : {size_t(1), size_t(3), size_t(5), stream.size()}) {
    MessageReader reader(MessageReader::Side::kDaemon);
    std::vector<Message> got;
    for (size_t at = 0; at < stream.size(); at += chunk) {
      // The last piece is what remains: with chunks of 5, eight full ones and then 2 bytes.
      reader.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      while (auto m = reader.next()) got.push_back(*m);
    }
    ASSERT_FALSE(reader.failed()) << reader.error();
    ASSERT_EQ(got.size(), 6u) << "chunk " << chunk;
    Hello h = parse_hello(got[0]);
    EXPECT_EQ(h.name, "shell (pid 7)");
    EXPECT_EQ(h.flags, kWantFrames);
    EXPECT_EQ(got[2].type, MessageType::kSend);
    EXPECT_EQ(got[2].channel, 4);
    EXPECT_EQ(got[2].payload, bytes({1, 2, 3}));
    EXPECT_TRUE(got[3].payload.empty());
    EXPECT_EQ(got[5].type, MessageType::kStop);
    // Nothing is left over, so the lengths in the headers add up to exactly the bytes fed.
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// Each case is one message that encodes well but breaks a rule of check_client_message. The reader
// must return nothing for it and stay failed.
TEST(DaemonProtocol, TheDaemonRefusesWhatNoClientOfOursSends) {
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
  };
  // 16385 bytes still fit the 16-bit length field, so encode_message takes them and it is the
  // reader's window rule that refuses the message.
  std::vector<uint8_t> long_send = encode_message(MessageType::kSend, 2, std::vector<uint8_t>(kClientSendWindow + 1));
  const Case cases[] = {
      {"unknown type", encode_message(MessageType(0x42), 0)},
      {"a daemon's message", encode_message(MessageType::kWelcome, 0, bytes({1, 0, 0, 0, 0, 0, 0}))},
      {"hello without flags", encode_message(MessageType::kHello, 0, bytes({kProtocolVersion}))},
      {"hello of another version", hello("x", 0, kProtocolVersion + 1)},
      {"hello with unknown flags", hello("x", 0x80)},
      {"hello without a name", hello("")},
      {"hello with a control character", hello("a\nb")},
      {"hello with a name too long", hello(std::string(kMaxClientName + 1, 'n'))},
      {"open of channel 11", encode_message(MessageType::kOpen, 11)},
      {"open with a payload", encode_message(MessageType::kOpen, 1, bytes({0}))},
      {"close of channel 255", encode_message(MessageType::kClose, 255)},
      {"send on channel 11", encode_message(MessageType::kSend, 11, bytes({1}))},
      {"send beyond the window", long_send},
      {"stop with a payload", encode_message(MessageType::kStop, 0, bytes({1}))},
  };
  for (const Case& c : cases) {
    MessageReader reader(MessageReader::Side::kDaemon);
    reader.feed(c.message);
    // A good message after the bad one is not read either: the stream is done.
    reader.feed(encode_message(MessageType::kStop, 0));
    // Both messages are in the buffer by now. This call consumes the bad one and fails; the second
    // call below returns nothing although the stop is whole.
    EXPECT_FALSE(reader.next()) << c.what;
    EXPECT_TRUE(reader.failed()) << c.what;
    EXPECT_FALSE(reader.next()) << c.what;
  }
  // The longest name and a full window are fine.
  MessageReader reader(MessageReader::Side::kDaemon);
  // Just inside the limits: 120 characters pass where 121 fail, 16384 bytes pass where 16385 fail,
  // and channel 10 passes where 11 fails.
  reader.feed(hello(std::string(kMaxClientName, 'n')));
  reader.feed(encode_message(MessageType::kSend, 10, std::vector<uint8_t>(kClientSendWindow)));
  EXPECT_TRUE(reader.next());
  EXPECT_TRUE(reader.next());
  EXPECT_FALSE(reader.failed()) << reader.error();
}

// The counterpart for a reader on the client's side, with valid and broken messages side by side,
// each with the verdict expected.
TEST(DaemonProtocol, TheClientChecksTheDaemonsMessages) {
  struct Case {
    std::vector<uint8_t> message;
    bool valid;
  };
  // The invalid ones have a wrong size, a channel or direction that does not fit the type, or a
  // type that only clients send.
  const Case cases[] = {
      {encode_message(MessageType::kWelcome, 0, bytes({1, 0x10, 0, 1, 2, 3, 4})), true},
      {encode_message(MessageType::kWelcome, 0, bytes({1, 0x10, 0})), false},
      {encode_u32(MessageType::kAccepted, 70000), true},
      {encode_message(MessageType::kAccepted, 0, bytes({1})), false},
      {encode_message(MessageType::kFrame, 0, std::vector<uint8_t>(kFrameSize)), true},
      {encode_message(MessageType::kFrame, 0, std::vector<uint8_t>(kFrameSize - 1)), false},
      {encode_message(MessageType::kReceive, 10, bytes({1, 2})), true},
      {encode_message(MessageType::kReceive, 11, bytes({1, 2})), false},
      {encode_message(MessageType::kWire, 2, bytes({1})), false},
      {encode_text(MessageType::kRefused, 4, "the device's Cli channel is held by shell (pid 1)"), true},
      {encode_message(MessageType::kOpen, 4), false},  // a client's message
      {encode_message(MessageType::kSynchronised, 0x8a, bytes({0, 0, 0, 0})), false},  // a channel where none belongs
      {encode_text(MessageType::kBye, 1, "the daemon stopped"), false},
  };
  for (const Case& c : cases) {
    MessageReader reader(MessageReader::Side::kClient);
    reader.feed(c.message);
    EXPECT_EQ(reader.next().has_value(), c.valid) << int(c.message[0]) << " " << reader.error();
  }
  // Four different bytes would show a wrong order: they travel as 78 56 34 12, and subspan skips
  // the 4-byte header before them.
  std::vector<uint8_t> accepted = encode_u32(MessageType::kAccepted, 0x12345678);
  EXPECT_EQ(read_u32(std::span(accepted).subspan(kMessageHeaderSize)), 0x12345678u);
}

// Client 1 keeps the channel until it lets go; client 2 is turned away meanwhile and has to claim
// again itself.
TEST(DaemonChannelBook, OwnedChannelsHaveOneHolderAndPassOnOnlyWhenReleased) {
  ChannelBook book;
  EXPECT_EQ(book.claim(1, Channel::kCli), ChannelBook::Claim::kGranted);
  EXPECT_EQ(book.claim(1, Channel::kCli), ChannelBook::Claim::kGranted);  // again: still ours
  EXPECT_EQ(book.claim(2, Channel::kCli), ChannelBook::Claim::kRefused);
  EXPECT_EQ(book.holder(Channel::kCli), 1u);
  EXPECT_FALSE(book.holds(2, Channel::kCli));
  EXPECT_EQ(book.receivers(Channel::kCli), std::vector<ClientId>{1});
  // A refused client is not queued: the channel is free once its holder goes.
  EXPECT_TRUE(book.release_all(1).empty());
  EXPECT_FALSE(book.holder(Channel::kCli));
  EXPECT_EQ(book.claim(2, Channel::kCli), ChannelBook::Claim::kGranted);
}

// Unlike an owned channel, a serial one keeps later clients in a queue, and a release passes it to
// the first one still waiting.
TEST(DaemonChannelBook, SerialChannelsQueueTheirClientsInOrder) {
  ChannelBook book;
  EXPECT_EQ(book.claim(1, Channel::kWifiControl), ChannelBook::Claim::kGranted);
  EXPECT_EQ(book.claim(2, Channel::kWifiControl), ChannelBook::Claim::kWaiting);
  EXPECT_EQ(book.claim(3, Channel::kWifiControl), ChannelBook::Claim::kWaiting);
  EXPECT_EQ(book.claim(2, Channel::kWifiControl), ChannelBook::Claim::kWaiting);  // queued once
  EXPECT_EQ(book.receivers(Channel::kWifiControl), std::vector<ClientId>{1});
  // 2 gives up waiting; 1 releases: 3 is next.
  EXPECT_FALSE(book.release(2, Channel::kWifiControl));
  // The handovers come back as pairs of channel and new holder; client 3 then holds the channel
  // without a second claim.
  auto next = book.release_all(1);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0], std::make_pair(Channel::kWifiControl, ClientId(3)));
  EXPECT_TRUE(book.holds(3, Channel::kWifiControl));
  EXPECT_TRUE(book.release_all(3).empty());
  EXPECT_TRUE(book.claimed().empty());
}

// Several clients hold a shared channel at the same time, and one leaving does not disturb the
// rest.
TEST(DaemonChannelBook, SharedChannelsReachEveryClientThatOpenedThem) {
  ChannelBook book;
  for (ClientId id : {1, 2, 3}) EXPECT_EQ(book.claim(id, Channel::kInput), ChannelBook::Claim::kGranted);
  EXPECT_EQ(book.claim(2, Channel::kStatusLights), ChannelBook::Claim::kGranted);
  EXPECT_EQ(book.receivers(Channel::kInput), (std::vector<ClientId>{1, 2, 3}));
  book.release_all(2);
  EXPECT_EQ(book.receivers(Channel::kInput), (std::vector<ClientId>{1, 3}));
  // kStatusLights is gone too: client 2 was its one holder, and release_all let go of both its
  // channels.
  EXPECT_EQ(book.claimed(), std::vector<Channel>{Channel::kInput});
  // Every channel has its use; the command line, netdev's and BLE's are owned.
  EXPECT_EQ(channel_use(Channel::kCli), ChannelUse::kOwned);
  EXPECT_EQ(channel_use(Channel::kWifiData), ChannelUse::kOwned);
  EXPECT_EQ(channel_use(Channel::kBle), ChannelUse::kOwned);
  EXPECT_EQ(channel_use(Channel::kTlsCrypto), ChannelUse::kSerial);
}

}  // namespace
}  // namespace velkor::host::tool
