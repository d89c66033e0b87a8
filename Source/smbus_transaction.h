// The transaction pattern the SMBus and PMBus families share: one request,
// one reply taken in a single read, the reply's status byte as the result.
// Device type 1 only; no library lock is taken (the caller serialises the
// exchanges on one adapter).
#pragma once

#include <cstdint>

#include "kx_msg.h"

namespace smbus {

constexpr int32_t MAX_BLOCK = 255;  // bytes a block read can report in its 8-bit count

// Device type 1 (-15), the connection (-13), then the call's own checks,
// whose failure is -1 (null pointers, and the hard-init ranges).
int32_t check(int32_t DevType, int32_t DevIndex, bool own_checks_ok = true);

// Sends the request and reads its reply; up to `capacity` payload bytes go
// to dest and their number to *stored. The reply's status byte (0..255),
// -5 or -6.
int32_t transact(int32_t dev, int32_t message, const uint8_t* payload, int32_t size, void* dest = nullptr,
                 int32_t capacity = 0, int32_t* stored = nullptr);

// Block requests: channel, address, command, count, PEC, then the count
// data bytes. A reply's block (at most MAX_BLOCK bytes) goes to dest and its
// length to *dest_count when dest is set. The status byte, -5 or -6.
int32_t block(int32_t DevIndex, int32_t message, int32_t index, uint8_t SlaveAddr, uint8_t CommandCode,
              const uint8_t* data, uint8_t count, uint8_t PEC, uint8_t* dest, uint8_t* dest_count);

// The hard initialisation of both families: channel 0..1 and a clock of
// 10000..400000 Hz, else -1.
int32_t hard_init(int32_t DevType, int32_t DevIndex, int32_t message, int32_t index, uint32_t ClockSpeed,
                  uint8_t OwnAddr);

// The reply reader of both families (SMBus_USB_ReadData, PMBus_USB_ReadData).
int32_t read_data(int32_t dev, S_MSG* msg);

}  // namespace smbus
