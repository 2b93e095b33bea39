// The device-information registry (record "device_info"): providers
// ("segments") of key/value properties, run in registration order for a
// query, so the caller sees one list whose final property alone is marked
// last. Also the `device_info` command that prints the list.
//
// Any thread may register or query once the record exists (open
// "device_info"); both run under the registry's mutex. The registry owns
// its segment array; segments' contexts belong to whoever registered them.
#pragma once

#include <stdbool.h>

#include "omek_string.h"
#include "pipe.h"
#include "property.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_DEVICE_INFO "device_info"

// Emits a segment's properties through `print_callback` with `separator`,
// passing `print_context` back; marks its own final property last.
typedef void (*DeviceInfoCallback)(PropertyValueCallback print_callback, char separator, void* info_context,
                                   void* print_context);

typedef struct DeviceInfo DeviceInfo;

// Appends a segment. Fatal checks: instance or callback null.
void device_info_register_segment(DeviceInfo* dev_info, DeviceInfoCallback callback, void* context);
// Runs every segment in order; `print_callback` sees `last` only on the
// final property of the last segment.
void device_info_query(DeviceInfo* dev_info, PropertyValueCallback print_callback, char separator,
                       void* print_context);

// Start-up hook: the registry with the hardware abstraction's segment,
// published as "device_info".
void device_info_on_system_start(void);
// The `device_info` command: each property as "%-30s: %s\r\n".
void cli_command_device_info(PipeSide* pipe, OmekString* args, void* context);

#ifdef __cplusplus
}
#endif
