// Terminal input bytes to key combinations: plain bytes, ESC-prefixed Alt
// keys, the cursor keys ESC[A..D, Home/End as ESC[H/ESC[F and ESC[1~/ESC[4~,
// ESC[1;<m><k> with one modifier digit, the terminal's cursor position
// report ESC[<row>;<column>R (the answer to ESC[6n); the SS3 forms ESC O<k> that
// terminals send in application-cursor mode (arrows, Home/End, keypad
// Enter; F1-F4 are consumed as unrecognized). Unknown sequences are consumed
// whole and reported as CliKeyUnrecognized; so is each non-ASCII (UTF-8)
// character, whose continuation bytes are swallowed. The parser itself is pure code
// with no shared state (a parser belongs to the thread that feeds it);
// alloc/free live with the registry, on the firmware heap.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  CliKeyUnrecognized = 0,
  CliKeySOH = 1,
  CliKeyETX = 3,
  CliKeyEOT = 4,
  CliKeyBell = 7,
  CliKeyBackspace = 8,
  CliKeyTab = 9,
  CliKeyLF = 10,
  CliKeyFF = 12,
  CliKeyCR = 13,
  CliKeyETB = 23,
  CliKeyEsc = 27,
  CliKeyUS = 31,
  CliKeySpace = 32,
  CliKeyDEL = 127,
  CliKeySpecial = 128,
  CliKeyLeft = 129,
  CliKeyRight = 130,
  CliKeyUp = 131,
  CliKeyDown = 132,
  CliKeyHome = 133,
  CliKeyEnd = 134,
  // Not a key: the terminal's answer to a cursor position query, the
  // column in CliAnsiParserResult.column.
  CliKeyCursorReport = 135,
} CliKeyValue;
typedef uint8_t CliKey;

typedef enum { CliModKeyNo = 0, CliModKeyAlt = 2, CliModKeyCtrl = 4, CliModKeyMeta = 8 } CliModKeyValue;
typedef uint8_t CliModKey;

typedef struct {
  CliModKey modifiers;
  CliKey key;
} CliKeyCombo;

typedef struct {
  bool is_done;
  CliKeyCombo result;  // all zero unless is_done
  uint16_t column;     // CliKeyCursorReport: the reported column, from 1
} CliAnsiParserResult;

typedef enum {
  CliAnsiParserStateInitial = 0,
  CliAnsiParserStateEscape = 1,
  CliAnsiParserStateEscapeBrace = 2,
  // ESC[ and parameters: up to two decimal numbers separated by ";".
  CliAnsiParserStateCsiParameters = 3,
  // A sequence we do not know: swallow parameter bytes up to the final byte.
  CliAnsiParserStateSkipSequence = 4,
  // ESC O: one final byte names the key (an optional modifier digit first).
  CliAnsiParserStateEscapeSs3 = 5,
} CliAnsiParserState;

#define CLI_ANSI_PARAMETERS 2u

typedef struct {
  CliAnsiParserState state;
  CliModKey modifiers;
  // ESC[ sequences: the numbers so far (each capped at 9999), how many
  // digits each had, how many numbers were started, and whether anything
  // other than digits and one ";" came (such a sequence is unrecognized).
  uint16_t parameters[CLI_ANSI_PARAMETERS];
  uint8_t digits[CLI_ANSI_PARAMETERS];
  uint8_t parameter_count;
  bool unusual;
} CliAnsiParser;

CliAnsiParser* cli_ansi_parser_alloc(void);
void cli_ansi_parser_free(CliAnsiParser* parser);
// Resets `parser` to Initial (for parsers that live inside other objects).
void cli_ansi_parser_init(CliAnsiParser* parser);
// One input byte; done when a key is complete.
CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t c);
// No byte followed for a while: a pending lone ESC becomes the Esc key, a
// pending ESC O becomes Alt+O; anything else pending is dropped. The state returns to Initial.
CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser);

#ifdef __cplusplus
}
#endif
