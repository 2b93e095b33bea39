#include "cli_ansi.h"


namespace {

CliAnsiParserResult wait() { return CliAnsiParserResult{false, {0, 0}}; }

CliAnsiParserResult emit(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
  parser->state = CliAnsiParserStateInitial;
  parser->modifiers = 0;
  parser->digit = 0;
  return CliAnsiParserResult{true, {modifiers, key}};
}

CliKey mnemonic(uint8_t c) {
  switch (c) {
    case 'A': return CliKeyUp;
    case 'B': return CliKeyDown;
    case 'C': return CliKeyRight;
    case 'D': return CliKeyLeft;
    case 'F': return CliKeyEnd;
    case 'H': return CliKeyHome;
    default: return CliKeyUnrecognized;
  }
}

// The final byte of ESC O<k>: application-cursor keys and keypad Enter;
// F1-F4 (P-S) and the rest of the keypad are keys we do not use.
CliKey ss3_mnemonic(uint8_t c) {
  if (c == 'M') return CliKeyCR;
  return mnemonic(c);
}

// ECMA-48: parameter and intermediate bytes are 0x20-0x3F, a final byte is
// 0x40-0x7E. Anything else ends a broken sequence.
bool is_final_byte(uint8_t c) { return c >= 0x40 && c <= 0x7E; }
bool is_parameter_byte(uint8_t c) { return c >= 0x20 && c <= 0x3F; }

// The rest of a sequence we do not understand: consume it whole.
CliAnsiParserResult skip(CliAnsiParser* parser, uint8_t c) {
  if (is_parameter_byte(c)) {
    parser->state = CliAnsiParserStateSkipSequence;
    return wait();
  }
  return emit(parser, CliModKeyNo, CliKeyUnrecognized);
}

}  // namespace

void cli_ansi_parser_init(CliAnsiParser* parser) {
  parser->state = CliAnsiParserStateInitial;
  parser->modifiers = 0;
  parser->digit = 0;
}

CliAnsiParserResult cli_ansi_parser_feed(CliAnsiParser* parser, uint8_t c) {
  switch (parser->state) {
    case CliAnsiParserStateInitial:
      if (c == CliKeyEsc) {
        parser->state = CliAnsiParserStateEscape;
        return wait();
      }
      // Not ASCII: one unrecognized key per UTF-8 character (its lead
      // byte), the continuation bytes swallowed. Passing the byte on would
      // make it one of our own key codes (0x81 is Left).
      if (c >= 0x80) return c >= 0xC0 ? emit(parser, CliModKeyNo, CliKeyUnrecognized) : wait();
      return emit(parser, CliModKeyNo, c);
    case CliAnsiParserStateEscape:
      if (c == CliKeyEsc) return emit(parser, CliModKeyNo, CliKeyEsc);
      if (c == '[') {
        parser->state = CliAnsiParserStateEscapeBrace;
        return wait();
      }
      if (c == 'O') {
        parser->state = CliAnsiParserStateEscapeSs3;
        return wait();
      }
      return emit(parser, CliModKeyAlt, c);
    case CliAnsiParserStateEscapeSs3:
      if (c >= '0' && c <= '9') {
        parser->modifiers = CliModKey((c - '0') & ~1u);
        return wait();
      }
      if (is_final_byte(c)) return emit(parser, parser->modifiers, ss3_mnemonic(c));
      return skip(parser, c);
    case CliAnsiParserStateEscapeBrace:
      if (c == '1') {
        parser->state = CliAnsiParserStateEscapeBraceOne;
        return wait();
      }
      if (c >= '2' && c <= '9') {
        parser->digit = c;
        parser->state = CliAnsiParserStateEscapeBraceDigit;
        return wait();
      }
      if (is_final_byte(c)) return emit(parser, CliModKeyNo, mnemonic(c));
      return skip(parser, c);
    case CliAnsiParserStateEscapeBraceOne:
      if (c == ';') {
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolon;
        return wait();
      }
      if (c == '~') return emit(parser, CliModKeyNo, CliKeyHome);
      if (is_final_byte(c)) return emit(parser, CliModKeyNo, CliKeyUnrecognized);
      return skip(parser, c);
    case CliAnsiParserStateEscapeBraceDigit:
      if (c == '~') return emit(parser, CliModKeyNo, parser->digit == '4' ? CliKeyEnd : CliKeyUnrecognized);
      if (is_final_byte(c)) return emit(parser, CliModKeyNo, CliKeyUnrecognized);
      return skip(parser, c);
    case CliAnsiParserStateEscapeBraceOneSemicolon:
      if (c >= '0' && c <= '9') {
        parser->modifiers = CliModKey((c - '0') & ~1u);
        parser->state = CliAnsiParserStateEscapeBraceOneSemicolonModifiers;
        return wait();
      }
      if (is_final_byte(c)) return emit(parser, CliModKeyNo, CliKeyUnrecognized);
      return skip(parser, c);
    case CliAnsiParserStateEscapeBraceOneSemicolonModifiers:
      if (is_final_byte(c)) return emit(parser, parser->modifiers, mnemonic(c));
      return skip(parser, c);
    case CliAnsiParserStateSkipSequence:
      if (is_parameter_byte(c)) return wait();
      return emit(parser, CliModKeyNo, CliKeyUnrecognized);
  }
  // Not a state of ours: start over rather than read anything from it.
  cli_ansi_parser_init(parser);
  return wait();
}

CliAnsiParserResult cli_ansi_parser_feed_timeout(CliAnsiParser* parser) {
  bool lone_escape = parser->state == CliAnsiParserStateEscape;
  // ESC O with nothing after it was Alt+O (Alt+Shift+o) typed by a person.
  bool alt_o = parser->state == CliAnsiParserStateEscapeSs3 && parser->modifiers == 0;
  cli_ansi_parser_init(parser);
  if (lone_escape) return CliAnsiParserResult{true, {CliModKeyNo, CliKeyEsc}};
  if (alt_o) return CliAnsiParserResult{true, {CliModKeyAlt, 'O'}};
  return wait();
}
