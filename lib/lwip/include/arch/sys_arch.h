// lwIP's operating-system port types on the core runtime: mutexes,
// semaphores (declared only: the raw API never uses them), mailboxes as
// message queues of pointers, threads wrapped with their function.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OmekMutex OmekMutex;
typedef struct OmekSemaphore OmekSemaphore;
typedef struct OmekMessageQueue OmekMessageQueue;
typedef struct OmekThread OmekThread;

typedef uint32_t sys_prot_t;

typedef struct {
  OmekMutex* mut;
} sys_mutex_t;

typedef struct {
  OmekSemaphore* sem;
} sys_sem_t;

typedef struct {
  OmekMessageQueue* mbx;
} sys_mbox_t;

typedef struct {
  OmekThread* thread;
  void (*function)(void* arg);
  void* arg;
} ThreadWrapper;

typedef struct {
  ThreadWrapper* thread_handle;
} sys_thread_t;

#define sys_mutex_valid(m) ((m) != NULL && (m)->mut != NULL)
#define sys_mutex_set_invalid(m) ((m)->mut = NULL)
#define sys_sem_valid(s) ((s) != NULL && (s)->sem != NULL)
#define sys_sem_set_invalid(s) ((s)->sem = NULL)
#define sys_mbox_valid(b) ((b) != NULL && (b)->mbx != NULL)
#define sys_mbox_set_invalid(b) ((b)->mbx = NULL)

#ifdef __cplusplus
}
#endif
