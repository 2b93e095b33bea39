// Build-time options of the RTOS stand-in, with their defaults. They mirror
// the configuration the firmware is built with on the chip.
#pragma once

// Tick rate in Hz. The firmware counts time in ticks of 1 ms. Default 1000.
#ifndef configTICK_RATE_HZ
#define configTICK_RATE_HZ 1000u
#endif

// Number of task priorities, 0 (idle) .. configMAX_PRIORITIES-1. Default 32.
#ifndef configMAX_PRIORITIES
#define configMAX_PRIORITIES 32u
#endif

// Longest task name kept, including its terminating NUL. Default 32 (31
// visible characters); longer names are cut.
#ifndef configMAX_TASK_NAME_LEN
#define configMAX_TASK_NAME_LEN 32u
#endif

// Thread-local pointer slots per task. Default 5 (the runtime uses slot 2).
#ifndef configNUM_THREAD_LOCAL_STORAGE_POINTERS
#define configNUM_THREAD_LOCAL_STORAGE_POINTERS 5
#endif

// Notification slots per task. Default 3 (0: kernel, 1: thread flags,
// 2: event loop).
#ifndef configTASK_NOTIFICATION_ARRAY_ENTRIES
#define configTASK_NOTIFICATION_ARRAY_ENTRIES 3
#endif

// Priority of the timer task that runs software timers and pended calls.
// Default 30: above every service.
#ifndef configTIMER_TASK_PRIORITY
#define configTIMER_TASK_PRIORITY 30u
#endif

// Commands the timer task's queue holds. A full queue makes timer commands
// with a zero block time fail. Default 16.
#ifndef configTIMER_QUEUE_LENGTH
#define configTIMER_QUEUE_LENGTH 16u
#endif

// Name of the timer task and of the idle task.
#ifndef configTIMER_SERVICE_TASK_NAME
#define configTIMER_SERVICE_TASK_NAME "TimersSrv"
#endif
#ifndef configIDLE_TASK_NAME
#define configIDLE_TASK_NAME "(-_-)"
#endif

// Highest interrupt priority (BASEPRI value) from which kernel calls are
// allowed; critical sections raise BASEPRI to it. Interrupts with a
// numerically lower priority value are never masked by the kernel.
#ifndef configMAX_SYSCALL_INTERRUPT_PRIORITY
#define configMAX_SYSCALL_INTERRUPT_PRIORITY 0x14u
#endif

// Host stack of each task's thread, in bytes. The firmware's own stack
// size is kept for accounting only; the host thread needs room for
// sanitizer-instrumented frames. At least 64 KiB. Default 256 KiB.
#ifndef configSIM_HOST_STACK_BYTES
#define configSIM_HOST_STACK_BYTES (256u * 1024u)
#endif

// Real clock: how far simulated time may lag the host's monotonic clock, in
// microseconds. While the CPU is busy, simulated time moves by modelled
// costs only, so a host stall (the process descheduled) shorter than this
// is not firmware time; a longer one shows as its excess. Larger values hide
// longer stalls but let the device clock trail the host's by as much.
// A machine whose CPUs are all busy deschedules a thread for tens of
// milliseconds now and then: 2 of 200 boots under such a load saw a 10 ms
// bound's excess as a missed PLL lock. The idle CPU still catches up at
// every wake-up, so the lag only lasts while the firmware stays busy.
// Default 50000 (50 ms); range 1000..1000000.
#ifndef configSIM_REAL_CLOCK_LAG_US
#define configSIM_REAL_CLOCK_LAG_US 50000u
#endif
