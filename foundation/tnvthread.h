// Detached worker threads and a counting semaphore with an upper bound.
//
// Every function may be called from any thread. A semaphore belongs to its
// holder's record: TNV_sema_init makes its contents, TNV_sema_done releases
// them (no waiter may remain).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

namespace tnv {

struct TNV_sema {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
    int32_t count;
    int32_t maximum;
};

typedef void *(*TNV_thread_start_fn)(void *arg);

// Runs start(arg) on a new detached thread; a stack size the platform
// refuses (0 included) leaves the default stack. The thread id, or 0.
pthread_t TNV_thread_create(TNV_thread_start_fn start, size_t stacksize, void *arg);
[[noreturn]] void TNV_thread_exit(void *result);

int TNV_sema_init(TNV_sema *sema, int initial, int maximum);
int TNV_sema_done(TNV_sema *sema);
int TNV_sema_wait(TNV_sema *sema);
// A signal at the maximum is lost.
int TNV_sema_signal(TNV_sema *sema);

}  // namespace tnv
