// Records of host-link channel 4 (the command line): one status byte (bits
// 7-6 the message type, bits 5-0 the payload length, 0-63) and, for Data,
// that many terminal bytes. Pure code without the runtime behind it: the
// service, the host tool and the fuzz target share it. Any context.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  CliIntercomMessageTypeSpawn = 0,
  CliIntercomMessageTypeDisconnect = 1,
  CliIntercomMessageTypeData = 2,
  CliIntercomMessageTypeMAX = 3,
} CliIntercomMessageType;

#define CLI_INTERCOM_MAX_PAYLOAD 63u
#define CLI_INTERCOM_MAX_RECORD (1u + CLI_INTERCOM_MAX_PAYLOAD)

typedef enum {
  CliIntercomRecordOk = 0,
  CliIntercomRecordErrorEmpty = 1,          // no status byte
  CliIntercomRecordErrorLength = 2,         // size is not 1 + the length field
  CliIntercomRecordErrorType = 3,           // type 3
  CliIntercomRecordErrorUnexpectedData = 4, // Spawn or Disconnect with a payload
  CliIntercomRecordErrorEmptyData = 5,      // Data without a payload
} CliIntercomRecordError;

typedef struct {
  CliIntercomMessageType type;
  const uint8_t* payload;  // points into the parsed bytes
  size_t length;
} CliIntercomRecord;

// Checks one received record. On Ok fills `out`; otherwise `out` is left
// untouched. `data` may be null only when `size` is 0.
CliIntercomRecordError cli_intercom_record_parse(const void* data, size_t size, CliIntercomRecord* out);
// Writes a record of `type` with `length` (<= 63, 0 unless Data) payload
// bytes into `out` (at least 1 + length bytes); the record's size, or 0 when
// the arguments cannot make a record.
size_t cli_intercom_record_build(CliIntercomMessageType type, const void* payload, size_t length, uint8_t* out);
// A short English text for a parse result.
const char* cli_intercom_record_error_text(CliIntercomRecordError error);

#ifdef __cplusplus
}
#endif
