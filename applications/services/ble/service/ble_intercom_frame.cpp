/*
 * Validates received frame headers, walks the entries of service packs, and turns addresses and
 * result codes into text. The functions keep no state between calls: each works on the caller's
 * bytes. Multi-byte fields are read with memcpy because they may sit at any alignment, and they
 * are taken in the machine's own byte order.
 */
#include "ble_intercom_frame.h"

#include <stdio.h>
#include <string.h>

BleIntercomFrameCheck ble_intercom_frame_check(const uint8_t* payload, size_t received, BleIntercomFrameHeader* header) {
  memset(header, 0, sizeof *header);
  if (received < sizeof *header) {
    // Only what arrived is looked at.
    if (received) memcpy(header, payload, received);
    return BleIntercomFrameCheckShorterThanHeader;
  }
  memcpy(header, payload, sizeof *header);
  // Tested after the header copy, so the caller can still log the header of an oversized frame.
  if (received > BLE_INTERCOM_FRAME_MAX) return BleIntercomFrameCheckTooLong;
  // data_size is compared with what remains, never added to (no overflow).
  if (header->data_size > received - sizeof *header) return BleIntercomFrameCheckDataPastEnd;
  if (header->source == BleIntercomFrameSourceUnknown || header->source > BleIntercomFrameSourceService)
    return BleIntercomFrameCheckUnknownSource;
  if (header->frame_type == BleIntercomFrameTypeUnknown || header->frame_type > BleIntercomFrameTypeResponse)
    return BleIntercomFrameCheckUnknownType;
  // Only service frames use the index to pick an object; a system frame may carry any value there.
  if (header->source == BleIntercomFrameSourceService && header->service_index >= BLE_SERVICE_COUNT)
    return BleIntercomFrameCheckBadServiceIndex;
  return BleIntercomFrameCheckOk;
}

const char* ble_intercom_frame_check_name(BleIntercomFrameCheck check) {
  switch (check) {
    case BleIntercomFrameCheckOk: return "ok";
    case BleIntercomFrameCheckShorterThanHeader: return "shorter than its header";
    case BleIntercomFrameCheckTooLong: return "longer than 1004 bytes";
    case BleIntercomFrameCheckDataPastEnd: return "data_size runs past the frame";
    case BleIntercomFrameCheckUnknownSource: return "unknown source";
    case BleIntercomFrameCheckUnknownType: return "unknown frame type";
    case BleIntercomFrameCheckBadServiceIndex: return "no such service";
  }
  return "?";
}

// Six two-digit groups and five colons make 17 characters, which with the NUL fill the buffer
// exactly.
void ble_format_address(const uint8_t address[6], char text[BLE_ADDRESS_TEXT_SIZE]) {
  snprintf(text, BLE_ADDRESS_TEXT_SIZE, "%02X:%02X:%02X:%02X:%02X:%02X", address[5], address[4], address[3],
           address[2], address[1], address[0]);
}

BleServicePackResult ble_service_pack_parse(const uint8_t* data, size_t size, uint16_t char_count,
                                            BleServicePackVisitor visit, void* context, uint32_t* visited) {
  *visited = 0;
  uint32_t count;
  if (size < sizeof count) return BleServicePackShort;
  // The count is then held against the space left. A 13-byte pack leaves 9 bytes, room for one
  // header, so a count of 1000 is refused before any entry is visited.
  memcpy(&count, data, sizeof count);
  size_t offset = sizeof count;
  // Each entry needs at least its 9-byte header.
  if (count > (size - offset) / sizeof(BleCharacteristicDataHeader)) return BleServicePackTooManyEntries;
  for (uint32_t i = 0; i < count; ++i) {
    BleCharacteristicDataView entry;
    // The check on the count covers headers only. Values use up space too, so each header is
    // measured again. The offset never passes size, so the subtraction cannot wrap.
    if (size - offset < sizeof entry.header) return BleServicePackEntryTruncated;
    memcpy(&entry.header, data + offset, sizeof entry.header);
    offset += sizeof entry.header;
    if (entry.header.data_size > size - offset) return BleServicePackEntryTruncated;
    if (entry.header.index >= char_count) return BleServicePackBadIndex;
    if (entry.header.frame_type != BleIntercomFrameTypeRequest && entry.header.frame_type != BleIntercomFrameTypeResponse)
      return BleServicePackBadFrameType;
    // Points into the caller's pack, so a visitor that keeps the value longer than the pack lives
    // must copy it.
    entry.data = data + offset;
    offset += entry.header.data_size;
    // Counted before the visit, so the entry that stops the walk is included.
    ++*visited;
    if (!visit(&entry, context)) return BleServicePackOk;
  }
  // Bytes left over after the last announced entry are not an error.
  return BleServicePackOk;
}

const char* ble_service_pack_result_name(BleServicePackResult result) {
  switch (result) {
    case BleServicePackOk: return "ok";
    case BleServicePackShort: return "no entry count";
    case BleServicePackEntryTruncated: return "entry runs past the pack";
    case BleServicePackBadIndex: return "characteristic index out of range";
    case BleServicePackBadFrameType: return "entry of unknown frame type";
    case BleServicePackTooManyEntries: return "more entries than the pack holds";
  }
  return "?";
}
