// ble serve's side of the six services, fed the frames the device sends:
// the phone's writes printed and acknowledged with the device's sequence
// numbers, updates one at a time per service with the numbers the device
// expects, an update without an answer reported once, status reports, and
// hostile frames that are reported and never acted on.
#include "ble_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;
using velkor::host::tool::ble_frame;
using velkor::host::tool::ble_value_slot;
using velkor::host::tool::BleServer;
using Bytes = std::vector<uint8_t>;

// The parts of a pack entry that the tests choose or compare. The size field is left out because
// it follows from the value.
struct Entry {
  uint16_t index;
  uint8_t type;
  uint32_t seq;
  Bytes value;
};

// Builds a pack as the server reads it: a four-byte entry count, then each header directly
// followed by its value. Nothing is validated, so tests can also build packs that must be refused.
Bytes pack(const std::vector<Entry>& entries) {
  Bytes p(4);
  uint32_t n = uint32_t(entries.size());
  memcpy(p.data(), &n, 4);
  for (const Entry& e : entries) {
    // The size comes from the value's real length, so a test that wants a wrong size has to damage
    // the finished bytes.
    BleCharacteristicDataHeader h{e.index, uint16_t(e.value.size()), e.type, e.seq};
    p.insert(p.end(), reinterpret_cast<uint8_t*>(&h), reinterpret_cast<uint8_t*>(&h) + sizeof h);
    p.insert(p.end(), e.value.begin(), e.value.end());
  }
  return p;
}

Bytes service_frame(uint8_t command, uint8_t type, uint16_t service, const std::vector<Entry>& entries) {
  return ble_frame(command, BleIntercomFrameSourceService, type, pack(entries), service);
}

// A frame the server sent, taken apart with the device's own checks.
struct Sent {
  BleIntercomFrameHeader header;
  std::vector<Entry> entries;
};

// The expectations here do not stop the test: a malformed frame is marked as a failure and
// whatever was parsed is still returned.
Sent parse_sent(const Bytes& frame) {
  Sent s{};
  EXPECT_EQ(ble_intercom_frame_check(frame.data(), frame.size(), &s.header), BleIntercomFrameCheckOk);
  uint32_t visited = 0;
  // Captures nothing, so that it converts to the plain function pointer the parser takes; the Sent
  // being filled travels through the context argument instead.
  auto visit = [](const BleCharacteristicDataView* e, void* ctx) {
    static_cast<Sent*>(ctx)->entries.push_back(
        {e->header.index, e->header.frame_type, e->header.seq_num, Bytes(e->data, e->data + e->header.data_size)});
    return true;
  };
  // The pack starts right after the header, and its length is taken from the header rather than
  // from the frame's size.
  EXPECT_EQ(ble_service_pack_parse(frame.data() + sizeof s.header, s.header.data_size,
                                   velkor::host::tool::ble_char_count(s.header.service_index), visit, &s, &visited),
            BleServicePackOk);
  return s;
}

// Holds one server with its printed lines caught in two vectors, and a fixed clock. Time passes
// only where a test hands check_time a later value.
class BleServerTest : public ::testing::Test {
 protected:
  // The callbacks refer to vectors declared after the server. That works because the constructor
  // only stores the callbacks; calling one during construction would touch a vector that does not
  // exist yet.
  BleServer server{[this](const std::string& l) { out.push_back(l); }, [this](const std::string& l) { err.push_back(l); }};
  std::vector<std::string> out, err;
  milliseconds now{1000};

  // Expects the frame to be taken, so it does not fit system responses, for which on_payload
  // returns false.
  void from_device(const Bytes& frame) { EXPECT_TRUE(server.on_payload(frame, now)); }
  std::vector<Sent> take_sent() {
    std::vector<Sent> sent;
    for (const Bytes& f : server.outbox()) sent.push_back(parse_sent(f));
    // Clearing plays the part of the link having taken the frames. Without it idle() would stay
    // false and the next call would return the same frames again.
    server.outbox().clear();
    return sent;
  }
  void submit(uint16_t service, uint16_t index, Bytes value, const std::string& label) {
    server.submit(*ble_value_slot(service, index), std::move(value), label, now);
  }
};

TEST_F(BleServerTest, APhoneWriteIsPrintedAndAcknowledgedWithTheDevicesSequenceNumber) {
  // Service 4, characteristic 0 prints as uart-rx, and the value shows first as hex and then as
  // quoted text: 'h' is 68 and 'i' is 69.
  from_device(service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 4,
                            {{0, BleIntercomFrameTypeRequest, 3, Bytes{'h', 'i'}}}));
  EXPECT_EQ(out, std::vector<std::string>{"phone wrote uart-rx 6869 \"hi\""});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.command, BleServiceCommandUpdate);
  EXPECT_EQ(sent[0].header.frame_type, BleIntercomFrameTypeResponse);
  EXPECT_EQ(sent[0].header.source, BleIntercomFrameSourceService);
  EXPECT_EQ(sent[0].header.service_index, 4);
  ASSERT_EQ(sent[0].entries.size(), 1u);
  EXPECT_EQ(sent[0].entries[0].index, 0);
  EXPECT_EQ(sent[0].entries[0].type, BleIntercomFrameTypeResponse);
  // The acknowledgement repeats the received number 3, while the number the host holds has already
  // moved on to 4.
  EXPECT_EQ(sent[0].entries[0].seq, 3u);
  EXPECT_TRUE(sent[0].entries[0].value.empty());
  EXPECT_EQ(server.sequence(4, 0), 4u);
  // Acknowledging a write puts nothing in flight, so the server is idle as soon as the answer has
  // been taken.
  EXPECT_TRUE(server.idle());
  // Two values in one pack (the device's frame declares each value's full
  // capacity; the bytes past the last entry are zero): one answer for both.
  Bytes p = pack({{0, BleIntercomFrameTypeRequest, 7, Bytes{1, 2}}, {1, BleIntercomFrameTypeRequest, 9, Bytes{3}}});
  p.resize(p.size() + 40, 0);
  from_device(ble_frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, p, 5));
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].entries.size(), 2u);
  EXPECT_EQ(sent[0].entries[0].seq, 7u);
  EXPECT_EQ(sent[0].entries[1].seq, 9u);
  // Only the last line is checked: entries are printed in pack order, so it belongs to the second
  // value.
  EXPECT_EQ(out.back(), "phone wrote hm10-tx 03 \"\\x03\"");
  EXPECT_TRUE(err.empty());
}

TEST_F(BleServerTest, UpdatesCarryTheLearnedSequenceAndGoOneAtATimePerService) {
  // The Init Responses: every characteristic acknowledged with the
  // device's number, which the next exchange uses plus one.
  from_device(service_frame(BleServiceCommandInit, BleIntercomFrameTypeResponse, 3,
                            {{0, BleIntercomFrameTypeResponse, 0, {}}, {1, BleIntercomFrameTypeResponse, 5, {}}}));
  from_device(service_frame(BleServiceCommandInit, BleIntercomFrameTypeResponse, 4,
                            {{0, BleIntercomFrameTypeResponse, 0, {}},
                             {1, BleIntercomFrameTypeResponse, 2, {}},
                             {2, BleIntercomFrameTypeResponse, 0, {}}}));
  // Init responses set the numbers without printing anything, as no update was in flight to
  // complete.
  EXPECT_TRUE(out.empty());
  // After the Init numbers 0, 5 and 2 these three updates should carry 1, 6 and 3. The first and
  // third leave at once, being for different services; the second shares service 3 with the first
  // and has to wait.
  submit(3, 0, {87}, "battery 87");
  submit(3, 1, {1, 2, 3}, "battery-status 010203");
  submit(4, 1, {'o', 'k'}, "uart-tx ok");
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 2u);  // the battery status waits for the level's answer
  EXPECT_EQ(sent[0].header.service_index, 3);
  EXPECT_EQ(sent[0].header.command, BleServiceCommandUpdate);
  EXPECT_EQ(sent[0].header.frame_type, BleIntercomFrameTypeRequest);
  ASSERT_EQ(sent[0].entries.size(), 1u);
  EXPECT_EQ(sent[0].entries[0].type, BleIntercomFrameTypeRequest);
  EXPECT_EQ(sent[0].entries[0].seq, 1u);
  EXPECT_EQ(sent[0].entries[0].value, Bytes{87});
  EXPECT_EQ(sent[1].header.service_index, 4);
  EXPECT_EQ(sent[1].entries[0].index, 1);
  EXPECT_EQ(sent[1].entries[0].seq, 3u);
  // Each frame built takes the next num, so two frames differ even when they serve different
  // services.
  EXPECT_NE(sent[0].header.num, sent[1].header.num);
  EXPECT_FALSE(server.idle());

  // This one answer does three things: it moves battery's number from 1 to 2, frees service 3, and
  // makes on_frame send the waiting battery-status before it returns.
  from_device(service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 3,
                            {{0, BleIntercomFrameTypeResponse, 1, {}}}));
  EXPECT_EQ(out, std::vector<std::string>{"battery updated"});
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].entries[0].index, 1);
  // Init reported 5 for this characteristic. The exchange on battery did not change that, because
  // numbers are kept per characteristic and not per service.
  EXPECT_EQ(sent[0].entries[0].seq, 6u);
  EXPECT_EQ(sent[0].entries[0].value, (Bytes{1, 2, 3}));
  from_device(service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 3,
                            {{1, BleIntercomFrameTypeResponse, 6, {}}}));
  from_device(service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 4,
                            {{1, BleIntercomFrameTypeResponse, 3, {}}}));
  EXPECT_EQ(out, (std::vector<std::string>{"battery updated", "battery-status updated", "uart-tx updated"}));
  EXPECT_TRUE(server.idle());
  // The answered update had number 1, so the host now holds 2, and the next battery update below
  // must carry it.
  EXPECT_EQ(server.sequence(3, 0), 2u);
  // The next battery value goes with the number after the answered one.
  submit(3, 0, {50}, "battery 50");
  sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].entries[0].seq, 2u);
  EXPECT_TRUE(err.empty());
}

TEST_F(BleServerTest, AnUpdateWithoutAnswerIsReportedOnceAndTheServiceGoesOn) {
  // Two values for the same characteristic: only the first may be in the outbox until it is
  // answered or given up.
  submit(3, 0, {87}, "battery 87");
  submit(3, 0, {88}, "battery 88");
  ASSERT_EQ(take_sent().size(), 1u);
  // One millisecond short of the limit, 29999 of 30000, nothing may be reported yet.
  server.check_time(now + BleServer::kAnswerLimit - milliseconds(1));
  EXPECT_TRUE(err.empty());
  // At exactly 30000 ms the wait is over. The report names the update by the label given to
  // submit, which tells this value apart from the queued one for the same characteristic.
  server.check_time(now + BleServer::kAnswerLimit);
  EXPECT_EQ(err, std::vector<std::string>{"no answer from the device to 'battery 87' in 30 s; going on"});
  auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1u);
  // Giving up on 87 let check_time send 88 in the same call, and its own waiting time starts from
  // that moment.
  EXPECT_EQ(sent[0].entries[0].value, Bytes{88});
  // An answer for another characteristic of the service is taken for its
  // number and completes nothing.
  from_device(service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 3,
                            {{1, BleIntercomFrameTypeResponse, 4, {}}}));
  EXPECT_TRUE(out.empty());
  // The answer named characteristic 1 while 88 is in flight for characteristic 0, so the service
  // stays busy.
  EXPECT_FALSE(server.idle());
  EXPECT_EQ(err.size(), 1u);
}

TEST_F(BleServerTest, StatusReportsArePrintedAndSystemAnswersHandedBack) {
  // Nineteen bytes: the status, 17 characters of address text, and a last byte left at zero.
  Bytes status(19, 0);
  status[0] = BleServiceStatusConnected;
  memcpy(status.data() + 1, "C1:22:33:44:55:66", 17);
  from_device(ble_frame(BleCommandSetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, status));
  // The same report with an all-zero address field is expected to print the status word alone.
  status.assign(19, 0);
  status[0] = BleServiceStatusAdvertising;
  from_device(ble_frame(BleCommandSetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, status));
  EXPECT_EQ(out, (std::vector<std::string>{"status connected C1:22:33:44:55:66", "status advertising"}));
  // Calls the server directly because false is the right result here: the answer belongs to
  // whoever sent the system command, and nothing is printed or reported for it.
  EXPECT_FALSE(server.on_payload(
      ble_frame(BleCommandDisable, BleIntercomFrameSourceSystem, BleIntercomFrameTypeResponse), now));
  EXPECT_TRUE(err.empty());
}

TEST_F(BleServerTest, HostileFramesAreReportedAndNeverActedOn) {
  // Two well-formed entries of 1 and 20 value bytes. Cutting 10 bytes below leaves the second
  // claiming 20 with only 10 present, while the first stays whole.
  Bytes truncated = service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 4,
                                  {{0, BleIntercomFrameTypeRequest, 0, Bytes{'a'}}, {1, BleIntercomFrameTypeRequest, 0, Bytes(20, 'b')}});
  // The second entry claims more bytes than the pack has: drop its tail and
  // fix the header's data_size to what is left.
  truncated.resize(truncated.size() - 10);
  uint32_t data_size = uint32_t(truncated.size() - sizeof(BleIntercomFrameHeader));
  // Without this the header check would refuse the frame for its size and the pack walk would
  // never see the broken entry.
  memcpy(truncated.data() + 10, &data_size, 4);
  Bytes failed = service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 4,
                               {{0, BleIntercomFrameTypeRequest, 0, Bytes{'z'}}});
  // Byte 0 is the header's result. Clearing it turns a valid write into a failure report, whose
  // value must be neither printed nor acknowledged.
  failed[0] = 0;
  // The header goes on declaring 19 data bytes after the frame is cut to 20 bytes in total, so the
  // declared data runs past its end.
  Bytes past_end = ble_frame(BleCommandSetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, Bytes(19));
  past_end.resize(20);
  // `error` is a part of the expected message, and `acks` counts acknowledged entries rather than
  // frames.
  struct Case {
    const char* what;
    Bytes frame;
    const char* error;
    size_t acks;
  };
  // The first three frames fail the header check. The others pass it and are refused later, by the
  // status size, the command, the result or the pack walk. The truncated pack alone expects an
  // acknowledgement, because entries before the broken one are still honoured.
  const Case cases[] = {
      {"short", Bytes{1, 2, 3}, "dropped a frame of 3 bytes from the device: shorter than its header", 0},
      {"data past end", past_end, "data_size runs past the frame", 0},
      {"service 6", ble_frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, {}, 6),
       "no such service", 0},
      {"short status", ble_frame(BleCommandSetStatus, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest, Bytes(3)),
       "a status report of 3 bytes, expected 19", 0},
      {"other request", ble_frame(BleCommandEnable, BleIntercomFrameSourceSystem, BleIntercomFrameTypeRequest),
       "ignored a system request 3", 0},
      {"failure", failed, "the device reports a failure on service 4", 0},
      {"bad index", service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeRequest, 1, {{1, BleIntercomFrameTypeRequest, 0, Bytes{1}}}),
       "characteristic index out of range", 0},
      {"truncated second entry", truncated, "entry runs past the pack", 1},
      {"no pack", ble_frame(BleServiceCommandUpdate, BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, {}, 2),
       "no entry count", 0},
      {"run command", service_frame(BleServiceCommandRun, BleIntercomFrameTypeRequest, 2, {}), "ignored service command 3", 0},
      {"unknown response", service_frame(BleServiceCommandUpdate, BleIntercomFrameTypeResponse, 3, {{5, BleIntercomFrameTypeResponse, 0, {}}}),
       "characteristic index out of range", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // All cases run on the same server, so earlier lines must go before the next count.
    out.clear();
    err.clear();
    from_device(c.frame);
    // Has to stop the test on failure, since err[0] is read next.
    ASSERT_EQ(err.size(), 1u);
    EXPECT_NE(err[0].find(c.error), std::string::npos) << err[0];
    auto sent = take_sent();
    size_t acks = 0;
    for (const Sent& s : sent) acks += s.entries.size();
    EXPECT_EQ(acks, c.acks);
    // Every acknowledged write is also printed, so the two counts must agree; a refused frame
    // prints nothing.
    EXPECT_EQ(out.size(), c.acks);
  }
  // After all the cases, no frame may have left an update queued or in flight.
  EXPECT_TRUE(server.idle());
}

}  // namespace
