// Bytes from the host on the command-line channel: the channel-4 record
// check the service runs on every received frame, then the terminal bytes
// of accepted Data records through the shell's key parser, with a silence
// time-out wherever the input has a 0xFF byte.
//
// Checked: a record is accepted only when its size is 1 + its length field,
// its type is known and its payload fits its type, and it builds back to
// the same bytes; the parser never leaves its states, returns to Initial
// with every finished key, and never turns a byte of an escape sequence
// into a typed character (a printable key without modifiers is always the
// byte just fed, fed from the Initial state).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cli_ansi.h"
#include "cli_intercom_record.h"
#include "fuzz_check.h"

namespace {

void check_record(const uint8_t* data, size_t size, CliIntercomRecord* record, bool* accepted) {
  CliIntercomRecordError error = cli_intercom_record_parse(data, size, record);
  *accepted = error == CliIntercomRecordOk;
  if (!*accepted) return;
  FUZZ_CHECK(size >= 1 && size == 1 + size_t(data[0] & 0x3F));
  FUZZ_CHECK(record->type < CliIntercomMessageTypeMAX);
  FUZZ_CHECK(record->length <= CLI_INTERCOM_MAX_PAYLOAD);
  FUZZ_CHECK((record->type == CliIntercomMessageTypeData) == (record->length > 0));
  FUZZ_CHECK(record->length == 0 || record->payload == data + 1);
  uint8_t rebuilt[CLI_INTERCOM_MAX_RECORD];
  size_t n = cli_intercom_record_build(record->type, record->payload, record->length, rebuilt);
  FUZZ_CHECK(n == size && memcmp(rebuilt, data, size) == 0);
}

void check_keys(CliAnsiParser* parser, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    CliAnsiParserResult r;
    bool from_initial = parser->state == CliAnsiParserStateInitial;
    if (bytes[i] == 0xFF) {
      r = cli_ansi_parser_feed_timeout(parser);
      FUZZ_CHECK(parser->state == CliAnsiParserStateInitial);
      FUZZ_CHECK(!r.is_done || (r.result.key == CliKeyEsc && r.result.modifiers == CliModKeyNo) ||
                 (r.result.key == 'O' && r.result.modifiers == CliModKeyAlt));
      continue;
    }
    r = cli_ansi_parser_feed(parser, bytes[i]);
    FUZZ_CHECK(parser->state <= CliAnsiParserStateEscapeSs3);
    if (!r.is_done) {
      FUZZ_CHECK(r.result.key == 0 && r.result.modifiers == 0);
      continue;
    }
    FUZZ_CHECK(parser->state == CliAnsiParserStateInitial);
    FUZZ_CHECK(r.result.key == CliKeyCursorReport ? r.column <= 9999 : r.column == 0);
    if (r.result.modifiers == CliModKeyNo && r.result.key >= 32 && r.result.key <= 126)
      FUZZ_CHECK(from_initial && r.result.key == bytes[i]);
  }
}

}  // namespace

// The input is a sequence of records, each preceded by one byte giving its
// size (as the link delivers one record per frame).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CliAnsiParser parser;
  cli_ansi_parser_init(&parser);
  size_t at = 0;
  while (at < size) {
    size_t record_size = data[at++];
    if (record_size > size - at) record_size = size - at;
    CliIntercomRecord record;
    bool accepted = false;
    check_record(data + at, record_size, &record, &accepted);
    if (accepted && record.type == CliIntercomMessageTypeData) check_keys(&parser, record.payload, record.length);
    at += record_size;
  }
  return 0;
}
