/*
 * Prints chip and ROM ids as unpadded hex, the rest as decimal, with security ahead of patch.
 */
#include "sl_rps.h"

#include "omek_check.h"

void sl_rps_format_nwp_version(OmekString* string, const SlRpsNwpVersion* data) {
  omek_check(string);
  omek_check(data);
  omek_string_printf(string, "%x%x.%u.%u.%u.%u.%u.%u", data->chip_id, data->rom_id, data->major, data->minor,
                     data->security, data->patch, data->customer_id, data->build);
}
