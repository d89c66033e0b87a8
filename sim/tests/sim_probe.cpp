// Lists the USB devices a program sees and asks each adapter for its
// product information. It links neither libusb nor the simulator: the
// libusb functions must come from LD_PRELOAD (the pelbin-sim launcher).
//
//   sim_probe                    list, then sleep 2 s
//   sim_probe user-write XX...   write bytes (hex) at offset 0 of the user
//                                data area of the first adapter; print the status
//   sim_probe user-read N        print N bytes from offset 0 of that area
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

int main(int argc, char** argv) {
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

    if (argc > 1) {
        struct usb_device* first = nullptr;
        for (usb_bus* bus = get_busses(); bus && !first; bus = bus->next)
            for (struct usb_device* d = bus->devices; d && !first; d = d->next)
                if (d->descriptor.idVendor == 0x0483) first = d;
        usb_dev_handle* h = first ? open(first) : nullptr;
        if (!h) {
            std::fprintf(stderr, "probe: no adapter\n");
            return 1;
        }
        char frame[512] = {};
        char in[512] = {};
        int n = 0;
        if (std::strcmp(argv[1], "user-write") == 0 && argc - 2 <= 64) {
            // identifier 0x010C, packet 0, size, offset 0, data
            const int size = 4 + (argc - 2);
            const char head[7] = {0, 0, 1, 0x0C, 0, 0, static_cast<char>(size)};
            std::memcpy(frame, head, 7);
            for (int i = 2; i < argc; ++i) frame[11 + i - 2] = static_cast<char>(std::strtol(argv[i], nullptr, 16));
            if (bulk_write(h, 0x02, frame, 7 + size, 500) != 7 + size || (n = bulk_read(h, 0x82, in, 512, 500)) != 1)
                return 1;
            std::printf("status %d\n", in[0]);
        } else if (std::strcmp(argv[1], "user-read") == 0 && argc == 3) {
            const int count = std::atoi(argv[2]);
            const char req[15] = {
                0, 0, 1, 0x0D, 0, 0, 8, 0, 0, 0, 0, 0, 0, static_cast<char>(count >> 8), static_cast<char>(count)};
            if (bulk_write(h, 0x02, req, 15, 500) != 15 || (n = bulk_read(h, 0x82, in, 512, 500)) < 0) return 1;
            for (int i = 0; i < n; ++i) std::printf("%02x", static_cast<unsigned char>(in[i]));
            std::printf("\n");
        } else {
            std::fprintf(stderr, "probe: bad arguments\n");
            return 2;
        }
        close(h);
        return 0;
    }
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
