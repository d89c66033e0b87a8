// ADC driver calls of the string commands.
//
// Requests:
//   0x0A00 init   channel mask, sample period (4, big-endian); status 36
//   0x0A02 read   samples per channel (4, big-endian) as a short frame (the
//                 string command sends it); answered by the sample bytes
//                 alone, read here with ADC_Read
#include "adc_driver.h"

#include "byte_order.h"
#include "kx_bootloader.h"
#include "libusb_driver.h"
#include "usb_driver.h"

ADC_DATA ADC_Data;

namespace {

constexpr int32_t kInitPayload = 5;
constexpr int kReadTimeoutMs = 10000;

}  // namespace

uint32_t BitCount(uint32_t data) {
    uint32_t n = 0;
    for (; data != 0; data &= data - 1) ++n;
    return n;
}

int32_t ADC_Init(ADC_DATA* pADC_Data) {
    ADC_DATA* d = pADC_Data;
    if (d == nullptr || d->p_sendDataBuff == nullptr) return ERR_PARAMETER_NULL;
    d->p_sendDataBuff[0] = d->adcInitInfo.Channel;
    put_be32(d->p_sendDataBuff + 1, d->adcInitInfo.SampleCycle);
    d->msg.message = MSG_KX_ADC_INIT;
    d->msg.size = kInitPayload;
    d->msg.PackNum = 0;
    d->msg.lParam = d->p_sendDataBuff;
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
    d->msg.status = USB_GetStatus(d->deviceNumber);
    return d->msg.status == MSG_ADC_NINT_OK ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

int32_t ADC_Read(ADC_DATA* pADC_Data) {
    ADC_DATA* d = pADC_Data;
    if (d == nullptr || d->p_getDataBuff == nullptr) return ERR_PARAMETER_NULL;
    // A negative size never counts as read (a failed transfer returns a
    // negative code too).
    const int32_t n = d->msg.size < 0 ? -1
                                       : LibUSBReadData(static_cast<uint32_t>(d->deviceNumber), EP_BULK_IN,
                                                        reinterpret_cast<char*>(d->p_getDataBuff), d->msg.size,
                                                        kReadTimeoutMs);
    if (d->msg.size < 0 || n != d->msg.size) {
        d->msg.status = MSG_ADC_READ_DATA_ERROR;
        return ERR_USB_READ;
    }
    d->msg.status = MSG_ADC_READ_DATA_OK;
    return ERR_SUCCESS;
}

int32_t ADC_Control(ADC_DATA* /*pADC_Data*/) { return ERR_SUCCESS; }
