// Key/value property output: a producer (device and firmware information)
// emits properties whose keys are built from parts joined by a separator
// the consumer picks, and whose values are formatted text; the consumer's
// callback prints them or sends them to the host. Threads only (it formats
// into heap strings). The context and its two strings belong to the caller,
// who reuses them for every property of a listing.
#pragma once

#include <stdbool.h>

#include "omek_string.h"

#ifdef __cplusplus
extern "C" {
#endif

// Receives one property. `key` and `value` are valid only during the call.
// `last` is true for the final property of a listing.
typedef void (*PropertyValueCallback)(const char* key, const char* value, bool last, void* context);

typedef struct {
  OmekString* key;            // where the key is built
  OmekString* value;          // where a formatted value is built
  PropertyValueCallback out;  // receives each property
  char sep;                   // separator between key parts
  bool last;                  // passed through to `out`
  void* context;              // passed through to `out`
} PropertyValueContext;

// Emits one property. The key is the first `nparts` arguments (texts)
// joined by `ctx->sep`, built in `ctx->key` (replacing what it held). With a
// `fmt`, the value is the remaining arguments formatted with it (the
// firmware's formatter) into `ctx->value`; without one, the value is the
// next argument, a text, passed on as it is. Then calls
// `ctx->out(key, value, ctx->last, ctx->context)`.
// Fatal checks: `ctx`, its `key` and `out` non-null, its `value` non-null
// when `fmt` is given, every key part non-null, `ctx->sep` not NUL when
// there are two parts or more; the pass-through value non-null.
// No format attribute: the key parts come before the format's arguments, a
// layout the compiler's format check cannot describe, and a null `fmt` with
// its pass-through value would be reported as an extra argument.
void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...);

#ifdef __cplusplus
}
#endif
