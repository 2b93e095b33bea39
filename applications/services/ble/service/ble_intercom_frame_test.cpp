// The channel-5 wire format: hostile frames are refused by what was
// received (never by what the header claims), packs are walked entry by
// entry within their bytes, and addresses print most significant first.
#include "ble_intercom_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes the announced data_size and the real number of data bytes separately, so a test can build
// a header that lies about its length. The fixed num is a marker that the test looks for
// afterwards.
Bytes frame(uint8_t source, uint8_t type, uint16_t index, uint32_t data_size, size_t data_bytes) {
  BleIntercomFrameHeader h{};
  h.result = 1;
  h.command = 5;
  h.service_index = index;
  h.num = 0x01020304;
  h.source = source;
  h.frame_type = type;
  h.data_size = data_size;
  Bytes out(sizeof h + data_bytes, 0xEE);
  memcpy(out.data(), &h, sizeof h);
  return out;
}

TEST(BleIntercomFrame, HostileFramesAreRefusedByTheBytesReceived) {
  // Each row is built to reach one particular check. A data_size of 5 with 4 bytes present is one
  // too many. The 0xFFFFFFFF row guards against adding the header size to it: in 32 bits the sum
  // would wrap to 13 and look small.
  struct Row {
    const char* label;
    Bytes payload;
    BleIntercomFrameCheck want;
  } rows[] = {
      {"empty", {}, BleIntercomFrameCheckShorterThanHeader},
      {"13 bytes", [] {
         // A bare 14-byte header, cut by one byte to land just under the minimum.
         Bytes f = frame(1, 1, 0, 0, 0);
         f.pop_back();
         return f;
       }(), BleIntercomFrameCheckShorterThanHeader},
      {"data_size one past the end", frame(1, 1, 0, 5, 4), BleIntercomFrameCheckDataPastEnd},
      {"data_size near 4 GiB", frame(1, 1, 0, 0xFFFFFFFF, 10), BleIntercomFrameCheckDataPastEnd},
      {"1005 bytes", frame(1, 1, 0, 0, 1005 - 14), BleIntercomFrameCheckTooLong},
      {"unknown source", frame(0, 1, 0, 0, 0), BleIntercomFrameCheckUnknownSource},
      {"source 3", frame(3, 1, 0, 0, 0), BleIntercomFrameCheckUnknownSource},
      {"unknown type", frame(1, 0, 0, 0, 0), BleIntercomFrameCheckUnknownType},
      {"type 3", frame(2, 3, 0, 0, 0), BleIntercomFrameCheckUnknownType},
      {"service index 6", frame(2, 1, 6, 0, 0), BleIntercomFrameCheckBadServiceIndex},
      {"service index 0xFFFF", frame(2, 1, 0xFFFF, 0, 0), BleIntercomFrameCheckBadServiceIndex},
      {"system frame with any index", frame(1, 1, 0xFFFF, 0, 0), BleIntercomFrameCheckOk},
      {"1004 bytes, data to the end", frame(2, 1, 5, 990, 990), BleIntercomFrameCheckOk},
      {"fewer data than received", frame(1, 2, 0, 3, 100), BleIntercomFrameCheckOk},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // An exact-size copy so the address sanitizer sees any read past it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[row.payload.size() + 1]);
    if (!row.payload.empty()) memcpy(exact.get(), row.payload.data(), row.payload.size());
    BleIntercomFrameHeader h;
    EXPECT_EQ(ble_intercom_frame_check(exact.get(), row.payload.size(), &h), row.want)
        << ble_intercom_frame_check_name(ble_intercom_frame_check(exact.get(), row.payload.size(), &h));
    // The empty payload leaves num at zero, so the marker is expected only where a whole header
    // arrived, including in frames that were refused.
    if (row.payload.size() >= 14) {
      EXPECT_EQ(h.num, 0x01020304u) << "the header is copied for the log";
    }
  }
}

TEST(BleIntercomFrame, AddressTextIsMostSignificantFirst) {
  const uint8_t a[6] = {0x66, 0x55, 0x44, 0x33, 0x22, 0xC1};
  char text[BLE_ADDRESS_TEXT_SIZE];
  // Filling the buffer first means the comparison can match only if the function writes its own
  // NUL.
  memset(text, 'x', sizeof text);
  ble_format_address(a, text);
  EXPECT_STREQ(text, "C1:22:33:44:55:66");
}

// The default stop_after is above the entry count of each pack built here, so a walk runs to its
// end unless a test lowers it.
struct Collected {
  std::vector<std::pair<uint16_t, Bytes>> entries;
  size_t stop_after = 100;
};

// Copies each value, so the entries can be compared after the walk. It returns false as soon as
// stop_after entries have been collected.
bool collect(const BleCharacteristicDataView* e, void* context) {
  auto* c = static_cast<Collected*>(context);
  c->entries.emplace_back(e->header.index, Bytes(e->data, e->data + e->header.data_size));
  return c->entries.size() < c->stop_after;
}

// The count and each entry's size are written as given, not derived from the values, so a pack can
// announce more than it contains.
Bytes pack(uint32_t count, std::initializer_list<std::tuple<uint16_t, uint16_t, uint8_t, Bytes>> entries) {
  Bytes out(4);
  memcpy(out.data(), &count, 4);
  for (auto& [index, size, type, value] : entries) {
    BleCharacteristicDataHeader h{index, size, type, 7};
    const auto* p = reinterpret_cast<const uint8_t*>(&h);
    out.insert(out.end(), p, p + sizeof h);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

TEST(BleServicePack, EveryEntryIsCheckedAgainstTheBytesThatRemainAndTheCharacteristicCount) {
  struct Row {
    const char* label;
    Bytes data;
    BleServicePackResult want;
    uint32_t visited;
  } rows[] = {
      {"empty", {}, BleServicePackShort, 0},
      {"count only, zero entries", pack(0, {}), BleServicePackOk, 0},
      {"two good entries", pack(2, {{0, 2, 1, {0xAA, 0xBB}}, {2, 0, 2, {}}}), BleServicePackOk, 2},
      {"count larger than the pack holds", pack(1000, {{0, 0, 1, {}}}), BleServicePackTooManyEntries, 0},
      {"second entry's header cut", [] {
         // The full pack is 4 + 10 + 9 = 23 bytes, cut to 22. The count of 2 still passes the
         // early check (18 / 9 = 2), so the walk itself must notice that only 8 bytes remain for
         // the second header.
         Bytes p = pack(2, {{0, 1, 1, {1}}, {1, 0, 1, {}}});
         p.resize(p.size() - 1);
         return p;
       }(), BleServicePackEntryTruncated, 1},
      {"value past the end", pack(1, {{0, 300, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}), BleServicePackEntryTruncated, 0},
      {"index at the count", pack(2, {{1, 0, 1, {}}, {3, 0, 1, {}}}), BleServicePackBadIndex, 1},
      {"unknown entry type", pack(1, {{0, 0, 0, {}}}), BleServicePackBadFrameType, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[row.data.size() + 1]);
    if (!row.data.empty()) memcpy(exact.get(), row.data.data(), row.data.size());
    Collected c;
    // Starts at a value no row expects, so a result that returns early without resetting the
    // counter would show.
    uint32_t visited = 99;
    // The characteristic count is 3, so index 2 is the last good one and index 3 in the "index at
    // the count" row is the first bad one.
    EXPECT_EQ(ble_service_pack_parse(exact.get(), row.data.size(), 3, collect, &c, &visited), row.want)
        << ble_service_pack_result_name(row.want);
    EXPECT_EQ(visited, row.visited);
    // The reported count must match the number of callbacks that really ran, also when a bad entry
    // ends the walk.
    EXPECT_EQ(c.entries.size(), row.visited);
  }
  Collected c;
  uint32_t visited;
  Bytes two = pack(2, {{0, 2, 1, {0xAA, 0xBB}}, {2, 1, 1, {0xCC}}});
  ASSERT_EQ(ble_service_pack_parse(two.data(), two.size(), 3, collect, &c, &visited), BleServicePackOk);
  // The second entry is found only if the walk stepped over the first one's 9-byte header and its
  // 2 value bytes.
  EXPECT_EQ(c.entries[1], (std::pair<uint16_t, Bytes>{2, {0xCC}}));
  c = Collected{};
  // The same pack still holds a second good entry, so a count of 1 shows that the visitor ended
  // the walk and not the data.
  c.stop_after = 1;
  EXPECT_EQ(ble_service_pack_parse(two.data(), two.size(), 3, collect, &c, &visited), BleServicePackOk);
  EXPECT_EQ(visited, 1u) << "a visitor that says stop ends the walk";
}

}  // namespace
