// CAN driver requests, built on the shared record CAN_Data by every CAN layer
// (the caller holds the library lock). Packet number 0 unless noted:
//   0x0B00 channel init  -> 41: channel, TTCM, ABOM, AWUM, NART, RFLM, TXFP,
//                               mode, SJW, BS1, BS2, prescaler (2), relay
//   0x0B02 filter init   -> 41: channel, number, mode, scale, id high, id low,
//                               mask high, mask low, FIFO (2 bytes each), activation
//   0x0B04 / 0x0B0C write -> 43: packed frames; the packet number counts the
//                               frames that did not fit
//   0x0B12 channel reset -> 41: the channel index as given
//   0x0B0E status        -> reply of 7 + 18 bytes with status 50
// A packed frame: byte 0 = DLC << 4 | extended << 3 | remote << 2 | channel,
// then the identifier little-endian (2 bytes, or 4 when extended), then the
// data bytes.
#include "can_driver.h"

#include <cstdio>
#include <cstring>

#include "family_call.h"
#include "libusb_driver.h"
#include "usb_driver.h"

using namespace family;

CAN_DATA CAN_Data;

namespace {
constexpr int32_t kWriteSpace = 102793;  // 102800-byte frame buffer less the header
constexpr int32_t kStatusReply = 25;
constexpr int32_t kStatusTimeout = 500;

void text(CAN_DATA* d, const char* s) {
    if (d->p_getDataBuff != nullptr) std::strcpy(reinterpret_cast<char*>(d->p_getDataBuff), s);
}

void send_error_text(CAN_DATA* d, int32_t result) {
    if (d->p_getDataBuff == nullptr) return;
    // The text buffers the callers give hold at least 64 bytes.
    std::snprintf(reinterpret_cast<char*>(d->p_getDataBuff), 64, "USB send data error! %d", result);
}

// Sends CAN_Data's message and reads its status byte into msg.status.
int32_t send_and_status(CAN_DATA* d, MSG_STATE ok) {
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
    d->msg.status = USB_GetStatus(d->deviceNumber);
    return d->msg.status == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

void set_msg(CAN_DATA* d, int32_t message, void* payload, int32_t size, uint8_t pack) {
    d->msg.message = message;
    d->msg.size = size;
    d->msg.PackNum = pack;
    d->msg.lParam = payload;
}

int32_t write_frames(CAN_DATA* d, int32_t message) {
    if (d->dataLenght > CAN_MAX_TX_FRAMES) {
        text(d, "Request write data is too more!");
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    uint8_t* p = payload_buffer(message);
    if (p == nullptr) return ERR_USB_WRITE;
    int32_t space = kWriteSpace;
    int32_t offset = 0;
    while (d->dataLenght != 0) {
        if (d->DataIndex < 0 || d->DataIndex > CAN_MAX_TX_FRAMES) break;
        const int32_t n = CopyCanData(p + offset, &d->TxMessage[d->DataIndex], space);
        if (n == 0) break;
        ++d->DataIndex;
        space -= n;
        offset += n;
        --d->dataLenght;
    }
    set_msg(d, message, p, offset, static_cast<uint8_t>(d->dataLenght % 256));
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) {
        send_error_text(d, ERR_USB_WRITE);
        return ERR_USB_WRITE;
    }
    d->msg.status = USB_GetStatus(d->deviceNumber);
    if (d->msg.status == MSG_CAN_WRITE_DATA_OK) return ERR_SUCCESS;
    d->dataLenght = 0;
    return ERR_EXECUTE_CMD;
}
}  // namespace

int32_t CAN_Init(CAN_DATA* pCAN_Data) {
    if (pCAN_Data == nullptr) return ERR_PARAMETER_NULL;
    const CAN_InitTypeDef& c = pCAN_Data->CAN_InitStructure;
    static uint8_t p[14];
    p[0] = pCAN_Data->CAN_Channel;
    p[1] = static_cast<uint8_t>(c.CAN_TTCM);
    p[2] = static_cast<uint8_t>(c.CAN_ABOM);
    p[3] = static_cast<uint8_t>(c.CAN_AWUM);
    p[4] = static_cast<uint8_t>(c.CAN_NART);
    p[5] = static_cast<uint8_t>(c.CAN_RFLM);
    p[6] = static_cast<uint8_t>(c.CAN_TXFP);
    p[7] = c.CAN_Mode;
    p[8] = c.CAN_SJW;
    p[9] = c.CAN_BS1;
    p[10] = c.CAN_BS2;
    put_be16(p + 11, c.CAN_Prescaler);
    p[13] = pCAN_Data->CAN_Relay;
    set_msg(pCAN_Data, MSG_KX_CAN_INIT, p, sizeof p, 0);
    return send_and_status(pCAN_Data, MSG_CAN_NINT_OK);
}

int32_t CAN_FilterInit(CAN_DATA* pCAN_Data) {
    if (pCAN_Data == nullptr) return ERR_PARAMETER_NULL;
    const CAN_FilterInitTypeDef& f = pCAN_Data->CAN_FilterInitStructure;
    static uint8_t p[15];
    p[0] = pCAN_Data->CAN_Channel;
    p[1] = f.CAN_FilterNumber;
    p[2] = f.CAN_FilterMode;
    p[3] = f.CAN_FilterScale;
    put_be16(p + 4, f.CAN_FilterIdHigh);
    put_be16(p + 6, f.CAN_FilterIdLow);
    put_be16(p + 8, f.CAN_FilterMaskIdHigh);
    put_be16(p + 10, f.CAN_FilterMaskIdLow);
    put_be16(p + 12, f.CAN_FilterFIFOAssignment);
    p[14] = static_cast<uint8_t>(f.CAN_FilterActivation);
    set_msg(pCAN_Data, MSG_KX_CAN_INIT_FILTER, p, sizeof p, 0);
    const int32_t rc = send_and_status(pCAN_Data, MSG_CAN_NINT_OK);
    if (rc == ERR_USB_WRITE) send_error_text(pCAN_Data, rc);
    return rc;
}

int32_t CopyCanData(uint8_t* DataBuff, CanTxMsg* TxMessage, int32_t RemainSpace) {
    if (DataBuff == nullptr || TxMessage == nullptr) return 0;
    const uint8_t n = TxMessage->DLC > 8 ? 8 : TxMessage->DLC;
    if (n + 5 > RemainSpace) return 0;
    const bool extended = TxMessage->IDE == 4;
    DataBuff[0] = static_cast<uint8_t>(n << 4 | (extended ? 0x08 : 0) | (TxMessage->RTR == 2 ? 0x04 : 0) |
                                       (TxMessage->Channel & 3));
    int32_t at = 1;
    if (extended) {
        const uint32_t id = TxMessage->ExtId;
        for (int i = 0; i < 4; ++i) DataBuff[at++] = static_cast<uint8_t>(id >> (8 * i));
    } else {
        DataBuff[at++] = static_cast<uint8_t>(TxMessage->StdId);
        DataBuff[at++] = static_cast<uint8_t>(TxMessage->StdId >> 8);
    }
    std::memcpy(DataBuff + at, TxMessage->Data, n);
    return at + n;
}

int32_t CAN_WriteData(CAN_DATA* pCAN_Data) {
    if (pCAN_Data == nullptr) return ERR_PARAMETER_NULL;
    return write_frames(pCAN_Data, MSG_KX_CAN_WRITE_DATAS);
}

int32_t CAN_WriteDataEx(CAN_DATA* pCAN_Data) {
    if (pCAN_Data == nullptr) return ERR_PARAMETER_NULL;
    return write_frames(pCAN_Data, MSG_KX_CAN_WRITE_DATAS_EX);
}

int32_t CAN_Reset(uint8_t devIndex, uint8_t canIndex) {
    uint8_t p[1] = {canIndex};
    return send_expect(devIndex, MSG_KX_CAN_RESET, p, sizeof p, MSG_CAN_NINT_OK);
}

int32_t CAN_GetStatusCode(CAN_DATA* pCAN_Data) {
    if (pCAN_Data == nullptr) return ERR_PARAMETER_NULL;
    uint8_t p[1] = {pCAN_Data->CAN_Channel};
    S_MSG req = {};
    req.message = MSG_KX_CAN_GET_STATUS_CODE;
    req.size = 1;
    req.lParam = p;
    if (USB_SendStatus(pCAN_Data->deviceNumber, req) != 0) return ERR_USB_WRITE;
    uint8_t reply[kStatusReply] = {};
    const int32_t n = read_raw(pCAN_Data->deviceNumber, reply, kStatusReply, kStatusTimeout);
    if (n != kStatusReply) {
        pCAN_Data->msg.message = MSG_KX_EMPTY;
        return ERR_USB_READ;
    }
    pCAN_Data->msg.message = static_cast<int32_t>(get_be32(reply));
    pCAN_Data->msg.status = static_cast<MSG_STATE>(reply[4]);
    pCAN_Data->msg.size = get_be16(reply + 5);
    const int32_t copy = pCAN_Data->msg.size < 18 ? pCAN_Data->msg.size : 18;
    if (pCAN_Data->p_getDataBuff != nullptr && copy > 0) std::memcpy(pCAN_Data->p_getDataBuff, reply + 7, copy);
    if (pCAN_Data->msg.status == MSG_CAN_GET_ERROR_CODE_OK) return ERR_SUCCESS;
    if (pCAN_Data->p_getDataBuff != nullptr)
        std::snprintf(reinterpret_cast<char*>(pCAN_Data->p_getDataBuff), 64, "Error %d", pCAN_Data->msg.status);
    return ERR_USB_READ;
}
