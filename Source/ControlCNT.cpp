// Counter calls. Device types 1 and 2; the open does not create the
// library lock, and no call takes it.
//
// Requests (packet number 0, values big-endian); m is the low four bits of
// the channel mask, one value per counter of m in ascending order:
//   0x1000 init    m, bit width, mode, polarity     status 6
//   0x1004 set     m, value(4) per counter          status 6
//   0x1002 get     m                                reply: value(4) per counter
//   0x1006 start   m                                status 6
//   0x1008 stop    m                                status 6
#include "ControlCNT.h"

#include "adc_driver.h"
#include "family_call.h"

using namespace family;

namespace {

constexpr int kCounters = 4;

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

uint8_t counter_mask(uint8_t Channel) { return Channel & 0x0F; }

int32_t send_mask(int32_t DevType, int32_t DevIndex, int32_t message, uint8_t Channel) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t m = counter_mask(Channel);
    return send_expect(DevIndex, message, &m, 1, MSG_MSG_EXECUT_OK);
}

}  // namespace

int32_t CNT_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t CNT_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, false);
}

int32_t CNT_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t CNT_InitCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, PCNT_INIT_CONFIG pInitConfig) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, pInitConfig != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t p[4] = {counter_mask(Channel), pInitConfig->CounterBitWide, pInitConfig->CounterMode,
                          pInitConfig->CounterPolarity};
    return send_expect(DevIndex, MSG_KX_CNT_INIT, p, sizeof p, MSG_MSG_EXECUT_OK);
}

int32_t CNT_SetCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint32_t* pCounterValue) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, pCounterValue != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[1 + 4 * kCounters] = {counter_mask(Channel)};
    int32_t size = 1;
    const uint32_t* value = pCounterValue;
    for (int n = 0; n < kCounters; ++n) {
        if ((Channel >> n & 1) == 0) continue;
        put_be32(p + size, *value++);
        size += 4;
    }
    return send_expect(DevIndex, MSG_KX_CNT_SET, p, size, MSG_MSG_EXECUT_OK);
}

int32_t CNT_GetCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel, uint32_t* pCounterValue) {
    int32_t rc = check_call(type_ok(DevType), DevIndex, pCounterValue != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    const uint8_t m = counter_mask(Channel);
    const int32_t expected = 4 * static_cast<int32_t>(BitCount(m));
    uint8_t values[4 * kCounters] = {};
    Reply reply;
    rc = send_query(DevIndex, MSG_KX_CNT_GET, &m, 1, ReplyKind::Sized, values, sizeof values, &reply, expected);
    if (rc != ERR_SUCCESS) return rc;
    // The status byte is not judged; a payload that does not fill every
    // value is a reply of the wrong length.
    if (reply.stored != expected) return ERR_USB_READ;
    const uint8_t* at = values;
    for (int n = 0; n < kCounters; ++n) {
        if ((m >> n & 1) == 0) continue;
        *pCounterValue++ = get_be32(at);
        at += 4;
    }
    return ERR_SUCCESS;
}

int32_t CNT_StartCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel) {
    return send_mask(DevType, DevIndex, MSG_KX_CNT_START, Channel);
}

int32_t CNT_StopCounter(int32_t DevType, int32_t DevIndex, uint8_t Channel) {
    return send_mask(DevType, DevIndex, MSG_KX_CNT_STOP, Channel);
}
