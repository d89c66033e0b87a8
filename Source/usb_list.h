// Registry of the adapters found on the USB bus: a doubly linked list between
// two static sentinels, one node per adapter, addressed by board number.
#pragma once

#include <usb.h>

#include <cstdint>
#include <mutex>

struct kx_list {
    kx_list* next;
    kx_list* prev;
    struct usb_device* pDev;
    usb_dev_handle* pDevHandle;
    int32_t devNum;
    char Serial[128];
};

extern int usb_list_init_flag;

void inti_list();
void list_add(kx_list* list);
kx_list* list_post(int32_t index);
void list_del(kx_list* list);
int32_t list_length();
bool list_empty();
void list_clear();
bool list_is_head(const kx_list* list);
bool list_is_tail(const kx_list* list);

// Registry changes run under the library lock, but transfers of families that
// take no lock look boards up concurrently. This leaf mutex guards the links
// and the node handles against that. It is held only for short bookkeeping:
// never across a libusb call, never while taking another lock.
std::mutex& list_mutex();
// Lookup for callers that already hold list_mutex().
kx_list* list_post_locked(int32_t index);
// list_add for callers that hold list_mutex(). Returns the registered node
// that now holds the device: `list` itself when it was appended or was
// already registered first under its serial, otherwise the earlier node with
// the same serial, which took over the device and handle (`list` is then
// left with neither, and freed when it was not registered).
kx_list* list_add_locked(kx_list* list);
// The first real node, or null; iterate with list_next_locked.
kx_list* list_first_locked();
kx_list* list_next_locked(const kx_list* node);

// Hands a handle that a node no longer holds to the handle tracker
// (libusb_driver), which closes it once no transfer uses it. Callers hold
// list_mutex(); the close itself happens in close_retired_handles().
void list_retire_handle_locked(usb_dev_handle* handle);
// Closes the handles retired and no longer in use. Must be called without
// list_mutex() held, by every operation that may have retired one.
void close_retired_handles();
