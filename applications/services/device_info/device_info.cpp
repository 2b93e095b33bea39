/*
 * Collects properties from registered callbacks and passes them to one print callback as a single
 * list. A query gives each segment an adapter in place of the caller's callback, and the adapter
 * clears the end marks of the earlier segments before forwarding. Start-up creates the registry
 * and publishes it as a record, which the command opens for the length of one query.
 */
#include "device_info.h"

#include "memmgr.h"
#include "omek_check.h"
#include "omek_hal_info.h"
#include "omek_record.h"
#include "omek_stdio.h"
#include "omek_sync.h"

typedef struct {
  DeviceInfoCallback callback;
  void* context;
} DeviceInfoSegment;

struct DeviceInfo {
  OmekMutex* mutex;
  DeviceInfoSegment* segments;
  size_t count;
};

// Lives on the stack of device_info_query for one segment's call, so a segment must emit its
// properties before it returns and must not keep the pointer.
typedef struct {
  PropertyValueCallback print_callback;
  void* print_context;
  bool is_last_segment;
} DeviceInfoFilterContext;

void device_info_register_segment(DeviceInfo* dev_info, DeviceInfoCallback callback, void* context) {
  omek_check(dev_info && callback);
  omek_check(omek_mutex_acquire(dev_info->mutex, OmekWaitForever) == OmekStatusOk);
  // Growing by one element may move the array, so this has to happen under the mutex that a query
  // holds while it walks the segments.
  dev_info->segments =
      (DeviceInfoSegment*)omek_realloc(dev_info->segments, (dev_info->count + 1) * sizeof(DeviceInfoSegment));
  dev_info->segments[dev_info->count].callback = callback;
  dev_info->segments[dev_info->count].context = context;
  dev_info->count++;
  omek_check(omek_mutex_release(dev_info->mutex) == OmekStatusOk);
}

static void device_info_filter(const char* key, const char* value, bool last, void* context) {
  DeviceInfoFilterContext* filter = (DeviceInfoFilterContext*)context;
  // A segment knows only its own end. With two segments, the first one's final property arrives
  // with last true but is forwarded as false.
  filter->print_callback(key, value, last && filter->is_last_segment, filter->print_context);
}

void device_info_query(DeviceInfo* dev_info, PropertyValueCallback print_callback, char separator,
                       void* print_context) {
  omek_check(dev_info && print_callback);
  // Held until every segment has run, callbacks included, so a slow print callback delays other
  // queries and registrations.
  omek_check(omek_mutex_acquire(dev_info->mutex, OmekWaitForever) == OmekStatusOk);
  for (size_t i = 0; i < dev_info->count; ++i) {
    DeviceInfoFilterContext filter = {print_callback, print_context, i + 1 == dev_info->count};
    dev_info->segments[i].callback(device_info_filter, separator, dev_info->segments[i].context, &filter);
  }
  omek_check(omek_mutex_release(dev_info->mutex) == OmekStatusOk);
}

static void device_info_hal_segment(PropertyValueCallback print_callback, char separator, void* info_context,
                                    void* print_context) {
  (void)info_context;
  omek_hal_info_get(print_callback, separator, print_context);
}

void device_info_on_system_start(void) {
  DeviceInfo* dev_info = (DeviceInfo*)omek_malloc(sizeof(DeviceInfo));
  dev_info->mutex = omek_mutex_alloc(OmekMutexTypeNormal);
  // Registered before the record is published, so the hardware properties come first in the list
  // and whoever opens the record finds them there.
  device_info_register_segment(dev_info, device_info_hal_segment, NULL);
  omek_record_create(RECORD_DEVICE_INFO, dev_info);
}

static void device_info_print(const char* key, const char* value, bool last, void* context) {
  (void)last;
  (void)context;
  // Pads the key to 30 columns so the colons line up. A longer key is printed whole and pushes its
  // colon to the right.
  omek_printf("%-30s: %s\r\n", key, value);
}

void cli_command_device_info(PipeSide* pipe, OmekString* args, void* context) {
  (void)pipe;
  (void)args;
  (void)context;
  DeviceInfo* dev_info = (DeviceInfo*)omek_record_open(RECORD_DEVICE_INFO);
  device_info_query(dev_info, device_info_print, '_', NULL);
  omek_record_close(RECORD_DEVICE_INFO);
}
