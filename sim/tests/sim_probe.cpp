// Lists the USB devices a program sees and asks each adapter for its
// product information. It links neither libusb nor the simulator: the
// libusb functions must come from LD_PRELOAD (the pelbin-sim launcher).
#include <dlfcn.h>
#include <usb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

template <class F>
F* need(const char* name) {
    void* p = dlsym(RTLD_DEFAULT, name);
    if (!p) {
        std::fprintf(stderr, "probe: %s is not available\n", name);
        std::exit(3);
    }
    return reinterpret_cast<F*>(p);
}

}  // namespace

int main() {
    auto* init = need<void()>("usb_init");
    auto* find_busses = need<int()>("usb_find_busses");
    auto* find_devices = need<int()>("usb_find_devices");
    auto* get_busses = need<usb_bus*()>("usb_get_busses");
    auto* open = need<usb_dev_handle*(struct usb_device*)>("usb_open");
    auto* close = need<int(usb_dev_handle*)>("usb_close");
    auto* get_string = need<int(usb_dev_handle*, int, char*, size_t)>("usb_get_string_simple");
    auto* bulk_write = need<int(usb_dev_handle*, int, const char*, int, int)>("usb_bulk_write");
    auto* bulk_read = need<int(usb_dev_handle*, int, char*, int, int)>("usb_bulk_read");
    auto* nap = need<int(useconds_t)>("usleep");

    init();
    find_busses();
    find_devices();
    for (usb_bus* bus = get_busses(); bus; bus = bus->next) {
        for (struct usb_device* d = bus->devices; d; d = d->next) {
            std::printf("%s/%s %04x:%04x", bus->dirname, d->filename, d->descriptor.idVendor, d->descriptor.idProduct);
            usb_dev_handle* h = d->descriptor.idVendor == 0x0483 ? open(d) : nullptr;
            if (h) {
                char serial[64] = "";
                get_string(h, d->descriptor.iSerialNumber, serial, sizeof serial);
                const char request[7] = {0, 0, 1, 4, 0, 0, 0};
                char reply[512] = {};
                char name[33] = {};
                if (bulk_write(h, 0x02, request, 7, 500) == 7 && bulk_read(h, 0x82, reply, 512, 500) == 512)
                    std::memcpy(name, reply + 7 + 20, 32);
                std::printf(" %s \"%s\"", serial, name);
                close(h);
            }
            std::printf("\n");
        }
    }
    // Under the virtual clock this returns at once.
    nap(2000000);
    return 0;
}
