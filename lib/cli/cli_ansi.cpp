#include "cli_ansi.h"

#include <string.h>

namespace {

constexpr uint16_t kParameterCap = 9999;

CliAnsiParserResult wait() { return CliAnsiParserResult{false, {0, 0}, 0}; }

CliAnsiParserResult emit(CliAnsiParser* parser, CliModKey modifiers, CliKey key) {
  cli_ansi_parser_init(parser);
  return CliAnsiParserResult{true, {modifiers, key}, 0};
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

// One byte of an ESC[ sequence's parameters.
void add_parameter_byte(CliAnsiParser* parser, uint8_t c) {
  if (c >= '0' && c <= '9') {
    if (parser->parameter_count == 0) parser->parameter_count = 1;
    uint8_t i = uint8_t(parser->parameter_count - 1);
    uint32_t v = parser->parameters[i] * 10u + uint32_t(c - '0');
    parser->parameters[i] = uint16_t(v > kParameterCap ? kParameterCap : v);
    if (parser->digits[i] < 255) parser->digits[i]++;
  } else if (c == ';' && parser->parameter_count < CLI_ANSI_PARAMETERS) {
    // An empty first number ("ESC[;5R") counts as a number without digits.
    parser->parameter_count = uint8_t(parser->parameter_count == 0 ? 2 : parser->parameter_count + 1);
  } else {
    parser->unusual = true;  // a third number, "?", intermediates...
  }
}

// The final byte of ESC[<parameters>: what the whole sequence means.
CliAnsiParserResult finish_csi(CliAnsiParser* parser, uint8_t c) {
  const uint16_t* p = parser->parameters;
  const uint8_t* d = parser->digits;
  uint8_t n = parser->parameter_count;
  if (parser->unusual) return emit(parser, CliModKeyNo, CliKeyUnrecognized);
  if (n == 0) return emit(parser, CliModKeyNo, mnemonic(c));
  if (c == 'R' && n == 2 && d[0] > 0 && d[1] > 0) {
    uint16_t column = p[1];
    CliAnsiParserResult r = emit(parser, CliModKeyNo, CliKeyCursorReport);
    r.column = column;
    return r;
  }
  if (c == '~' && n == 1) {
    if (p[0] == 1) return emit(parser, CliModKeyNo, CliKeyHome);
    if (p[0] == 4) return emit(parser, CliModKeyNo, CliKeyEnd);
    return emit(parser, CliModKeyNo, CliKeyUnrecognized);
  }
  // ESC[1;<m><k>: one modifier digit (1 + Shift 1, Alt 2, Ctrl 4, Meta 8).
  if (n == 2 && p[0] == 1 && d[0] == 1 && d[1] == 1) return emit(parser, CliModKey(p[1] & ~1u), mnemonic(c));
  return emit(parser, CliModKeyNo, CliKeyUnrecognized);
}

}  // namespace

void cli_ansi_parser_init(CliAnsiParser* parser) {
  parser->state = CliAnsiParserStateInitial;
  parser->modifiers = 0;
  memset(parser->parameters, 0, sizeof parser->parameters);
  memset(parser->digits, 0, sizeof parser->digits);
  parser->parameter_count = 0;
  parser->unusual = false;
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
    case CliAnsiParserStateCsiParameters:
      if (is_final_byte(c)) return finish_csi(parser, c);
      if (!is_parameter_byte(c)) return emit(parser, CliModKeyNo, CliKeyUnrecognized);
      parser->state = CliAnsiParserStateCsiParameters;
      add_parameter_byte(parser, c);
      return wait();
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
  if (lone_escape) return CliAnsiParserResult{true, {CliModKeyNo, CliKeyEsc}, 0};
  if (alt_o) return CliAnsiParserResult{true, {CliModKeyAlt, 'O'}, 0};
  return wait();
}
