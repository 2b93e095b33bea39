// The RTOS of the simulated board: a single-core preemptive kernel with the
// FreeRTOS programming interface that the firmware is written against
// (static creation only, indexed notifications, queues, mutexes,
// semaphores, event groups, stream buffers, software timers).
//
// Every firmware task runs on its own host thread but only one of them holds
// the CPU at a time, so the kernel's scheduling rules (strict priorities,
// FIFO among equals, immediate preemption, deferred switches in critical
// sections and with the scheduler suspended, priority inheritance) hold as
// on the chip. Call it from tasks, from interrupt handlers (the ...FromISR
// forms) and, before the scheduler starts, from the thread that boots the
// firmware. Peripheral threads of the simulator must not call it: they raise
// interrupts (cpu.h). Misuse ends in rtos_assert_failed ("FreeRTOS Assert").
//
// Options and their defaults live in rtos_config.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "rtos_config.h"

typedef uint32_t TickType_t;
typedef long BaseType_t;
typedef unsigned long UBaseType_t;
typedef uint32_t StackType_t;

#define pdFALSE ((BaseType_t)0)
#define pdTRUE ((BaseType_t)1)
#define pdPASS pdTRUE
#define pdFAIL pdFALSE
#define errQUEUE_EMPTY ((BaseType_t)0)
#define errQUEUE_FULL ((BaseType_t)0)
#define portMAX_DELAY ((TickType_t)0xFFFFFFFFu)
#define pdMS_TO_TICKS(ms) ((TickType_t)(((uint64_t)(ms) * configTICK_RATE_HZ) / 1000u))

// Assertions: a failed kernel check (and a misuse by the caller) ends here.
// The firmware may provide its own vAssertCalled; the default prints
// "FreeRTOS Assert" with the place and aborts.
extern "C" void vAssertCalled(const char* file, int line);
#define configASSERT(x) \
  do { if (!(x)) vAssertCalled(__FILE__, __LINE__); } while (0)

// ---------------------------------------------------------------------------
// Static control blocks. Their content is private to the kernel; the handle
// of an object created in place is the address of its control block.
typedef struct { alignas(8) uintptr_t opaque[40 + 2 * configMAX_TASK_NAME_LEN / sizeof(uintptr_t)]; } StaticTask_t;
typedef struct { alignas(8) uintptr_t opaque[24]; } StaticQueue_t;
typedef StaticQueue_t StaticSemaphore_t;
typedef struct { alignas(8) uintptr_t opaque[8]; } StaticEventGroup_t;
typedef struct { alignas(8) uintptr_t opaque[16]; } StaticStreamBuffer_t;
typedef struct { alignas(8) uintptr_t opaque[16]; } StaticTimer_t;

typedef struct tskTaskControlBlock* TaskHandle_t;
typedef struct QueueDefinition* QueueHandle_t;
typedef QueueHandle_t SemaphoreHandle_t;
typedef struct EventGroupDef_t* EventGroupHandle_t;
typedef struct StreamBufferDef_t* StreamBufferHandle_t;
typedef struct tmrTimerControl* TimerHandle_t;
typedef uint32_t EventBits_t;

typedef void (*TaskFunction_t)(void*);
typedef void (*TimerCallbackFunction_t)(TimerHandle_t);
typedef void (*PendedFunction_t)(void*, uint32_t);

// ---------------------------------------------------------------------------
// Tasks

typedef enum { eRunning = 0, eReady, eBlocked, eSuspended, eDeleted, eInvalid } eTaskState;

typedef enum {
  eNoAction = 0,
  eSetBits,
  eIncrement,
  eSetValueWithOverwrite,
  eSetValueWithoutOverwrite,
} eNotifyAction;

typedef struct {
  TaskHandle_t xHandle;
  const char* pcTaskName;
  UBaseType_t xTaskNumber;
  eTaskState eCurrentState;
  UBaseType_t uxCurrentPriority;
  UBaseType_t uxBasePriority;
  uint32_t ulRunTimeCounter;  // microseconds spent running (wraps)
  StackType_t* pxStackBase;
  uint16_t usStackHighWaterMark;  // words never used
} TaskStatus_t;

#define taskSCHEDULER_SUSPENDED ((BaseType_t)0)
#define taskSCHEDULER_NOT_STARTED ((BaseType_t)1)
#define taskSCHEDULER_RUNNING ((BaseType_t)2)

TaskHandle_t xTaskCreateStatic(TaskFunction_t code, const char* name, uint32_t stack_depth_words,
                               void* parameters, UBaseType_t priority, StackType_t* stack,
                               StaticTask_t* tcb);
void vTaskDelete(TaskHandle_t task);
void vTaskSuspend(TaskHandle_t task);
void vTaskResume(TaskHandle_t task);
BaseType_t xTaskResumeFromISR(TaskHandle_t task);
void vTaskDelay(TickType_t ticks);
BaseType_t xTaskDelayUntil(TickType_t* previous_wake, TickType_t increment);
BaseType_t xTaskAbortDelay(TaskHandle_t task);
void vTaskYield(void);
#define taskYIELD() vTaskYield()

TickType_t xTaskGetTickCount(void);
TickType_t xTaskGetTickCountFromISR(void);
TaskHandle_t xTaskGetCurrentTaskHandle(void);
TaskHandle_t xTaskGetIdleTaskHandle(void);
BaseType_t xTaskGetSchedulerState(void);
UBaseType_t uxTaskGetNumberOfTasks(void);
const char* pcTaskGetName(TaskHandle_t task);
eTaskState eTaskGetState(TaskHandle_t task);
UBaseType_t uxTaskPriorityGet(TaskHandle_t task);
void vTaskPrioritySet(TaskHandle_t task, UBaseType_t priority);
UBaseType_t uxTaskGetStackHighWaterMark(TaskHandle_t task);
UBaseType_t uxTaskGetSystemState(TaskStatus_t* status, UBaseType_t count, uint32_t* total_run_time);
void vTaskSetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index, void* value);
void* pvTaskGetThreadLocalStoragePointer(TaskHandle_t task, BaseType_t index);

void vTaskStartScheduler(void);
void vTaskSuspendAll(void);
BaseType_t xTaskResumeAll(void);

// Critical sections nest per task; a switch requested inside one happens at
// the outermost exit. The ISR forms save and restore the interrupt mask.
void vTaskEnterCritical(void);
void vTaskExitCritical(void);
UBaseType_t ulTaskEnterCriticalFromISR(void);
void vTaskExitCriticalFromISR(UBaseType_t saved);
#define taskENTER_CRITICAL() vTaskEnterCritical()
#define taskEXIT_CRITICAL() vTaskExitCritical()
#define taskENTER_CRITICAL_FROM_ISR() ulTaskEnterCriticalFromISR()
#define taskEXIT_CRITICAL_FROM_ISR(x) vTaskExitCriticalFromISR(x)

// Requests a switch when an ISR woke a higher-priority task; the switch
// happens when the handler returns.
void vPortYieldFromISR(BaseType_t switch_required);
#define portYIELD_FROM_ISR(x) vPortYieldFromISR(x)
#define portEND_SWITCHING_ISR(x) vPortYieldFromISR(x)

// Indexed task notifications.
BaseType_t xTaskGenericNotify(TaskHandle_t task, UBaseType_t index, uint32_t value,
                              eNotifyAction action, uint32_t* previous_value);
BaseType_t xTaskGenericNotifyFromISR(TaskHandle_t task, UBaseType_t index, uint32_t value,
                                     eNotifyAction action, uint32_t* previous_value,
                                     BaseType_t* higher_priority_task_woken);
void vTaskGenericNotifyGiveFromISR(TaskHandle_t task, UBaseType_t index,
                                   BaseType_t* higher_priority_task_woken);
BaseType_t xTaskGenericNotifyWait(UBaseType_t index, uint32_t clear_on_entry, uint32_t clear_on_exit,
                                  uint32_t* value, TickType_t ticks);
uint32_t ulTaskGenericNotifyTake(UBaseType_t index, BaseType_t clear_on_exit, TickType_t ticks);
BaseType_t xTaskGenericNotifyStateClear(TaskHandle_t task, UBaseType_t index);
uint32_t ulTaskGenericNotifyValueClear(TaskHandle_t task, UBaseType_t index, uint32_t bits);

#define xTaskNotifyIndexed(t, i, v, a) xTaskGenericNotify((t), (i), (v), (a), NULL)
#define xTaskNotifyAndQueryIndexed(t, i, v, a, p) xTaskGenericNotify((t), (i), (v), (a), (p))
#define xTaskNotifyGiveIndexed(t, i) xTaskGenericNotify((t), (i), 0, eIncrement, NULL)
#define xTaskNotifyIndexedFromISR(t, i, v, a, w) xTaskGenericNotifyFromISR((t), (i), (v), (a), NULL, (w))
#define vTaskNotifyGiveIndexedFromISR(t, i, w) vTaskGenericNotifyGiveFromISR((t), (i), (w))
#define xTaskNotifyWaitIndexed(i, e, x, v, t) xTaskGenericNotifyWait((i), (e), (x), (v), (t))
#define ulTaskNotifyTakeIndexed(i, c, t) ulTaskGenericNotifyTake((i), (c), (t))
#define xTaskNotify(t, v, a) xTaskNotifyIndexed((t), 0, (v), (a))
#define xTaskNotifyGive(t) xTaskNotifyGiveIndexed((t), 0)
#define xTaskNotifyWait(e, x, v, t) xTaskNotifyWaitIndexed(0, (e), (x), (v), (t))
#define ulTaskNotifyTake(c, t) ulTaskNotifyTakeIndexed(0, (c), (t))

// The firmware hands the kernel the memory of its own idle and timer tasks.
extern "C" void vApplicationGetIdleTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                              uint32_t* stack_words);
extern "C" void vApplicationGetTimerTaskMemory(StaticTask_t** tcb, StackType_t** stack,
                                               uint32_t* stack_words);

// ---------------------------------------------------------------------------
// Queues, semaphores and mutexes (one queue object underneath, as in the
// kernel this models).

#define queueSEND_TO_BACK ((BaseType_t)0)
#define queueSEND_TO_FRONT ((BaseType_t)1)
#define queueOVERWRITE ((BaseType_t)2)

#define queueQUEUE_TYPE_BASE ((uint8_t)0)
#define queueQUEUE_TYPE_MUTEX ((uint8_t)1)
#define queueQUEUE_TYPE_COUNTING_SEMAPHORE ((uint8_t)2)
#define queueQUEUE_TYPE_BINARY_SEMAPHORE ((uint8_t)3)
#define queueQUEUE_TYPE_RECURSIVE_MUTEX ((uint8_t)4)

QueueHandle_t xQueueCreateStatic(UBaseType_t length, UBaseType_t item_size, uint8_t* storage,
                                 StaticQueue_t* queue);
void vQueueDelete(QueueHandle_t queue);
BaseType_t xQueueGenericSend(QueueHandle_t queue, const void* item, TickType_t ticks, BaseType_t position);
BaseType_t xQueueGenericSendFromISR(QueueHandle_t queue, const void* item, BaseType_t* woken,
                                    BaseType_t position);
BaseType_t xQueueReceive(QueueHandle_t queue, void* buffer, TickType_t ticks);
BaseType_t xQueuePeek(QueueHandle_t queue, void* buffer, TickType_t ticks);
BaseType_t xQueueReceiveFromISR(QueueHandle_t queue, void* buffer, BaseType_t* woken);
UBaseType_t uxQueueMessagesWaiting(QueueHandle_t queue);
UBaseType_t uxQueueMessagesWaitingFromISR(QueueHandle_t queue);
UBaseType_t uxQueueSpacesAvailable(QueueHandle_t queue);
BaseType_t xQueueGenericReset(QueueHandle_t queue, BaseType_t new_queue);
uint8_t ucQueueGetQueueType(QueueHandle_t queue);

#define xQueueSend(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_BACK)
#define xQueueSendToBack(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_BACK)
#define xQueueSendToFront(q, i, t) xQueueGenericSend((q), (i), (t), queueSEND_TO_FRONT)
#define xQueueOverwrite(q, i) xQueueGenericSend((q), (i), 0, queueOVERWRITE)
#define xQueueSendFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_BACK)
#define xQueueSendToBackFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_BACK)
#define xQueueSendToFrontFromISR(q, i, w) xQueueGenericSendFromISR((q), (i), (w), queueSEND_TO_FRONT)
#define xQueueReset(q) xQueueGenericReset((q), pdFALSE)

SemaphoreHandle_t xSemaphoreCreateBinaryStatic(StaticSemaphore_t* buffer);
SemaphoreHandle_t xSemaphoreCreateCountingStatic(UBaseType_t max_count, UBaseType_t initial_count,
                                                 StaticSemaphore_t* buffer);
SemaphoreHandle_t xSemaphoreCreateMutexStatic(StaticSemaphore_t* buffer);
SemaphoreHandle_t xSemaphoreCreateRecursiveMutexStatic(StaticSemaphore_t* buffer);
BaseType_t xSemaphoreTake(SemaphoreHandle_t sem, TickType_t ticks);
BaseType_t xSemaphoreGive(SemaphoreHandle_t sem);
BaseType_t xSemaphoreTakeRecursive(SemaphoreHandle_t mutex, TickType_t ticks);
BaseType_t xSemaphoreGiveRecursive(SemaphoreHandle_t mutex);
BaseType_t xSemaphoreTakeFromISR(SemaphoreHandle_t sem, BaseType_t* woken);
BaseType_t xSemaphoreGiveFromISR(SemaphoreHandle_t sem, BaseType_t* woken);
UBaseType_t uxSemaphoreGetCount(SemaphoreHandle_t sem);
TaskHandle_t xSemaphoreGetMutexHolder(SemaphoreHandle_t mutex);
TaskHandle_t xSemaphoreGetMutexHolderFromISR(SemaphoreHandle_t mutex);
#define vSemaphoreDelete(s) vQueueDelete((QueueHandle_t)(s))

// ---------------------------------------------------------------------------
// Event groups (24 usable bits; the FromISR forms are deferred to the timer
// task, as in the kernel this models).

EventGroupHandle_t xEventGroupCreateStatic(StaticEventGroup_t* buffer);
void vEventGroupDelete(EventGroupHandle_t group);
EventBits_t xEventGroupSetBits(EventGroupHandle_t group, EventBits_t bits);
EventBits_t xEventGroupClearBits(EventGroupHandle_t group, EventBits_t bits);
EventBits_t xEventGroupGetBits(EventGroupHandle_t group);
EventBits_t xEventGroupGetBitsFromISR(EventGroupHandle_t group);
BaseType_t xEventGroupSetBitsFromISR(EventGroupHandle_t group, EventBits_t bits, BaseType_t* woken);
BaseType_t xEventGroupClearBitsFromISR(EventGroupHandle_t group, EventBits_t bits);
EventBits_t xEventGroupWaitBits(EventGroupHandle_t group, EventBits_t bits, BaseType_t clear_on_exit,
                                BaseType_t wait_for_all, TickType_t ticks);

// ---------------------------------------------------------------------------
// Stream buffers (one byte of the storage is kept free: storage is size+1).

StreamBufferHandle_t xStreamBufferCreateStatic(size_t size, size_t trigger_level, uint8_t* storage,
                                               StaticStreamBuffer_t* buffer);
void vStreamBufferDelete(StreamBufferHandle_t sb);
size_t xStreamBufferSend(StreamBufferHandle_t sb, const void* data, size_t length, TickType_t ticks);
size_t xStreamBufferSendFromISR(StreamBufferHandle_t sb, const void* data, size_t length, BaseType_t* woken);
size_t xStreamBufferReceive(StreamBufferHandle_t sb, void* data, size_t length, TickType_t ticks);
size_t xStreamBufferReceiveFromISR(StreamBufferHandle_t sb, void* data, size_t length, BaseType_t* woken);
size_t xStreamBufferBytesAvailable(StreamBufferHandle_t sb);
size_t xStreamBufferSpacesAvailable(StreamBufferHandle_t sb);
BaseType_t xStreamBufferIsEmpty(StreamBufferHandle_t sb);
BaseType_t xStreamBufferIsFull(StreamBufferHandle_t sb);
BaseType_t xStreamBufferReset(StreamBufferHandle_t sb);
BaseType_t xStreamBufferSetTriggerLevel(StreamBufferHandle_t sb, size_t trigger_level);

// ---------------------------------------------------------------------------
// Software timers and pended calls, run by the timer task ("TimersSrv").
// Commands travel through the timer task's queue in order.

TimerHandle_t xTimerCreateStatic(const char* name, TickType_t period, BaseType_t auto_reload, void* id,
                                 TimerCallbackFunction_t callback, StaticTimer_t* buffer);
BaseType_t xTimerStart(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerStop(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerReset(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerChangePeriod(TimerHandle_t timer, TickType_t period, TickType_t ticks);
BaseType_t xTimerDelete(TimerHandle_t timer, TickType_t ticks);
BaseType_t xTimerStartFromISR(TimerHandle_t timer, BaseType_t* woken);
BaseType_t xTimerStopFromISR(TimerHandle_t timer, BaseType_t* woken);
BaseType_t xTimerIsTimerActive(TimerHandle_t timer);
void* pvTimerGetTimerID(TimerHandle_t timer);
void vTimerSetTimerID(TimerHandle_t timer, void* id);
const char* pcTimerGetName(TimerHandle_t timer);
TickType_t xTimerGetPeriod(TimerHandle_t timer);
TaskHandle_t xTimerGetTimerDaemonTaskHandle(void);
BaseType_t xTimerPendFunctionCall(PendedFunction_t function, void* parameter1, uint32_t parameter2,
                                  TickType_t ticks);
BaseType_t xTimerPendFunctionCallFromISR(PendedFunction_t function, void* parameter1,
                                         uint32_t parameter2, BaseType_t* woken);
