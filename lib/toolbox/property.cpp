/*
 * Walks one variadic list strictly in order, key parts first and then the format's arguments or a
 * single text, and hands the finished pair to the consumer's callback once.
 */
#include "property.h"

#include <stdarg.h>

#include "omek_check.h"

void property_value_out(PropertyValueContext* ctx, const char* fmt, unsigned int nparts, ...) {
  omek_check(ctx);
  omek_check(ctx->key);
  omek_check(ctx->out);
  omek_check(!fmt || ctx->value);

  va_list args;
  va_start(args, nparts);

  // Without this reset the parts would be appended to the previous property's key; with `nparts` 0
  // it leaves the key empty.
  omek_string_set_str(ctx->key, "");
  for (unsigned int i = 0; i < nparts; ++i) {
    const char* part = va_arg(args, const char*);
    omek_check(part);
    if (i > 0) omek_string_push_back(ctx->key, ctx->sep);
    omek_string_cat_str(ctx->key, part);
  }

  const char* value = nullptr;
  if (fmt) {
    // The key parts have been taken from `args`; what remains are the
    // format's own arguments.
    omek_string_vprintf(ctx->value, fmt, args);
    value = omek_string_get_cstr(ctx->value);
  } else {
    value = va_arg(args, const char*);
    omek_check(value);
  }
  va_end(args);

  ctx->out(omek_string_get_cstr(ctx->key), value, ctx->last, ctx->context);
}
