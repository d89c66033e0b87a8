/*
 * Carries SMBus-style calls to an adapter as one request and one reply. block and hard_init lay
 * out their payload bytes and hand them to transact, which returns the status byte, so a negative
 * result is a local failure and 0 or above is the device's answer. hard_init runs check first;
 * block leaves that to its caller. read_data stands apart: it sends nothing and only takes a
 * reply.
 */
#include "smbus_transaction.h"

#include "byte_order.h"
#include "family_call.h"

namespace smbus {

int32_t check(int32_t DevType, int32_t DevIndex, bool own_checks_ok) {
    return family::check_call(DevType == 1, DevIndex, own_checks_ok);
}

int32_t transact(int32_t dev, int32_t message, const uint8_t* payload, int32_t size, void* dest, int32_t capacity,
                 int32_t* stored) {
    family::Reply reply;
    const int32_t rc = family::send_short_query(dev, message, payload, size, dest, capacity, &reply);
    if (rc != ERR_SUCCESS) return rc;
    // A failed exchange leaves *stored untouched.
    if (stored != nullptr) *stored = reply.stored;
    return static_cast<uint8_t>(reply.status);
}

int32_t block(int32_t DevIndex, int32_t message, int32_t index, uint8_t SlaveAddr, uint8_t CommandCode,
              const uint8_t* data, uint8_t count, uint8_t PEC, uint8_t* dest, uint8_t* dest_count) {
    // count has 8 bits, so the largest request is 5 + 255 = 260 bytes and fits.
    uint8_t p[5 + MAX_BLOCK];
    p[0] = static_cast<uint8_t>(index);
    p[1] = SlaveAddr;
    p[2] = CommandCode;
    p[3] = count;
    p[4] = PEC;
    // With count 0, data is not read and may be null.
    for (int i = 0; i < count; ++i) p[5 + i] = data[i];
    int32_t stored = 0;
    const int32_t rc = transact(DevIndex, message, p, 5 + count, dest, dest ? MAX_BLOCK : 0, &stored);
    if (rc >= 0 && dest_count != nullptr) *dest_count = static_cast<uint8_t>(stored);
    return rc;
}

int32_t hard_init(int32_t DevType, int32_t DevIndex, int32_t message, int32_t index, uint32_t ClockSpeed,
                  uint8_t OwnAddr) {
    const bool ok = index >= 0 && index <= 1 && ClockSpeed >= 10000 && ClockSpeed <= 400000;
    const int32_t rc = check(DevType, DevIndex, ok);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[6] = {static_cast<uint8_t>(index)};
    put_be32(p + 1, ClockSpeed);
    p[5] = OwnAddr;
    return transact(DevIndex, message, p, sizeof p);
}

int32_t read_data(int32_t dev, S_MSG* msg) {
    if (msg == nullptr) return ERR_PARAMETER_NULL;
    family::Reply reply;
    // On failure only message is cleared; status and size are not updated.
    if (family::read_short_reply(dev, msg->lParam, 512 - 7, &reply) != ERR_SUCCESS) {
        msg->message = 0;
        return ERR_USB_READ;
    }
    msg->message = reply.message;
    msg->status = reply.status;
    msg->size = reply.size;
    return ERR_SUCCESS;
}

}  // namespace smbus
