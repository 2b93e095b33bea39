// Options of the network processor model. Build-time constants; the world
// file sets the air's timings at run time.
#pragma once

// NWP_IRQ: the interrupt line by which the NWP tells the application core
// that events wait. Default 74 (the NWP-to-M4 line of the SiWx917).
#define NWP_IRQ 74

// NWP_IRQ_PRIORITY: its NVIC priority (encoded, 6 bits << 2). Default 40
// (preemption priority 10: below the kernel's mask level, so the handler may
// give to the event thread).
#define NWP_IRQ_PRIORITY 40u

// NWP_EVENT_TASK_PRIORITY: priority of the SDK's event thread "NwpEvents".
// Default 17: above the services (16) so events are taken at once, below
// the serial control driver (18).
#define NWP_EVENT_TASK_PRIORITY 17u

// NWP_EVENT_TASK_STACK: its stack in bytes, from the firmware heap.
// Default 2048; the receive hook of the data path runs on it.
#define NWP_EVENT_TASK_STACK 2048u

// NWP_EVENT_QUEUE_MAX: events (scan results, reports, frames) the NWP keeps
// for the event thread; a frame that finds it full is dropped and counted,
// as the NWP's receive buffers overflow. Default 32.
#define NWP_EVENT_QUEUE_MAX 32u

// NWP_TRNG_MAX: the most random bytes per request. Default 1024.
#define NWP_TRNG_MAX 1024u

// NWP_SECRET_FILE, NWP_FLASH_FILE, NWP_INFO_FILE: the NWP's files in the
// state directory: the device-unique wrapping secret (32 bytes, 0600), the
// common flash (SL_SI91X_COMMON_FLASH_SIZE bytes) and the information
// record (JSON, created with the defaults on first start).
#define NWP_SECRET_FILE "nwp-secret"
#define NWP_FLASH_FILE "nwp-flash.bin"
#define NWP_INFO_FILE "nwp-info.json"

// NWP_TAP_NAME: the TAP interface of the air inside the simulator's own
// network namespace. Default "velkor0".
#define NWP_TAP_NAME "velkor0"

// NWP_JOURNAL_MAX: SDK calls the journal keeps (the oldest go first).
// Default 4096.
#define NWP_JOURNAL_MAX 4096u
