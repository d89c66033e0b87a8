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
// no running transfer loses its handle. All of this runs under list_mutex().
namespace {
struct HandleUse {
    usb_dev_handle* handle;
    int users;
    bool retired;
};
std::vector<HandleUse> handle_uses;

HandleUse* find_use(usb_dev_handle* h) {
    for (auto& u : handle_uses)
        if (u.handle == h) return &u;
    return nullptr;
}

// Closes h now when no transfer uses it (returning usb_close's result), or
// marks it for closing by its last user (returning 0).
int close_or_defer_locked(usb_dev_handle* h) {
    if (h == nullptr) return 0;
    if (HandleUse* u = find_use(h)) {
        u->retired = true;
        return 0;
    }
    return usb_close(h);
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
    std::lock_guard<std::mutex> g(list_mutex());
    auto it = std::find_if(handle_uses.begin(), handle_uses.end(), [h](const HandleUse& u) { return u.handle == h; });
    if (it == handle_uses.end()) return;
    if (--it->users > 0) return;
    bool retired = it->retired;
    handle_uses.erase(it);
    if (retired) usb_close(h);
}

// Stores a new handle in the node and retires the one it replaces.
void replace_handle_locked(kx_list* node, usb_dev_handle* h) {
    usb_dev_handle* old = node->pDevHandle;
    node->pDevHandle = h;
    if (old != nullptr && old != h) close_or_defer_locked(old);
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

enum class Dir { Write, Read };

int32_t transfer(uint32_t nBoardID, int32_t pipenum, char* buffer, int32_t len, int32_t waittime, Dir dir,
                 int max_attempts) {
    usb_dev_handle* h = begin_transfer(nBoardID);
    if (h == nullptr) return -1;
    if (usb_claim_interface(h, PELBIN_INTERFACE) < 0) {
        drop_after_claim_failure(nBoardID, h);
        return -5;
    }
    int32_t result = 0;
    int attempts = 0;
    for (;;) {
        bool bulk_write = false;
        if (dir == Dir::Write) {
            if (pipenum == 1) {
                result = usb_interrupt_write(h, EP_INT_OUT, buffer, len, waittime);
            } else {
                result = usb_bulk_write(h, EP_BULK_OUT, buffer, len, waittime);
                bulk_write = true;
            }
        } else if (pipenum == EP_INT_IN) {
            result = usb_interrupt_read(h, EP_INT_IN, buffer, len, waittime);
        } else {
            result = usb_bulk_read(h, EP_BULK_IN, buffer, len, waittime);
        }
        // The adapter needs a zero-length packet to end a transfer whose
        // length is a multiple of the 64-byte packet size.
        if (bulk_write && len % 64 == 0) usb_bulk_write(h, EP_BULK_OUT, buffer, 0, waittime);
        if (result >= 0 || result == USB_ERROR_IO) break;
        if (max_attempts == 1) break;
        ++attempts;
        usleep(USB_RETRY_PAUSE_US);
        if (attempts >= max_attempts) break;
    }
    usb_release_interface(h, PELBIN_INTERFACE);
    release_handle(h);
    return result;
}
}  // namespace

void list_retire_handle_locked(usb_dev_handle* handle) { close_or_defer_locked(handle); }

void set_current_board(int32_t devNum) {
    std::lock_guard<std::mutex> g(list_mutex());
    kx_list* node = list_post_locked(devNum);
    pPelbinBoardHandle = node != nullptr ? node->pDevHandle : nullptr;
}

int32_t scan_dev() {
    ensure_list();
    int32_t k = 0;
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (!is_adapter(dev)) continue;
            kx_list* node = list_post(k);
            if (node == nullptr) {
                node = static_cast<kx_list*>(std::calloc(1, sizeof(kx_list)));
                if (node == nullptr) return k;
            }
            usb_dev_handle* h = usb_open(dev);
            {
                std::lock_guard<std::mutex> g(list_mutex());
                node->pDev = dev;
                replace_handle_locked(node, h);
                read_serial(h, dev, node->Serial);
            }
            list_add(node);
            ++k;
        }
    }
    return k;
}

bool open_dev(int32_t devNum) {
    for (struct usb_bus* bus = usb_get_busses(); bus != nullptr; bus = bus->next) {
        for (struct usb_device* dev = bus->devices; dev != nullptr; dev = dev->next) {
            if (!is_adapter(dev)) continue;
            std::lock_guard<std::mutex> g(list_mutex());
            kx_list* node = list_post_locked(devNum);
            if (node == nullptr || node->pDev == nullptr) return false;
            usb_dev_handle* h = usb_open(node->pDev);
            replace_handle_locked(node, h);
            if (h == nullptr) continue;
            usb_reset(h);
            if (read_serial(h, node->pDev, node->Serial) > 0) return true;
        }
    }
    return false;
}

bool check_dev(int32_t devNum) {
    ensure_list();
    std::lock_guard<std::mutex> g(list_mutex());
    kx_list* node = list_post_locked(devNum);
    if (node == nullptr || node->pDevHandle == nullptr) return false;
    int rc = close_or_defer_locked(node->pDevHandle);
    node->pDevHandle = nullptr;
    if (rc != 0) return false;
    if (node->pDev == nullptr) return false;
    node->pDevHandle = usb_open(node->pDev);
    return node->pDevHandle != nullptr;
}

bool close_dev(int32_t devNum) {
    kx_list* node = nullptr;
    int rc = 0;
    ensure_list();
    {
        std::lock_guard<std::mutex> g(list_mutex());
        node = list_post_locked(devNum);
        if (node == nullptr || node->pDevHandle == nullptr) return false;
        rc = close_or_defer_locked(node->pDevHandle);
        node->pDevHandle = nullptr;
    }
    list_del(node);
    return rc == 0;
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
