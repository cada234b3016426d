// Detached threads and bounded counting semaphores over POSIX threads.
#include "foundation/tnvthread.h"

#include <cstdlib>

#include "foundation/tnvalloc.h"

namespace tnv {

namespace {

struct start_record {
    TNV_thread_start_fn start;
    void *arg;
};

void *trampoline(void *p) {
    start_record rec = *static_cast<start_record *>(p);
    free(p);
    return rec.start(rec.arg);
}

}  // namespace

pthread_t TNV_thread_create(TNV_thread_start_fn start, size_t stacksize, void *arg) {
    // One attribute object per call: a shared one would keep the last
    // accepted stack size after a refused one, so 0 would not mean default.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return 0;
    if (stacksize) (void)pthread_attr_setstacksize(&attr, stacksize);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    start_record *rec = static_cast<start_record *>(s_alloc(1, sizeof(start_record)));
    rec->start = start;
    rec->arg = arg;
    pthread_t id{};
    int rc = pthread_create(&id, &attr, trampoline, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        free(rec);
        return 0;
    }
    return id;
}

void TNV_thread_exit(void *result) { pthread_exit(result); }

int TNV_sema_init(TNV_sema *sema, int initial, int maximum) {
    if (pthread_mutex_init(&sema->mutex, nullptr) != 0) return -1;
    if (pthread_cond_init(&sema->cond, nullptr) != 0) {
        pthread_mutex_destroy(&sema->mutex);
        return -1;
    }
    sema->count = initial;
    sema->maximum = maximum;
    return 0;
}

int TNV_sema_done(TNV_sema *sema) {
    pthread_cond_destroy(&sema->cond);
    pthread_mutex_destroy(&sema->mutex);
    return 0;
}

int TNV_sema_wait(TNV_sema *sema) {
    if (pthread_mutex_lock(&sema->mutex) != 0) return -1;
    while (sema->count <= 0) pthread_cond_wait(&sema->cond, &sema->mutex);
    sema->count--;
    pthread_mutex_unlock(&sema->mutex);
    return 0;
}

int TNV_sema_signal(TNV_sema *sema) {
    if (pthread_mutex_lock(&sema->mutex) != 0) return -1;
    // Wake a waiter on every increment, not only on the step from 0: with
    // several waiters, a second signal before the first woken one runs
    // would otherwise leave a count above 0 and waiters asleep.
    if (sema->count < sema->maximum) {
        sema->count++;
        pthread_cond_signal(&sema->cond);
    }
    pthread_mutex_unlock(&sema->mutex);
    return 0;
}

}  // namespace tnv
