/*
 * Translates between raw channel bytes and a typed view of one record, without allocating or
 * keeping any state. Parsing hands back a pointer into the caller's buffer, so that buffer must
 * outlive the parsed result, while building copies the payload into the caller's output. Both
 * directions apply the same pairing of type and length, so whatever the builder produces the
 * parser accepts.
 */
#include "cli_intercom_record.h"

#include <string.h>

CliIntercomRecordError cli_intercom_record_parse(const void* data, size_t size, CliIntercomRecord* out) {
  if (size == 0 || data == nullptr) return CliIntercomRecordErrorEmpty;
  const auto* bytes = static_cast<const uint8_t*>(data);
  unsigned type = bytes[0] >> 6;
  size_t length = bytes[0] & 0x3Fu;
  // Comes before the type checks, so a malformed size is reported as a length error even when the
  // type is also bad. Status 0x82 means type 2 and length 2, so size must be 3.
  if (size != 1 + length) return CliIntercomRecordErrorLength;
  if (type >= CliIntercomMessageTypeMAX) return CliIntercomRecordErrorType;
  if (type != CliIntercomMessageTypeData && length != 0) return CliIntercomRecordErrorUnexpectedData;
  if (type == CliIntercomMessageTypeData && length == 0) return CliIntercomRecordErrorEmptyData;
  out->type = CliIntercomMessageType(type);
  // For a control message this points one past the status byte with length 0, so it must not be
  // read.
  out->payload = bytes + 1;
  out->length = length;
  return CliIntercomRecordOk;
}

size_t cli_intercom_record_build(CliIntercomMessageType type, const void* payload, size_t length, uint8_t* out) {
  if (out == nullptr || type >= CliIntercomMessageTypeMAX || length > CLI_INTERCOM_MAX_PAYLOAD) return 0;
  // Both sides must agree: Data needs at least one byte, the other types need none.
  if ((type == CliIntercomMessageTypeData) != (length > 0)) return 0;
  if (length > 0 && payload == nullptr) return 0;
  out[0] = uint8_t((unsigned(type) << 6) | length);
  if (length > 0) memcpy(out + 1, payload, length);
  return 1 + length;
}

const char* cli_intercom_record_error_text(CliIntercomRecordError error) {
  switch (error) {
    case CliIntercomRecordOk: return "ok";
    case CliIntercomRecordErrorEmpty: return "empty record";
    case CliIntercomRecordErrorLength: return "length field disagrees with the record size";
    case CliIntercomRecordErrorType: return "unknown message type";
    case CliIntercomRecordErrorUnexpectedData: return "control message with a payload";
    case CliIntercomRecordErrorEmptyData: return "data message without a payload";
  }
  return "?";
}
