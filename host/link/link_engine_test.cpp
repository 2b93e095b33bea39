// The link protocol engine in virtual time: two engines back to back (one
// playing the device's side of the handshake), and one engine fed by hand.
#include "link_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkor::host {
namespace {

// Eight distinct characters, so a byte can match at one position of the handshake at most. The
// tests also use the string's length as the number of answer bytes a host queues.
constexpr const char* kHash = "1a2b3c4d";

// Takes the length from the view, so a one-character view over a local variable works without a
// terminating zero.
std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// The device's side of the handshake as a socket delivers it: each
// character in a read of its own, after our answer to the one before.
void feed_handshake(LinkEngine& host) {
  // The host ends synchronised with 8 answer bytes and its first heartbeat frame queued, 8 + 1024
  // bytes in all. Tests that count frames drop the answers first with consume_output(8).
  for (char c : std::string_view(kHash)) host.on_bytes(bytes_of(std::string_view(&c, 1)));
}

// The struct's memory image is the wire format here, so the unused tail of the data field and the
// check are copied too, whatever data_size says.
std::vector<uint8_t> frame_bytes(const IntercomFrame& frame) {
  const auto* p = reinterpret_cast<const uint8_t*>(&frame);
  return {p, p + sizeof frame};
}

// A frame whose check is correct for whatever header and payload it holds.
IntercomFrame summed_frame(uint8_t channel, uint16_t size, std::vector<uint8_t> payload = {}) {
  // Value-initialised, so payload bytes that are not given are zero and the checksum does not
  // depend on stack contents.
  IntercomFrame frame{};
  frame.channel_id = channel;
  // Taken as given and not derived from the payload: a test can claim 1020 or 65535 bytes and
  // still get a matching checksum.
  frame.data_size = size;
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes; the min keeps a long payload inside the data field.
  if (!payload.empty()) std::memcpy(frame.data, payload.data(), std::min(payload.size(), sizeof frame.data));
  // Computed last, once channel, size and payload are in place; changing one of them afterwards
  // would leave the check stale.
  frame.check = intercom_frame_get_checksum(&frame);
  return frame;
}

// What one engine saw through its handlers.
struct Observed {
  int synchronised = 0;
  std::vector<std::pair<Channel, std::vector<uint8_t>>> received;
  // Kept in order of arrival, with repeats, so a channel reported twice would show up as two
  // entries.
  std::vector<Channel> ready;
  std::vector<milliseconds> heartbeats;  // engine time at which each arrived
  std::vector<LinkFault> faults;
};

// The handlers must exist before the engine they are passed to, so `self` points at a pointer that
// is read when a frame arrives, by which time it must be set. `seen` is captured by reference and
// has to outlive the engine.
LinkEngine::Handlers observe(Observed& seen, const LinkEngine* const* self) {
  LinkEngine::Handlers h;
  h.synchronised = [&seen] { ++seen.synchronised; };
  // The span is valid only until the handler returns, hence the copy.
  h.receive = [&seen](Channel c, std::span<const uint8_t> p) { seen.received.emplace_back(c, std::vector(p.begin(), p.end())); };
  h.device_ready = [&seen](Channel c) { seen.ready.push_back(c); };
  h.frame = [&seen, self](const IntercomFrame& f) {
    // A heartbeat is recognised by the meta channel and its first payload byte; the second byte is
    // not looked at. The recorded time is the one last fed through on_time, since the engine has
    // no clock of its own.
    if (f.channel_id == kMetaChannel && f.data[0] == uint8_t(MetaType::kHeartbeat)) seen.heartbeats.push_back((*self)->now());
  };
  h.fault = [&seen](const LinkFault& f) { seen.faults.push_back(f); };
  return h;
}

// A host engine and a device-role engine wired back to back. `chunk` is how
// many bytes move per delivery, so frames and handshake characters are also
// split across reads.
struct BackToBack {
  // With the default chunk of 1 MiB, whatever output() offers moves in one delivery. Both engines
  // start at time 0 without a boot allowance, so their handshake deadline is 2000 ms.
  explicit BackToBack(std::string host_hash = kHash, std::string device_hash = kHash, size_t chunk_size = 1 << 20,
                      size_t max_queued = 64 * kFrameSize)
      : chunk(chunk_size),
        device({device_hash, LinkEngine::Role::kDevice, max_queued}, observe(device_seen, &device_ptr), milliseconds(0)),
        host({host_hash, LinkEngine::Role::kHost, max_queued}, observe(host_seen, &host_ptr), milliseconds(0)) {}

  // Feeds both engines the time, then moves bytes both ways until neither
  // has anything to send.
  void pump(milliseconds now) {
    // Both clocks advance before a byte moves, because on_bytes works at the time of the last
    // on_time. Everything delivered in one pump therefore arrives at `now`, and a deadline that
    // falls due takes effect before the bytes.
    device.on_time(now);
    host.on_time(now);
    // Delivering bytes can create new output (a handshake answer, the next character, a handler's
    // reply), so one pass is not enough. A single pump carries the whole handshake; it ends
    // because heartbeats depend on time, which stands still here.
    while (device.has_output() || host.has_output()) {
      move(device, host);
      move(host, device);
    }
  }

  void move(LinkEngine& from, LinkEngine& to) {
    while (from.has_output()) {
      auto out = from.output();
      size_t n = std::min(out.size(), chunk);
      // Copied first, because consume_output is a non-const call and ends the validity of the span
      // from output().
      std::vector<uint8_t> piece(out.begin(), out.begin() + std::ptrdiff_t(n));
      from.consume_output(n);
      to.on_bytes(piece);
    }
  }

  size_t chunk;
  Observed device_seen, host_seen;
  // These take the addresses of members declared further down, which is fine as long as nothing
  // reads through them before the engines are built. The observed records and these pointers stand
  // before the engines because members are initialised in declaration order and the handlers refer
  // to them.
  const LinkEngine* device_ptr = &device;
  const LinkEngine* host_ptr = &host;
  LinkEngine device;
  LinkEngine host;
};

// ---------------------------------------------------------------------------
// Synchronisation

TEST(LinkEngine, SameControlStringSynchronisesBothSidesWhateverTheReadSizes) {
  // After the last character the host's queue holds 'd', a heartbeat and one announcement, 1 + 2 *
  // 1024 = 2049 bytes. Read sizes such as 1000 and 1024 do not line up with that, so the end of
  // the handshake and the start of a frame can share a read.
  for (size_t chunk : {size_t(1), size_t(3), size_t(1000), size_t(1024), size_t(1) << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    BackToBack link(kHash, kHash, chunk);
    link.host.open_channel(Channel::kCli);  // before synchronisation: announced after it
    link.device.open_channel(Channel::kCli);
    link.device.open_channel(Channel::kInput);
    link.pump(milliseconds(5));
    EXPECT_TRUE(link.host.synchronised());
    EXPECT_TRUE(link.device.synchronised());
    EXPECT_EQ(link.host_seen.synchronised, 1);
    EXPECT_EQ(link.device_seen.synchronised, 1);
    // Announcements made before synchronisation go out in channel order.
    EXPECT_EQ(link.host_seen.ready, (std::vector{Channel::kInput, Channel::kCli}));
    EXPECT_EQ(link.device_seen.ready, (std::vector{Channel::kCli}));
    EXPECT_TRUE(link.host.device_ready(Channel::kInput));
    EXPECT_FALSE(link.host.device_ready(Channel::kWifiControl));
    // device_ready tells what the peer announced, not what the engine opened itself: the device
    // opened kInput, the host did not.
    EXPECT_FALSE(link.device.device_ready(Channel::kInput));
    // Each side's first heartbeat goes out as operation begins.
    EXPECT_EQ(link.host_seen.heartbeats, (std::vector{milliseconds(5)}));
    EXPECT_EQ(link.device_seen.heartbeats, (std::vector{milliseconds(5)}));
    EXPECT_TRUE(link.host_seen.faults.empty());
    EXPECT_TRUE(link.device_seen.faults.empty());
  }
}

TEST(LinkEngine, HostAnswersEachDeviceCharacterAndSkipsNoise) {
  LinkEngine host({kHash}, {}, milliseconds(0));
  EXPECT_FALSE(host.has_output());  // the host never speaks first
  host.on_bytes(bytes_of("zz"));
  EXPECT_FALSE(host.has_output());
  host.on_bytes(bytes_of("1"));
  EXPECT_EQ(host.take_output(), bytes_of("1"));
  host.on_bytes(bytes_of("x1a"));  // '1' is not the expected 'a' now; skipped
  EXPECT_EQ(host.take_output(), bytes_of("a"));
  EXPECT_EQ(host.state(), LinkEngine::State::kSynchronising);
  // With '1' and 'a' above these five make seven of the eight characters, so the host must still
  // be waiting for 'd'.
  for (char c : std::string("2b3c4")) host.on_bytes(bytes_of(std::string(1, c)));
  EXPECT_EQ(host.take_output(), bytes_of("2b3c4"));
  EXPECT_FALSE(host.synchronised());
  // The first frame follows once the device has our last answer.
  IntercomFrame frame{};
  intercom_build_frame(&frame, IntercomChannelIdCli, "hi", 2);
  std::vector<std::vector<uint8_t>> got;
  LinkEngine::Handlers h;
  h.receive = [&](Channel, std::span<const uint8_t> p) { got.emplace_back(p.begin(), p.end()); };
  // A second engine, because the first one is left one character short. It synchronises inside the
  // on_bytes call that brings the 'd', with no on_time needed in between.
  LinkEngine host2({kHash}, h, milliseconds(0));
  for (char c : std::string(kHash)) host2.on_bytes(bytes_of(std::string(1, c)));
  EXPECT_TRUE(host2.synchronised());
  host2.on_bytes(frame_bytes(frame));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], bytes_of("hi"));
}

TEST(LinkEngine, DifferentControlStringsFailAfterTheHandshakeBudget) {
  struct Row {
    const char* label;
    const char* device_hash;
    const char* matched;  // how far the exchange got, as the report words it
  };
  // In the first row the host does not answer 'f' and the device keeps waiting. In the second,
  // seven characters are exchanged before the device sends 'e' where 'd' is expected. Either way
  // both sides stall until the deadline.
  const Row rows[] = {
      {"first character differs", "ffffffff", "0 of 8"},
      {"last character differs", "1a2b3c4e", "7 of 8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    BackToBack link(kHash, row.device_hash);
    link.pump(milliseconds(1999));
    EXPECT_EQ(link.host.state(), LinkEngine::State::kSynchronising);
    EXPECT_TRUE(link.host_seen.faults.empty());
    // The first byte arrived at 1999, yet the deadline stays at 2000: with no boot allowance the
    // budget runs from the start at 0.
    EXPECT_EQ(link.host.next_deadline(), milliseconds(2000));
    // The deadline is inclusive: the engine fails at exactly 2000, not one millisecond later.
    link.pump(milliseconds(2000));
    EXPECT_TRUE(link.host.failed());
    ASSERT_EQ(link.host_seen.faults.size(), 1u);
    const LinkFault& fault = link.host_seen.faults[0];
    EXPECT_EQ(fault.kind, LinkFault::Kind::kSync);
    EXPECT_EQ(fault.message, "Handshake failure, possible version mismatch");
    EXPECT_NE(fault.detail.find("\"1a2b3c4d\""), std::string::npos) << fault.detail;
    EXPECT_NE(fault.detail.find(row.matched), std::string::npos) << fault.detail;
    EXPECT_EQ(link.host_seen.synchronised, 0);
    EXPECT_FALSE(link.host.next_deadline().has_value());
    EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("x")));
  }
}

// A device whose string is a prefix of ours believes it is synchronised
// and starts sending frames: that is no handshake, and we say so at once.
TEST(LinkEngine, ADeviceThatStartsFramesMidHandshakeIsNotSynchronising) {
  // After the host's 'b' the device has all four of its characters and queues a heartbeat frame,
  // while the host still expects '3'. The host fails at 5 ms, well before its deadline.
  BackToBack link(kHash, "1a2b");
  link.pump(milliseconds(5));
  EXPECT_TRUE(link.device.synchronised());
  EXPECT_TRUE(link.host.failed());
  ASSERT_EQ(link.host_seen.faults.size(), 1u);
  EXPECT_EQ(link.host_seen.faults[0].kind, LinkFault::Kind::kSync);
  EXPECT_NE(link.host_seen.faults[0].message.find("not waiting for synchronisation"), std::string::npos);
  EXPECT_EQ(link.host_seen.synchronised, 0);
}

TEST(LinkEngine, HandshakeReportShowsWhatTheOtherSideSent) {
  // Started at 100, so the deadline is 2100: the budget counts from the start time given, not from
  // zero.
  LinkEngine host({kHash}, {}, milliseconds(100));
  host.on_bytes(bytes_of("1"));
  host.on_bytes(bytes_of("a"));
  // Neither byte is the expected '2', but both count towards the 4 bytes received, and the
  // unprintable one is shown as an escape in the report.
  host.on_bytes(bytes_of("\x01Z"));
  host.on_time(milliseconds(2099));
  EXPECT_FALSE(host.failed());
  host.on_time(milliseconds(2100));
  ASSERT_TRUE(host.fault().has_value());
  EXPECT_EQ(host.fault()->detail,
            "our control string \"1a2b3c4d\", 2 of 8 characters exchanged; received 4 bytes: \"1a\\x01Z\"");

  // A device that sends nothing is not synchronising at all: one line.
  LinkEngine silent({kHash}, {}, milliseconds(0));
  // One jump from 0 past the deadline is enough; the engine need not be called at exactly 2000.
  silent.on_time(milliseconds(5000));
  ASSERT_TRUE(silent.fault().has_value());
  EXPECT_NE(silent.fault()->message.find("not waiting for synchronisation"), std::string::npos);
  EXPECT_EQ(silent.fault()->detail, "");
}

// A device whose link already runs (or has failed) sends frames, not the
// handshake: the hash inside a frame's text is not a synchronisation.
TEST(LinkEngine, AStaleFrameWithTheHashInItsTextIsNotAHandshake) {
  IntercomFrame frame{};
  std::string text = std::string("commit ") + kHash + " built today";
  intercom_build_frame(&frame, IntercomChannelIdCli, text.data(), text.size());
  // As a socket delivers it: the frame in one read, or in a few.
  for (size_t chunk : {size_t(1024), size_t(100), size_t(13)}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Observed seen;
    // Null until the engine exists; it is set before the first byte is fed, so the frame handler
    // would find it valid.
    const LinkEngine* self = nullptr;
    LinkEngine host({kHash}, observe(seen, &self), milliseconds(0));
    self = &host;
    auto bytes = frame_bytes(frame);
    // Stops at the failure, which must come from the bytes alone since no time is fed. Sizes 100
    // and 13 do not divide 1024, so the last piece would be shorter (78 * 13 = 1014, leaving 10)
    // and the length is clamped.
    for (size_t i = 0; i < bytes.size() && !host.failed(); i += chunk)
      host.on_bytes(std::span<const uint8_t>(bytes).subspan(i, std::min(chunk, bytes.size() - i)));
    EXPECT_FALSE(host.synchronised());
    ASSERT_TRUE(host.failed());
    ASSERT_EQ(seen.faults.size(), 1u);
    EXPECT_EQ(seen.faults[0].kind, LinkFault::Kind::kSync);
    EXPECT_NE(seen.faults[0].message.find("not waiting for synchronisation"), std::string::npos);
    EXPECT_EQ(seen.faults[0].detail, "") << "one line, not the stream";
    EXPECT_EQ(seen.synchronised, 0);
  }
}

TEST(LinkEngine, BootAllowanceDelaysTheBudgetUntilTheDeviceSpeaks) {
  struct Row {
    const char* label;
    std::optional<int> first_byte_at;  // when the device's first (wrong) byte arrives
    int fails_at;
  };
  // The budget starts at the earlier of the first byte and the end of the allowance. A byte at 300
  // gives 2300; silence gives 5000 + 2000 = 7000; a byte at 6000 comes after the allowance has run
  // out and no longer moves the deadline.
  const Row rows[] = {
      {"silent device", std::nullopt, 5000 + 2000},
      {"device speaks early", 300, 300 + 2000},
      {"device speaks after the allowance", 6000, 5000 + 2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    LinkEngine::Options options{kHash};
    options.boot_allowance = milliseconds(5000);
    LinkEngine host(options, {}, milliseconds(0));
    if (row.first_byte_at && *row.first_byte_at < row.fails_at) {
      host.on_time(milliseconds(*row.first_byte_at));
      // A wrong character gets no answer but still starts the budget, as it shows that the device
      // is powered.
      host.on_bytes(bytes_of("z"));
    }
    EXPECT_EQ(host.next_deadline(), milliseconds(row.fails_at));
    host.on_time(milliseconds(row.fails_at - 1));
    EXPECT_FALSE(host.failed());
    host.on_time(milliseconds(row.fails_at));
    EXPECT_TRUE(host.failed());
  }
}

TEST(LinkEngine, EmptyControlStringIsRefused) {
  // The refusal comes from the constructor, before a handshake with no characters to compare could
  // begin.
  EXPECT_THROW(LinkEngine({""}, {}, milliseconds(0)), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Operation

TEST(LinkEngine, LongPayloadArrivesAsFullFramesThenTheRestInOrder) {
  std::vector<uint8_t> payload(2500);
  // i * 31 alone repeats every 256 bytes; adding i / 256 shifts each block (byte 0 is 0, byte 256
  // is 1), so swapped or repeated pieces are noticed.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 31 + i / 256);
  for (bool from_host : {true, false}) {
    SCOPED_TRACE(from_host ? "host to device" : "device to host");
    BackToBack link;
    // Completes the handshake first, since send() refuses everything until then.
    link.pump(milliseconds(0));
    LinkEngine& sender = from_host ? link.host : link.device;
    Observed& receiver = from_host ? link.device_seen : link.host_seen;
    ASSERT_TRUE(sender.send(Channel::kWifiData, payload));
    link.pump(milliseconds(1));
    ASSERT_EQ(receiver.received.size(), 3u);
    std::vector<uint8_t> joined;
    // 2500 = 2 * 1019 + 462.
    const size_t sizes[] = {1019, 1019, 462};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(receiver.received[i].first, Channel::kWifiData);
      EXPECT_EQ(receiver.received[i].second.size(), sizes[i]);
      joined.insert(joined.end(), receiver.received[i].second.begin(), receiver.received[i].second.end());
    }
    EXPECT_EQ(joined, payload);
  }
}

TEST(LinkEngine, PayloadSizesMapToFrameCounts) {
  struct Row {
    size_t size;
    std::vector<size_t> frames;
  };
  // The edges of the split: an empty payload still travels as one empty frame, 1020 spills a
  // single byte into a second frame, and 2038 = 2 * 1019 fills two without an empty one behind
  // them.
  const Row rows[] = {{0, {0}}, {1, {1}}, {1019, {1019}}, {1020, {1019, 1}}, {2038, {1019, 1019}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    BackToBack link;
    link.pump(milliseconds(0));
    std::vector<uint8_t> payload(row.size, 0x5A);
    ASSERT_TRUE(link.host.send(Channel::kCli, payload));
    link.pump(milliseconds(0));
    std::vector<size_t> sizes;
    for (auto& [channel, bytes] : link.device_seen.received) sizes.push_back(bytes.size());
    EXPECT_EQ(sizes, row.frames);
  }
}

TEST(LinkEngine, HeartbeatGoesOutEveryFiveSecondsOfFedTime) {
  BackToBack link;
  // Both sides synchronise at 0 and send a heartbeat there; the steps of 100 ms hit each multiple
  // of 5000 exactly, so arrival times equal due times.
  for (int t = 0; t <= 20000; t += 100) link.pump(milliseconds(t));
  const std::vector<milliseconds> expected = {milliseconds(0), milliseconds(5000), milliseconds(10000),
                                              milliseconds(15000), milliseconds(20000)};
  EXPECT_EQ(link.device_seen.heartbeats, expected);
  EXPECT_EQ(link.host_seen.heartbeats, expected);
  EXPECT_EQ(link.host.next_deadline(), milliseconds(25000));
}

TEST(LinkEngine, UndrainedHeartbeatIsNotQueuedTwice) {
  LinkEngine host({kHash}, {}, milliseconds(0));
  feed_handshake(host);
  host.consume_output(std::string_view(kHash).size());  // the handshake answers
  // Nobody drains: the first heartbeat waits, and no second one joins it.
  EXPECT_EQ(host.queued_bytes(), kFrameSize);
  // Heartbeats fall due at 5000, 10000 and so on up to 30000, and each is skipped because the
  // first is still queued. Without that rule a caller that stops draining would see the queue grow
  // without bound.
  for (int t = 0; t <= 30000; t += 1000) host.on_time(milliseconds(t));
  EXPECT_EQ(host.queued_bytes(), kFrameSize);
  // Half of it leaves: still one waiting, still no second.
  host.consume_output(512);
  // A heartbeat that has partly left still counts as queued, so the one due at 35000 is skipped as
  // well.
  host.on_time(milliseconds(35000));
  EXPECT_EQ(host.queued_bytes(), kFrameSize - 512);
  host.consume_output(512);
  // The queue is empty by now, so the heartbeat due at 40000 is queued again.
  host.on_time(milliseconds(40000));
  EXPECT_EQ(host.queued_bytes(), kFrameSize);
  // After a long gap the period keeps its phase.
  EXPECT_EQ(host.next_deadline(), milliseconds(45000));
}

TEST(LinkEngine, TimeThatGoesBackwardsIsIgnored) {
  BackToBack link;
  link.pump(milliseconds(1000));
  // Taken as 1000. The heartbeat period counts from synchronisation at 1000, so the next one is
  // due at 6000, and the step back must not shift it.
  link.pump(milliseconds(0));
  EXPECT_EQ(link.host.now(), milliseconds(1000));
  link.pump(milliseconds(5999));
  EXPECT_EQ(link.device_seen.heartbeats.size(), 1u);
  link.pump(milliseconds(6000));
  EXPECT_EQ(link.device_seen.heartbeats.size(), 2u);
}

TEST(LinkEngine, ChannelIsAnnouncedOnce) {
  BackToBack link;
  link.pump(milliseconds(0));
  link.host.open_channel(Channel::kBle);
  link.host.open_channel(Channel::kBle);
  link.pump(milliseconds(1));
  // The two calls above came before the announcement left the queue, this one after it was
  // delivered; neither case may announce again.
  link.host.open_channel(Channel::kBle);
  link.pump(milliseconds(2));
  EXPECT_EQ(link.device_seen.ready, (std::vector{Channel::kBle}));
  EXPECT_TRUE(link.host.channel_open(Channel::kBle));
  EXPECT_FALSE(link.host.channel_open(Channel::kCli));
}

TEST(LinkEngine, ReceiveHandlerMayReply) {
  // A device that answers every payload reversed, from inside its handler.
  LinkEngine* device = nullptr;
  LinkEngine::Handlers echo_handlers;
  // Runs inside the device's on_bytes, so send() adds to the queue while received bytes are still
  // being processed. The reply is a separate buffer, as the payload span ends with the handler.
  echo_handlers.receive = [&](Channel c, std::span<const uint8_t> p) {
    std::vector<uint8_t> reply(p.rbegin(), p.rend());
    EXPECT_TRUE(device->send(c, reply));
  };
  LinkEngine echo({kHash, LinkEngine::Role::kDevice}, echo_handlers, milliseconds(0));
  device = &echo;
  Observed seen;
  const LinkEngine* host_ptr = nullptr;
  LinkEngine host({kHash}, observe(seen, &host_ptr), milliseconds(0));
  host_ptr = &host;
  // take_output hands over the bytes as an independent vector, so replies queued while the other
  // engine reads them cannot disturb them. Either side may have nothing to give, in which case an
  // empty read is delivered.
  auto shuttle = [&] {
    while (echo.has_output() || host.has_output()) {
      host.on_bytes(echo.take_output());
      echo.on_bytes(host.take_output());
    }
  };
  shuttle();
  ASSERT_TRUE(host.send(Channel::kMatter, bytes_of("abc")));
  shuttle();
  ASSERT_EQ(seen.received.size(), 1u);
  EXPECT_EQ(seen.received[0].first, Channel::kMatter);
  EXPECT_EQ(seen.received[0].second, bytes_of("cba"));
}

TEST(LinkEngine, SendIsRefusedBeyondTheQueueBoundUntilOutputDrains) {
  // A bound of four frames, 4096 bytes, small enough to follow the queue frame by frame.
  BackToBack link(kHash, kHash, 1 << 20, 4 * kFrameSize);
  EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("early")));  // not synchronised
  EXPECT_EQ(link.host.send_space(), 0u);
  // Only the host is driven here; the link is not pumped, so what the host queues stays until the
  // test consumes it.
  feed_handshake(link.host);  // synchronised; the heartbeat and answers are queued
  link.host.consume_output(std::string_view(kHash).size());
  EXPECT_EQ(link.host.queued_bytes(), kFrameSize);
  // One of four frames is taken by the heartbeat; the other three hold 3 * 1019 = 3057 payload
  // bytes. send_space counts payload, not wire bytes.
  EXPECT_EQ(link.host.send_space(), 3 * kMaxPayload);
  std::vector<uint8_t> three_frames(3 * kMaxPayload, 1);
  // 3058 bytes need four frames, which with the heartbeat would make five.
  std::vector<uint8_t> one_more(3 * kMaxPayload + 1, 1);
  EXPECT_FALSE(link.host.send(Channel::kCli, one_more));  // four frames: all or nothing
  EXPECT_EQ(link.host.queued_bytes(), kFrameSize);
  EXPECT_TRUE(link.host.send(Channel::kCli, three_frames));
  EXPECT_EQ(link.host.send_space(), 0u);
  EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("x")));
  // Channel announcements still go out while the queue is full.
  link.host.open_channel(Channel::kCli);
  // Heartbeat, three payload frames and the announcement: 5120 bytes, one frame beyond the bound,
  // which limits send() but not meta frames.
  EXPECT_EQ(link.host.queued_bytes(), 5 * kFrameSize);
  link.host.consume_output(kFrameSize);  // four frames left: still full
  EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("x")));
  // Leaves 3073 bytes queued; one more frame would make 4097, one over the bound.
  link.host.consume_output(kFrameSize - 1);  // one byte short of a free frame
  EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("x")));
  // Now 3072 + 1024 = 4096: filling the queue to exactly the bound is allowed.
  link.host.consume_output(1);
  EXPECT_EQ(link.host.send_space(), kMaxPayload);
  EXPECT_TRUE(link.host.send(Channel::kCli, bytes_of("x")));
}

TEST(LinkEngine, OutputIsTheQueuedBytesInOrderAcrossPartialConsumption) {
  LinkEngine host({kHash}, {}, milliseconds(0));
  feed_handshake(host);
  // The expected stream is put together independently with the firmware's frame builder: the
  // handshake answers, the first heartbeat, then the payload frames.
  std::vector<uint8_t> expected = bytes_of(kHash);
  IntercomFrame heartbeat{};
  // Type 1 marks a heartbeat; the second byte is sent as zero.
  const uint8_t hb[2] = {1, 0};
  intercom_build_frame(&heartbeat, IntercomChannelIdMax, hb, 2);
  auto hb_bytes = frame_bytes(heartbeat);
  expected.insert(expected.end(), hb_bytes.begin(), hb_bytes.end());
  // 39 full frames and one of 259 bytes. With the heartbeat and the answers that is 41 * 1024 + 8
  // = 41992 bytes, within the default bound of 64 frames, so a single send() takes it all.
  std::vector<uint8_t> payload(40000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i);
  ASSERT_TRUE(host.send(Channel::kWifiData, payload));
  for (size_t at = 0; at < payload.size(); at += kMaxPayload) {
    IntercomFrame f{};
    size_t n = std::min(kMaxPayload, payload.size() - at);
    intercom_build_frame(&f, IntercomChannelIdWifiData, payload.data() + at, n);
    auto b = frame_bytes(f);
    expected.insert(expected.end(), b.begin(), b.end());
  }
  std::vector<uint8_t> got;
  size_t step = 1;
  while (host.has_output()) {
    auto out = host.output();
    size_t n = std::min(out.size(), step);
    got.insert(got.end(), out.begin(), out.begin() + std::ptrdiff_t(n));
    host.consume_output(n);
    // Steps of 1, 10, 37, 118, 361, 1090 and so on; the sixth runs from byte 527 to 1617, across
    // the end of the heartbeat at 1032.
    step = step * 3 + 7;  // uneven pieces, some across frame boundaries
  }
  EXPECT_EQ(got, expected);
}

// ---------------------------------------------------------------------------
// Faults from the link

TEST(LinkEngine, CorruptFrameIsAFramingFaultWithADumpAndEndsTheLink) {
  // Byte by byte, the fault comes with the last byte of the bad frame and the rest arrives in
  // later calls. In one read, the good frame is already in the same on_bytes call and must be
  // dropped there.
  for (size_t chunk : {size_t(1), size_t(1) << 20}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    BackToBack link(kHash, kHash, chunk);
    link.host.open_channel(Channel::kCli);
    link.pump(milliseconds(0));
    IntercomFrame bad{};
    intercom_build_frame(&bad, IntercomChannelIdCli, "abc", 3);
    // Flips one bit of the stored check and leaves header and payload intact, so the checksum
    // alone gives the frame away.
    bad.check ^= 0x0100;
    auto stream = frame_bytes(bad);
    IntercomFrame good{};
    intercom_build_frame(&good, IntercomChannelIdCli, "after", 5);
    auto more = frame_bytes(good);
    stream.insert(stream.end(), more.begin(), more.end());
    for (size_t at = 0; at < stream.size(); at += chunk)
      link.host.on_bytes(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
    ASSERT_EQ(link.host_seen.faults.size(), 1u);
    const LinkFault& fault = link.host_seen.faults[0];
    EXPECT_EQ(fault.kind, LinkFault::Kind::kFraming);
    EXPECT_EQ(fault.message, "Corrupt frame received");
    EXPECT_EQ(fault.detail, dump_frame(bad));
    EXPECT_TRUE(link.host.failed());
    EXPECT_TRUE(link.host_seen.received.empty());  // the frame after it is not delivered
    EXPECT_FALSE(link.host.send(Channel::kCli, bytes_of("x")));
    EXPECT_FALSE(link.host.next_deadline().has_value());
    // Bytes for a failed engine raise no second fault; the handler has run once and stays at that.
    link.host.on_bytes(more);  // still ignored
    EXPECT_EQ(link.host_seen.faults.size(), 1u);
  }
}

TEST(LinkEngine, MalformedFramesAreFramingFaults) {
  struct Row {
    const char* label;
    IntercomFrame frame;
    const char* reason;
  };
  // Each frame carries a correct checksum, so it is the content that gets it rejected. Channel 11
  // is the meta channel, 10 the highest service channel. The two oversized frames exceed the 1019
  // bytes a frame can hold and are reported as corrupt although their sums match.
  const Row rows[] = {
      {"meta frame of 3 bytes", summed_frame(11, 3, {0, 1, 0}), "Meta frame of 3 bytes received (2 expected)"},
      {"empty meta frame", summed_frame(11, 0), "Meta frame of 0 bytes received (2 expected)"},
      {"meta type 2", summed_frame(11, 2, {2, 0}), "Meta frame of unknown type 2 received"},
      {"meta type 255", summed_frame(11, 2, {255, 0}), "Meta frame of unknown type 255 received"},
      {"ready for channel 11", summed_frame(11, 2, {0, 11}),
       "Channel-ready meta frame for unknown channel 11 received"},
      {"ready for channel 255", summed_frame(11, 2, {0, 255}),
       "Channel-ready meta frame for unknown channel 255 received"},
      {"channel 12", summed_frame(12, 1, {7}), "Frame on unknown channel 12 received"},
      {"channel 255", summed_frame(255, 0), "Frame on unknown channel 255 received"},
      {"size 1020 with its sum", summed_frame(4, 1020), "Corrupt frame received"},
      {"size 65535 with its sum", summed_frame(4, 65535), "Corrupt frame received"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    BackToBack link;
    link.pump(milliseconds(0));
    // The heartbeat from the handshake is already recorded, so the count is compared with this
    // value and not with zero.
    size_t frames_before = link.host_seen.heartbeats.size();
    link.host.on_bytes(frame_bytes(row.frame));
    ASSERT_EQ(link.host_seen.faults.size(), 1u);
    EXPECT_EQ(link.host_seen.faults[0].kind, LinkFault::Kind::kFraming);
    EXPECT_EQ(link.host_seen.faults[0].message, row.reason);
    EXPECT_EQ(link.host_seen.faults[0].detail, dump_frame(row.frame));
    EXPECT_TRUE(link.host_seen.received.empty());
    EXPECT_TRUE(link.host_seen.ready.empty());
    EXPECT_EQ(link.host_seen.heartbeats.size(), frames_before);
  }
}

TEST(LinkEngine, WellFormedMetaFramesAreActedOn) {
  BackToBack link;
  link.pump(milliseconds(0));
  // A heartbeat with a non-zero second byte is still a heartbeat; a repeated
  // channel-ready is reported once.
  for (const IntercomFrame& f : {summed_frame(11, 2, {1, 9}), summed_frame(11, 2, {0, 10}), summed_frame(11, 2, {0, 10}),
                                 summed_frame(11, 2, {0, 0})})
    link.host.on_bytes(frame_bytes(f));
  EXPECT_TRUE(link.host_seen.faults.empty());
  // In order of arrival, 10 before 0; the channel order of announcements made before
  // synchronisation comes from the sender, not from the receiver.
  EXPECT_EQ(link.host_seen.ready, (std::vector{Channel::kDebug, Channel::kInput}));
  // One from the device at synchronisation and one fed by hand.
  EXPECT_EQ(link.host_seen.heartbeats.size(), 2u);
}

}  // namespace
}  // namespace velkor::host

namespace velkor::host {
namespace {

TEST(LinkEngine, WireHandlerSeesEveryByteEachWayIncludingAfterAFault) {
  std::vector<uint8_t> sent, received;
  LinkEngine::Handlers h;
  // Called at consumption for sent bytes, not when they are queued, so the capture holds what
  // really left the engine.
  h.wire = [&](bool is_sent, std::span<const uint8_t> b) { (is_sent ? sent : received).insert((is_sent ? sent : received).end(), b.begin(), b.end()); };
  LinkEngine host({kHash}, std::move(h), milliseconds(0));
  LinkEngine device({kHash, LinkEngine::Role::kDevice}, {}, milliseconds(0));
  std::vector<uint8_t> device_sent, device_received;
  // Eight rounds exchange the characters and a ninth brings the device's heartbeat; the limit of
  // 20 keeps a stalled exchange from looping forever.
  for (int round = 0; round < 20 && (device.has_output() || host.has_output()); ++round) {
    std::vector<uint8_t> d = device.take_output();
    device_sent.insert(device_sent.end(), d.begin(), d.end());
    host.on_bytes(d);
    // The host's output is consumed in two steps: both reach the handler.
    auto out = host.output();
    // Copied before consume_output ends the span. For a single answer byte half is 0 and
    // take_output delivers it; in the eighth round 1025 bytes split into 512 and 513.
    std::vector<uint8_t> first(out.begin(), out.begin() + std::ptrdiff_t(out.size() / 2));
    host.consume_output(first.size());
    std::vector<uint8_t> rest = host.take_output();
    first.insert(first.end(), rest.begin(), rest.end());
    device_received.insert(device_received.end(), first.begin(), first.end());
    device.on_bytes(first);
  }
  ASSERT_TRUE(host.synchronised());
  EXPECT_EQ(received, device_sent);
  EXPECT_EQ(sent, device_received);
  EXPECT_EQ(std::string(received.begin(), received.begin() + 8), kHash) << "the handshake is on the wire too";

  IntercomFrame bad = summed_frame(4, 3);
  // One flipped bit in the check is enough to fail the host, so the next bytes reach an engine
  // that ignores them as protocol but still reports them to the capture.
  bad.check ^= 1;
  host.on_bytes(frame_bytes(bad));
  ASSERT_TRUE(host.failed());
  size_t before = received.size();
  host.on_bytes(bytes_of("after"));
  EXPECT_EQ(received.size(), before + 5) << "bytes after the fault still crossed the wire";
}

}  // namespace
}  // namespace velkor::host
