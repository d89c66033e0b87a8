#include "libusb_driver.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "usb_list.h"

usb_dev_handle* pPelbinBoardHandle = nullptr;

// Handle lifetime. A node's handle is replaced by scans, opens, serial matches
// and connection checks while a transfer of a family that takes no library
// lock may still be using it on another thread. Each transfer therefore
// registers as a user of its handle; a handle that leaves its node while in
// use is closed by the last transfer that finishes with it. Nothing leaks and
// no running transfer loses its handle.
//
// The bookkeeping runs under list_mutex(); libusb is never called with it
// held, so a slow open, reset, close or string read on one board does not
// stall transfers on the others. Handles due for closing wait in
// `to_close` until the operation that retired them has let the mutex go.
namespace {
struct HandleUse {
    usb_dev_handle* handle;
    int users;
    bool retired;
};
std::vector<HandleUse> handle_uses;
std::vector<usb_dev_handle*> to_close;

HandleUse* find_use(usb_dev_handle* h) {
    for (auto& u : handle_uses)
        if (u.handle == h) return &u;
    return nullptr;
}

// Marks h for closing: at once when no transfer uses it (returns true: the
// caller owns it now and must close it), else by its last user.
bool retire_locked(usb_dev_handle* h) {
    if (h == nullptr) return false;
    if (HandleUse* u = find_use(h)) {
        u->retired = true;
        return false;
    }
    return true;
}

void retire_later_locked(usb_dev_handle* h) {
    if (retire_locked(h)) to_close.push_back(h);
}

usb_dev_handle* acquire_locked(kx_list* node) {
    usb_dev_handle* h = node->pDevHandle;
    pPelbinBoardHandle = h;
    if (h == nullptr) return nullptr;
    if (HandleUse* u = find_use(h))
        ++u->users;
    else
        handle_uses.push_back({h, 1, false});
    return h;
}

void release_handle(usb_dev_handle* h) {
    bool close_now = false;
    {
        std::lock_guard<std::mutex> g(list_mutex());
        auto it =
            std::find_if(handle_uses.begin(), handle_uses.end(), [h](const HandleUse& u) { return u.handle == h; });
        if (it == handle_uses.end() || --it->users > 0) return;
        close_now = it->retired;
        handle_uses.erase(it);
    }
    if (close_now) usb_close(h);
}

// Stores a new handle in the node and retires the one it replaces.
void replace_handle_locked(kx_list* node, usb_dev_handle* h) {
    usb_dev_handle* old = node->pDevHandle;
    node->pDevHandle = h;
    if (old != h) retire_later_locked(old);
}

// Registry initialisation on first use; callers hold the library lock.
void ensure_list() {
    if (usb_list_init_flag == 0) {
        inti_list();
        usb_list_init_flag = 1;
    }
}

bool is_adapter(const struct usb_device* dev) {
    return dev->descriptor.idVendor == PELBIN_VENDOR_ID && dev->descriptor.idProduct == PELBIN_PRODUCT_ID;
}

// Reads the serial string into `serial` (128 bytes, always terminated) and
// returns libusb's result; 0 when there is no handle or no serial string.
int read_serial(usb_dev_handle* h, const struct usb_device* dev, char* serial) {
    if (h == nullptr || dev->descriptor.iSerialNumber == 0) return 0;
    char buf[128] = {};
    int r = usb_get_string_simple(h, dev->descriptor.iSerialNumber, buf, sizeof buf);
    if (r >= 0) {
        buf[sizeof buf - 1] = '\0';
        std::memcpy(serial, buf, sizeof buf);
    }
    return r;
}

// Board lookup for a transfer: returns the node's handle with its use counted,
// or null when the board is unknown or not open.
usb_dev_handle* begin_transfer(uint32_t nBoardID) {
    std::lock_guard<std::mutex> g(list_mutex());
    kx_list* node = list_post_locked(static_cast<int32_t>(nBoardID));
    if (node == nullptr) {
        pPelbinBoardHandle = nullptr;
        return nullptr;
    }
    return acquire_locked(node);
}

// A failed claim closes the handle and takes it from its node.
void drop_after_claim_failure(uint32_t nBoardID, usb_dev_handle* h) {
    {
        std::lock_guard<std::mutex> g(list_mutex());
        kx_list* node = list_post_locked(static_cast<int32_t>(nBoardID));
        if (node != nullptr && node->pDevHandle == h) node->pDevHandle = nullptr;
        if (HandleUse* u = find_use(h)) u->retired = true;
    }
    release_handle(h);
}

// libusb 0.1 waits without limit for a time-out of 0, and other builds read a
// negative one as a huge unsigned wait: every wait the library asks for is
// bounded.
int bounded_timeout(int32_t waittime) { return waittime > 0 ? waittime : 1; }

// A device that is gone answers -EIO, or -ENODEV from usbfs on Linux:
// retrying cannot help either.
bool device_gone(int32_t result) { return result == USB_ERROR_IO || result == USB_ERROR_NO_DEVICE; }

enum class Dir { Write, Read };

int32_t transfer(uint32_t nBoardID, int32_t pipenum, char* buffer, int32_t len, int32_t waittime, Dir dir,
                 int max_attempts) {
    usb_dev_handle* h = begin_transfer(nBoardID);
    if (h == nullptr) return -1;
    if (usb_claim_interface(h, PELBIN_INTERFACE) < 0) {
        drop_after_claim_failure(nBoardID, h);
        return -5;
    }
    const int timeout = bounded_timeout(waittime);
    int32_t result = 0;
    int attempts = 0;
    for (;;) {
        bool bulk_write = false;
        if (dir == Dir::Write) {
            if (pipenum == 1) {
                result = usb_interrupt_write(h, EP_INT_OUT, buffer, len, timeout);
            } else {
                result = usb_bulk_write(h, EP_BULK_OUT, buffer, len, timeout);
                bulk_write = true;
            }
        } else if (pipenum == EP_INT_IN) {
            result = usb_interrupt_read(h, EP_INT_IN, buffer, len, timeout);
        } else {
            result = usb_bulk_read(h, EP_BULK_IN, buffer, len, timeout);
        }
        // The adapter needs a zero-length packet to end a transfer whose
        // length is a multiple of the 64-byte packet size.
        if (bulk_write && len % 64 == 0) usb_bulk_write(h, EP_BULK_OUT, buffer, 0, timeout);
        if (result >= 0 || device_gone(result)) break;
        if (max_attempts == 1) break;
        ++attempts;
        usleep(USB_RETRY_PAUSE_US);
        if (attempts >= max_attempts) break;
    }
    usb_release_interface(h, PELBIN_INTERFACE);
    release_handle(h);
    return result;
}

// The adapters on libusb's bus lists, in bus order.
std::vector<struct usb_device*> adapters_on_bus() {
    std::vector<struct usb_device*> found;
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next)
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next)
            if (is_adapter(dev)) found.push_back(dev);
    return found;
}
// Stores a handle opened outside the registry mutex in node devNum,
// retiring the one it replaces.
void store_handle(int32_t devNum, usb_dev_handle* h) {
    {
        std::lock_guard<std::mutex> g(list_mutex());
        if (kx_list* node = list_post_locked(devNum)) replace_handle_locked(node, h);
    }
    close_retired_handles();
}

// Takes the handle out of node devNum and closes it outside the registry
// mutex, or leaves that to the transfer still using it (the close then counts
// as successful). False when the board is unknown or holds no handle;
// otherwise *close_rc is usb_close's result and *dev, when asked for, the
// node's device.
bool take_and_close_handle(int32_t devNum, int* close_rc, struct usb_device** dev) {
    usb_dev_handle* old = nullptr;
    bool close_now = false;
    {
        std::lock_guard<std::mutex> g(list_mutex());
        kx_list* node = list_post_locked(devNum);
        if (node == nullptr || node->pDevHandle == nullptr) return false;
        old = node->pDevHandle;
        node->pDevHandle = nullptr;
        if (dev != nullptr) *dev = node->pDev;
        close_now = retire_locked(old);
    }
    *close_rc = close_now ? usb_close(old) : 0;
    return true;
}
}  // namespace

void list_retire_handle_locked(usb_dev_handle* handle) { retire_later_locked(handle); }

void close_retired_handles() {
    std::vector<usb_dev_handle*> due;
    {
        std::lock_guard<std::mutex> g(list_mutex());
        due.swap(to_close);
    }
    for (usb_dev_handle* h : due) usb_close(h);
}

void set_current_board(int32_t devNum) {
    std::lock_guard<std::mutex> g(list_mutex());
    kx_list* node = list_post_locked(devNum);
    pPelbinBoardHandle = node != nullptr ? node->pDevHandle : nullptr;
}

// A scan runs right after libusb re-read the bus, which frees the device
// records of adapters that have left it. Every node therefore loses its
// device first and gets one back only if this scan binds it; a node left
// over (its adapter gone, or fewer adapters than boards) keeps no device and
// no handle, so its connection check fails instead of opening a freed record.
// A node is bound at most once per scan, so no two boards share a device.
int32_t scan_dev() {
    ensure_list();
    {
        std::lock_guard<std::mutex> g(list_mutex());
        for (kx_list* n = list_first_locked(); n != nullptr; n = list_next_locked(n)) n->pDev = nullptr;
    }
    std::vector<kx_list*> bound;
    bool out_of_memory = false;
    int32_t k = 0;
    for (struct usb_device* dev : adapters_on_bus()) {
        usb_dev_handle* h = usb_open(dev);
        char serial[128] = {};
        const bool have_serial = h != nullptr && dev->descriptor.iSerialNumber != 0 && read_serial(h, dev, serial) >= 0;
        {
            std::lock_guard<std::mutex> g(list_mutex());
            kx_list* node = list_post_locked(k);
            if (node != nullptr && std::find(bound.begin(), bound.end(), node) != bound.end()) node = nullptr;
            if (node == nullptr) node = static_cast<kx_list*>(std::calloc(1, sizeof(kx_list)));
            if (node == nullptr) {
                retire_later_locked(h);
                out_of_memory = true;
            } else {
                node->pDev = dev;
                replace_handle_locked(node, h);
                if (have_serial) std::memcpy(node->Serial, serial, sizeof serial);
                bound.push_back(list_add_locked(node));
            }
        }
        close_retired_handles();
        if (out_of_memory) break;
        ++k;
    }
    {
        std::lock_guard<std::mutex> g(list_mutex());
        for (kx_list* n = list_first_locked(); n != nullptr; n = list_next_locked(n)) {
            if (n->pDev != nullptr) continue;
            retire_later_locked(n->pDevHandle);
            n->pDevHandle = nullptr;
        }
    }
    close_retired_handles();
    return k;
}

bool open_dev(int32_t devNum) {
    for (size_t tries = adapters_on_bus().size(); tries > 0; --tries) {
        struct usb_device* dev = nullptr;
        {
            std::lock_guard<std::mutex> g(list_mutex());
            kx_list* node = list_post_locked(devNum);
            if (node == nullptr || node->pDev == nullptr) return false;
            dev = node->pDev;
        }
        usb_dev_handle* h = usb_open(dev);
        store_handle(devNum, h);
        if (h == nullptr) continue;
        usb_reset(h);
        char serial[128] = {};
        if (read_serial(h, dev, serial) > 0) {
            std::lock_guard<std::mutex> g(list_mutex());
            if (kx_list* node = list_post_locked(devNum)) std::memcpy(node->Serial, serial, sizeof serial);
            return true;
        }
    }
    return false;
}

bool check_dev(int32_t devNum) {
    ensure_list();
    int close_rc = 0;
    struct usb_device* dev = nullptr;
    if (!take_and_close_handle(devNum, &close_rc, &dev)) return false;
    if (close_rc != 0 || dev == nullptr) return false;
    usb_dev_handle* h = usb_open(dev);
    store_handle(devNum, h);
    return h != nullptr;
}

bool close_dev(int32_t devNum) {
    ensure_list();
    int close_rc = 0;
    if (!take_and_close_handle(devNum, &close_rc, nullptr)) return false;
    list_del(list_post(devNum));
    return close_rc == 0;
}

int32_t LibUSBWriteData(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime) {
    return transfer(nBoardID, pipenum, sendbuffer, len, waittime, Dir::Write, USB_MAX_ATTEMPTS);
}

int32_t LibUSBReadData(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime) {
    return transfer(nBoardID, pipenum, sendbuffer, len, waittime, Dir::Read, USB_MAX_ATTEMPTS);
}

int32_t LibUSBReadDataFast(uint32_t nBoardID, int32_t pipenum, char* sendbuffer, int32_t len, int32_t waittime) {
    return transfer(nBoardID, pipenum, sendbuffer, len, waittime, Dir::Read, 1);
}
