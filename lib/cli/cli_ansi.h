// Terminal input bytes to key combinations: plain bytes, ESC-prefixed Alt
// keys, the cursor keys ESC[A..D, Home/End as ESC[H/ESC[F and ESC[1~/ESC[4~,
// and ESC[1;<m><k> with one modifier digit; the SS3 forms ESC O<k> that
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
} CliAnsiParserResult;

typedef enum {
  CliAnsiParserStateInitial = 0,
  CliAnsiParserStateEscape = 1,
  CliAnsiParserStateEscapeBrace = 2,
  CliAnsiParserStateEscapeBraceOne = 3,
  CliAnsiParserStateEscapeBraceOneSemicolon = 4,
  CliAnsiParserStateEscapeBraceOneSemicolonModifiers = 5,
  // A sequence we do not know: swallow parameter bytes up to the final byte.
  CliAnsiParserStateSkipSequence = 6,
  // ESC[<digit>: waiting for "~" (ESC[1~ and ESC[4~ are Home and End).
  CliAnsiParserStateEscapeBraceDigit = 7,
  // ESC O: one final byte names the key (an optional modifier digit first).
  CliAnsiParserStateEscapeSs3 = 8,
} CliAnsiParserState;

typedef struct {
  CliAnsiParserState state;
  CliModKey modifiers;
  uint8_t digit;  // the digit of ESC[<digit>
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
