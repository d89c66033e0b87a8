// PWM calls. Device types 1 and 2.
//
// Requests (packet number 0, values big-endian), each answered by status 62:
//   0x0E00 init        mode, mask, polarity, pulse, frequency(4)
//   0x0E02 start       mask
//   0x0E04 stop        mask
//   0x0E06 set pulse   mask, eight duty values
//   0x0E08 set period  mask, eight frequencies(4 each)
// The library lock is held for the send and, separately, for the status
// read.
#include "ControlPWM.h"

#include "family_call.h"

using namespace family;

namespace {

constexpr uint32_t kMaxFrequency = 20000000;

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

int32_t exchange(int32_t DevIndex, int32_t message, const uint8_t* payload, int32_t size) {
    {
        LibraryLock guard(DevIndex);
        if (send_request(DevIndex, message, payload, size) != ERR_SUCCESS) return ERR_USB_WRITE;
    }
    MSG_STATE status;
    {
        LibraryLock guard(DevIndex);
        status = read_status(DevIndex);
    }
    return status == MSG_PWM_CMD_OK ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

bool config_ok(const VPI_INIT_CONFIG& c) {
    if (c.PWM_Mode > 3) return false;
    if (c.PWM_Mode != 3 && (c.PWM_Polarity > 1 || c.PWM_Pulse > 100)) return false;
    return c.PWM_Frequency >= 1 && c.PWM_Frequency <= kMaxFrequency;
}

int32_t send_mask(int32_t DevType, int32_t DevIndex, int32_t message, uint8_t ChannelMask) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    return exchange(DevIndex, message, &ChannelMask, 1);
}

}  // namespace

int32_t VPI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t VPI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t VPI_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t VPI_InitPWM(int32_t DevType, int32_t DevIndex, PVPI_INIT_CONFIG pInitConfig) {
    const int32_t rc = check_call_then(type_ok(DevType), DevIndex, pInitConfig != nullptr,
                                       [&] { return config_ok(*pInitConfig); });
    if (rc != ERR_SUCCESS) return rc;
    const VPI_INIT_CONFIG& c = *pInitConfig;
    // Mode before mask and polarity before pulse: the record's pairs swapped.
    uint8_t p[8] = {c.PWM_Mode, c.PWM_ChannelMask, c.PWM_Polarity, c.PWM_Pulse};
    put_be32(p + 4, c.PWM_Frequency);
    return exchange(DevIndex, MSG_KX_PWM_INIT, p, sizeof p);
}

int32_t VPI_StartPWM(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask) {
    return send_mask(DevType, DevIndex, MSG_KX_PWM_START, ChannelMask);
}

int32_t VPI_StopPWM(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask) {
    return send_mask(DevType, DevIndex, MSG_KX_PWM_STOP, ChannelMask);
}

int32_t VPI_SetPWMPulse(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask, uint8_t* pPulse) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, pPulse != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[9] = {ChannelMask};
    for (int n = 0; n < 8; ++n) p[1 + n] = pPulse[n];
    return exchange(DevIndex, MSG_KX_PWM_SET_PULSE, p, sizeof p);
}

int32_t VPI_SetPWMPeriod(int32_t DevType, int32_t DevIndex, uint8_t ChannelMask, uint32_t* Frequency) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, Frequency != nullptr);
    if (rc != ERR_SUCCESS) return rc;
    uint8_t p[33] = {ChannelMask};
    for (int n = 0; n < 8; ++n) put_be32(p + 1 + 4 * n, Frequency[n]);
    return exchange(DevIndex, MSG_KX_PWM_SET_PERIOD, p, sizeof p);
}
