/*
 * Answers the libusb 0.1 calls from static objects: one bus, one device, and one handle that every
 * open returns. usb_busses stays null until usb_find_busses runs, and usb_find_devices then fills
 * in the descriptor and hangs the device on the bus, so a walk of the list needs both. Bulk and
 * interrupt reads share the one installed handler.
 */
#include "null_usb.h"

#include <unistd.h>
#include <usb.h>

#include <atomic>
#include <cstdio>

struct usb_dev_handle {
    int unused;
};

namespace {
struct usb_bus g_bus{};
struct usb_device g_dev{};
usb_dev_handle g_handle{};
std::atomic<uint8_t> g_status{0};

// Only a size of exactly 1 stores anything: a 64-byte read returns 64 and leaves the buffer as the
// caller had it.
int default_read(char* bytes, int size) {
    if (size == 1) bytes[0] = static_cast<char>(g_status.load());
    return size;
}
std::atomic<null_usb::ReadHandler> g_read{default_read};
}  // namespace

namespace null_usb {
// Null puts the default back, so the read calls can use the stored pointer without a check.
void set_read_handler(ReadHandler handler) { g_read = handler != nullptr ? handler : default_read; }
void set_status(uint8_t status) { g_status = status; }
}  // namespace null_usb

struct usb_bus* usb_busses = nullptr;

extern "C" {
void usb_init(void) {}
int usb_find_busses(void) {
    usb_busses = &g_bus;
    return 0;
}
int usb_find_devices(void) {
    g_dev.descriptor.idVendor = 0x0483;
    g_dev.descriptor.idProduct = 0x0666;
    g_dev.descriptor.iSerialNumber = 3;
    g_dev.bus = &g_bus;
    g_bus.devices = &g_dev;
    return 0;
}
struct usb_bus* usb_get_busses(void) { return usb_busses; }
usb_dev_handle* usb_open(struct usb_device*) { return &g_handle; }
int usb_close(usb_dev_handle*) { return 0; }
int usb_reset(usb_dev_handle*) { return 0; }
int usb_claim_interface(usb_dev_handle*, int) { return 0; }
int usb_release_interface(usb_dev_handle*, int) { return 0; }
int usb_get_string_simple(usb_dev_handle*, int, char* buf, size_t buflen) {
    std::snprintf(buf, buflen, "BENCH");
    // The length of "BENCH" without its NUL, as libusb counts it.
    return 5;
}
int usb_bulk_write(usb_dev_handle*, int, const char*, int size, int) { return size; }
int usb_bulk_read(usb_dev_handle*, int, char* bytes, int size, int) { return g_read.load()(bytes, size); }
int usb_interrupt_write(usb_dev_handle*, int, const char*, int size, int) { return size; }
int usb_interrupt_read(usb_dev_handle*, int, char* bytes, int size, int) { return g_read.load()(bytes, size); }
}
