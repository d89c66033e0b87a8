// The one library-wide mutex. The device index is accepted for symmetry with
// the other board calls; every index shares the same mutex.
#pragma once

#include <cstdint>

extern int CriticalInitFlag;

void lock_init(int32_t DevIndex);
void lock(int32_t DevIndex);
void unlock(int32_t DevIndex);
