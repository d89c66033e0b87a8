#include "lock.h"

#include <pthread.h>

#include <atomic>

namespace {
// Statically initialised, so creation is race-free and happens once.
pthread_mutex_t library_mutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> created{0};
}  // namespace

int CriticalInitFlag = 0;

void lock_init(int32_t /*DevIndex*/) {
    if (created.exchange(1) == 0) CriticalInitFlag = 1;
}

void lock(int32_t DevIndex) {
    lock_init(DevIndex);
    pthread_mutex_lock(&library_mutex);
}

void unlock(int32_t /*DevIndex*/) { pthread_mutex_unlock(&library_mutex); }
