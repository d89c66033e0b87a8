// EasyScale calls. Any device type is accepted and nothing is checked
// before sending: a board that is not open shows as a failed send (-5).
// The open does not create the library lock; no call takes it.
//
// Requests (packet number 0, values big-endian):
//   0x0D00 init         channel, initial level, then the timings in the
//                       order ESDelay, ESDetect, ESWin, HighBit_THigh,
//                       HighBit_TLow, LowBit_THigh, LowBit_TLow, TACKN,
//                       TEos, TStart, TValACK, TShutDown (2 bytes each)    status 58
//   0x0D02 write data   channel(2), device address, data byte, mode        status 60
//                       (data byte: RFA bit 7, SubAddr bits 6-5, Data 4-0)
#include "EasyScale.h"

#include "family_call.h"

using namespace family;

INT VEI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

INT VEI_OpenDevice(int32_t /*DevType*/, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(true, DevIndex, false);
}

INT VEI_CloseDevice(int32_t /*DevType*/, int32_t DevIndex) { return board_close(true, DevIndex); }

INT VEI_InitES(int32_t /*DevType*/, int32_t DevIndex, int32_t ESChannel, int32_t InitPinValue,
               PVEI_ES_TIMING pESTiming) {
    if (pESTiming == nullptr) return ERR_PARAMETER_NULL;
    const VEI_ES_TIMING& t = *pESTiming;
    const uint16_t values[14] = {static_cast<uint16_t>(ESChannel), static_cast<uint16_t>(InitPinValue),
                                 t.ESDelay, t.ESDetect, t.ESWin, t.HighBit_THigh, t.HighBit_TLow,
                                 t.LowBit_THigh, t.LowBit_TLow, t.TACKN, t.TEos, t.TStart, t.TValACK,
                                 t.TShutDown};
    uint8_t p[28];
    for (int i = 0; i < 14; ++i) put_be16(p + 2 * i, values[i]);
    return send_expect(DevIndex, MSG_KX_ES_INIT, p, sizeof p, MSG_ES_INIT_OK);
}

INT VEI_Transmit(int32_t /*DevType*/, int32_t DevIndex, int32_t ESChannel, PVEI_ES_OBJ pESData, int32_t Len) {
    if (Len <= 0) return ERR_SUCCESS;
    if (pESData == nullptr) return ERR_PARAMETER_NULL;
    for (int32_t i = 0; i < Len; ++i) {
        const VEI_ES_OBJ& o = pESData[i];
        uint8_t p[5];
        put_be16(p, static_cast<uint16_t>(ESChannel));
        p[2] = o.DevAddr;
        p[3] = static_cast<uint8_t>(o.RFA << 7 | o.SubAddr << 5 | o.Data);
        p[4] = o.ESMode;
        const int32_t rc = send_expect(DevIndex, MSG_KX_ES_WRITE_DATA, p, sizeof p, MSG_ES_WRITE_DATA_OK);
        if (rc != ERR_SUCCESS) return rc;
    }
    return ERR_SUCCESS;
}
