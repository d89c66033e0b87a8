// An adapter that costs nothing, for benchmarks of the library alone: the
// libusb 0.1 functions, defined by the benchmark executable so that the
// library's calls bind to them. Writes are taken whole without a copy;
// reads are answered by the bench's handler.
#pragma once

#include <cstdint>

namespace null_usb {
// Answers one bulk or interrupt read of `size` bytes into `bytes`; returns
// the count. The default answers every 1-byte read with `status` and
// reports longer reads as complete.
using ReadHandler = int (*)(char* bytes, int size);
void set_read_handler(ReadHandler handler);
void set_status(uint8_t status);
}  // namespace null_usb
