// GPIO driver calls of the string commands.
//
// Requests (packet number 0, values big-endian):
//   0x0600 init    mask (4), mode word (4)     not answered
//   0x0602 write   mask (4), levels (4)        not answered
//   0x0604 read    mask (4)                    padded reply 0x0605, status 32,
//                                              the pin word in payload bytes 0-3
#include "gpio_driver.h"

#include "byte_order.h"
#include "kx_bootloader.h"
#include "usb_driver.h"

GPIO_DATA GPIO_Data;

namespace {

constexpr int32_t kPinPayload = 8;
constexpr int32_t kReadPayload = 4;

bool usable(const GPIO_DATA* d) { return d != nullptr && d->p_sendDataBuff != nullptr; }

// Sends the payload built in p_sendDataBuff. 0 or -5.
int32_t send(GPIO_DATA* d, int32_t message, int32_t size) {
    d->msg.message = message;
    d->msg.size = size;
    d->msg.PackNum = 0;
    d->msg.lParam = d->p_sendDataBuff;
    return USB_SendMsg(d->deviceNumber, &d->msg) == 0 ? ERR_SUCCESS : ERR_USB_WRITE;
}

int32_t send_pins(GPIO_DATA* d, int32_t message) {
    if (!usable(d)) return ERR_PARAMETER_NULL;
    put_be32(d->p_sendDataBuff, d->mask);
    put_be32(d->p_sendDataBuff + 4, d->data);
    return send(d, message, kPinPayload);
}

}  // namespace

int32_t GPIO_Init(GPIO_DATA* pGPIO_Data) { return send_pins(pGPIO_Data, MSG_KX_REQUEST_GPIO_INIT); }

int32_t GPIO_WriteData(GPIO_DATA* pGPIO_Data) { return send_pins(pGPIO_Data, MSG_KX_REQUEST_GPIO_WRITE_DATA); }

int32_t GPIO_ReadData(GPIO_DATA* pGPIO_Data) {
    GPIO_DATA* d = pGPIO_Data;
    if (!usable(d) || d->p_getDataBuff == nullptr) return ERR_PARAMETER_NULL;
    put_be32(d->p_sendDataBuff, d->mask);
    const int32_t rc = send(d, MSG_KX_REQUEST_GPIO_READ_DATA, kReadPayload);
    if (rc != ERR_SUCCESS) return rc;
    d->msg.lParam = d->p_getDataBuff;
    int32_t stored = 0;
    if (USB_GetMsg(d->deviceNumber, &d->msg, GPIO_BUFFER_SIZE, &stored) != 0) return ERR_USB_READ;
    if (d->msg.status != MSG_GPIO_READ_DATA_OK || stored < kReadPayload) return ERR_USB_READ;
    d->data = get_be32(d->p_getDataBuff);
    return ERR_SUCCESS;
}
