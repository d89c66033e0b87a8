// UART driver requests, built on USART_Data by the UART string commands.
// No lock is taken: the string interface runs one thread per family.
//   0x0C00 line settings -> status 51
//   0x0C02 write package -> status 53; PackNum counts the packages after it
//   0x0C04 read (bare)   -> a status, nonzero when data waits
//   0x0C06 fetch (bare)  -> one padded reply with the received bytes
#include "usart_driver.h"

#include <cstring>

#include "byte_order.h"
#include "kx_bootloader.h"
#include "usb_driver.h"

USART_DATA USART_Data;

namespace {

constexpr int32_t kInitPayload = 10;

// Payload buffers of the requests with data: the init's 10 bytes are built
// in the first, each write package is copied into the second.
uint8_t init_payload[USART_PACKAGE_MAX];
uint8_t package_payload[USART_PACKAGE_MAX];

void set_msg(USART_DATA* d, int32_t message, void* payload, int32_t size, uint8_t pack) {
    d->msg.message = message;
    d->msg.size = size;
    d->msg.PackNum = pack;
    d->msg.lParam = payload;
}

// Sends the record's message and reads its status byte into msg.status.
int32_t send_and_status(USART_DATA* d, MSG_STATE ok) {
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
    d->msg.status = USB_GetStatus(d->deviceNumber);
    return d->msg.status == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

}  // namespace

int32_t USART_Init(USART_DATA* pUSART_Data) {
    if (pUSART_Data == nullptr) return ERR_PARAMETER_NULL;
    USART_DATA* d = pUSART_Data;
    const USART_InitTypeDef& s = d->USART_InitData;
    uint8_t* p = init_payload;
    // Stop bits come before the word length; the mode is the only 16-bit
    // setting sent whole.
    put_be32(p, s.USART_BaudRate);
    p[4] = static_cast<uint8_t>(s.USART_StopBits);
    p[5] = static_cast<uint8_t>(s.USART_WordLength);
    p[6] = static_cast<uint8_t>(s.USART_Parity);
    put_be16(p + 7, s.USART_Mode);
    p[9] = d->USART_Channel;
    set_msg(d, MSG_KX_REQUEST_SET_USART_INFORMATION, p, kInitPayload, d->leaveDataPack);
    return send_and_status(d, MSG_USART_NINT_OK);
}

int32_t USART_WriteData(USART_DATA* pUSART_Data) {
    if (pUSART_Data == nullptr) return ERR_PARAMETER_NULL;
    USART_DATA* d = pUSART_Data;
    if (d->dataLenght > USART_PACKAGE_MAX) return 1;
    if (d->dataLenght > 0 && d->p_sendDataBuff == nullptr) return ERR_PARAMETER_NULL;
    if (d->dataLenght > 0) std::memcpy(package_payload, d->p_sendDataBuff, d->dataLenght);
    set_msg(d, MSG_KX_REQUEST_USART_DATAS_TRAN, package_payload, d->dataLenght, d->leaveDataPack);
    return send_and_status(d, MSG_USART_WRITE_DATA_OK);
}

int32_t USART_ReadData(USART_DATA* pUSART_Data) {
    if (pUSART_Data == nullptr) return ERR_PARAMETER_NULL;
    USART_DATA* d = pUSART_Data;
    // The read request travels as a bare header; whether it went out shows
    // in the status that follows.
    set_msg(d, MSG_KX_REQUEST_USART_DATAS_READ, nullptr, 0, 0);
    (void)USB_SendStatus(d->deviceNumber, d->msg);
    d->msg.status = USB_GetStatus(d->deviceNumber);
    if (d->msg.status == MSG_NO_STATE) return ERR_NO_DATA;
    // Any other status releases the data.
    set_msg(d, MSG_KX_REQUEST_USART_DATAS_REC, nullptr, 0, 0);
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return 1;
    d->msg.lParam = d->p_getDataBuff;
    if (USB_GetMsg(d->deviceNumber, &d->msg) != 0) return 1;
    return ERR_SUCCESS;
}
