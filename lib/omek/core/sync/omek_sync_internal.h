// Shared by the object implementations of this folder only: the two
// meanings of "in an interrupt" and the subscription test of a link.
#pragma once

#include "cpu.h"
#include "omek_event_loop_link.h"
#include "omek_kernel.h"
#include "rtos.h"

// An exception is active. Mutexes, semaphores, event flags and stream
// buffers choose their RTOS calls by this alone.
static inline bool sync_in_exception(void) { return __get_IPSR() != 0; }

// Any subscription left in the link: such an object must not be freed, the
// loop would later touch freed memory.
static inline bool sync_is_subscribed(const OmekEventLoopLink* link) {
  return link->item_in != nullptr || link->item_out != nullptr;
}

// Free slots of a queue-based object (a semaphore's slots are its missing
// counts). With an exception active or interrupts masked, the RTOS's thread
// critical section is not allowed, so the read happens under the interrupt
// mask instead.
static inline uint32_t sync_queue_spaces(QueueHandle_t queue) {
  if (!omek_kernel_is_irq_or_masked()) return (uint32_t)uxQueueSpacesAvailable(queue);
  UBaseType_t saved = taskENTER_CRITICAL_FROM_ISR();
  uint32_t spaces = (uint32_t)uxQueueSpacesAvailable(queue);
  taskEXIT_CRITICAL_FROM_ISR(saved);
  return spaces;
}
