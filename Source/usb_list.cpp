/*
 * Keeps the registered adapters linked between two static sentinels, so linking and unlinking need
 * no end-of-list cases. Functions ending in _locked rely on the caller holding the mutex; the
 * others take it themselves. Handles given up under the mutex are only retired, and closed after
 * it is released. Nodes are released with std::free, so they must come from malloc or calloc.
 */
#include "usb_list.h"

#include <cstdlib>
#include <cstring>

namespace {
kx_list head;
kx_list tail;
std::mutex registry_mutex;

kx_list* find_locked(int32_t index) {
    for (kx_list* n = head.next; n != nullptr && n != &tail; n = n->next)
        if (n->devNum == index) return n;
    return nullptr;
}

void init_locked() {
    head.next = &tail;
    head.prev = nullptr;
    tail.prev = &head;
    tail.next = nullptr;
    head.pDev = tail.pDev = nullptr;
    head.pDevHandle = tail.pDevHandle = nullptr;
    head.devNum = -1;
}

void unlink_free_locked(kx_list* n) {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    std::free(n);
}

bool registered_locked(const kx_list* list) {
    for (kx_list* n = head.next; n != nullptr && n != &tail; n = n->next)
        if (n == list) return true;
    return false;
}
}  // namespace

int usb_list_init_flag = 0;

std::mutex& list_mutex() { return registry_mutex; }

bool list_is_head(const kx_list* list) { return list == &head; }
bool list_is_tail(const kx_list* list) { return list == &tail; }

// Resets the links without freeing nodes or retiring handles, so it belongs before the first add;
// list_clear empties a filled registry.
void inti_list() {
    std::lock_guard<std::mutex> g(registry_mutex);
    init_locked();
}

kx_list* list_post_locked(int32_t index) {
    if (head.next == nullptr) return nullptr;
    return find_locked(index);
}

kx_list* list_post(int32_t index) {
    std::lock_guard<std::mutex> g(registry_mutex);
    return list_post_locked(index);
}

kx_list* list_first_locked() { return head.next != nullptr && head.next != &tail ? head.next : nullptr; }

// Fetch the successor before unlinking a node, since unlinking frees it.
kx_list* list_next_locked(const kx_list* node) { return node->next != &tail ? node->next : nullptr; }

kx_list* list_add_locked(kx_list* list) {
    if (list == nullptr || list_is_head(list) || list_is_tail(list)) return nullptr;
    if (head.next == nullptr) init_locked();
    // A registered duplicate must not be freed below: its neighbours still link to it.
    const bool registered = registered_locked(list);
    for (kx_list* n = head.next; n != &tail; n = n->next) {
        if (std::strcmp(n->Serial, list->Serial) != 0) continue;
        if (n == list) return n;
        // The registered node with this serial takes over the device and its
        // handle. Both move: no two nodes may share a device or a handle, or
        // closing either would leave the other with a closed handle.
        if (n->pDevHandle != list->pDevHandle) list_retire_handle_locked(n->pDevHandle);
        n->pDev = list->pDev;
        n->pDevHandle = list->pDevHandle;
        list->pDevHandle = nullptr;
        list->pDev = nullptr;
        if (!registered) std::free(list);
        return n;
    }
    list->next = &tail;
    list->prev = tail.prev;
    // The head's -1 makes the first board 0. Numbers are not compacted: after removing 1 from 0,
    // 1, 2 the next board gets 3.
    list->devNum = list->prev->devNum + 1;
    tail.prev->next = list;
    tail.prev = list;
    return list;
}

// The caller must not use list afterwards: it may have been freed as a duplicate, and the
// surviving node is not returned.
void list_add(kx_list* list) {
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        list_add_locked(list);
    }
    close_retired_handles();
}

void list_del(kx_list* list) {
    if (list == nullptr || list_is_head(list) || list_is_tail(list)) return;
    std::lock_guard<std::mutex> g(registry_mutex);
    // The search compares addresses without dereferencing list, so an unregistered pointer is
    // ignored.
    if (registered_locked(list)) unlink_free_locked(list);
}

int32_t list_length() {
    std::lock_guard<std::mutex> g(registry_mutex);
    int32_t count = 0;
    for (kx_list* n = head.next; n != nullptr && n != &tail; n = n->next) ++count;
    return count;
}

bool list_empty() {
    std::lock_guard<std::mutex> g(registry_mutex);
    return head.next == &tail && tail.prev == &head;
}

void list_clear() {
    {
        std::lock_guard<std::mutex> g(registry_mutex);
        if (head.next == nullptr) {
            init_locked();
            return;
        }
        while (head.next != &tail) {
            kx_list* n = head.next;
            // The handle must be read before the node holding it is freed.
            list_retire_handle_locked(n->pDevHandle);
            unlink_free_locked(n);
        }
    }
    close_retired_handles();
}
