// SPI driver calls on the record SPI_Data (see spi_driver.h). Payloads are
// built in buffers of the driver's own and copied into the frame by the send.
#include "spi_driver.h"

#include <cstring>

#include "byte_order.h"
#include "kx_bootloader.h"
#include "libusb_driver.h"
#include "usb_driver.h"

SPI_DATA SPI_Data;

namespace {

constexpr uint32_t kPayloadSize = 102800;  // byte writes: data and channel
constexpr uint32_t kBitPayloadSize = 512;  // bit write-read
constexpr int32_t kInitPayload = 11;
constexpr int32_t kReadTimeout = 500;

uint8_t s_payload[kPayloadSize];
uint8_t s_bit_payload[kBitPayloadSize];
uint8_t s_init_payload[512];

void set_msg(SPI_DATA* d, int32_t message, uint8_t* payload, int32_t size) {
    d->msg.message = message;
    d->msg.size = size;
    d->msg.PackNum = 0;
    d->msg.lParam = payload;
}

// Sends the record's message and judges the status byte that answers it.
int32_t exchange(SPI_DATA* d, MSG_STATE ok) {
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
    d->msg.status = USB_GetStatus(d->deviceNumber);
    return d->msg.status == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

void text(SPI_DATA* d, const char* s) {
    if (d->p_getDataBuff != nullptr) std::strcpy(reinterpret_cast<char*>(d->p_getDataBuff), s);
}

// dataLenght bytes of the send buffer followed by the channel, in a payload
// buffer of `capacity` bytes. -2 when they do not fit.
int32_t send_with_channel(SPI_DATA* d, int32_t message, uint8_t* payload, uint32_t capacity, MSG_STATE ok) {
    const uint32_t n = d->dataLenght;
    if (n >= capacity) return ERR_INPUT_DATA_TOO_MUCH;
    if (n > 0) {
        if (d->p_sendDataBuff == nullptr) return ERR_PARAMETER_NULL;
        std::memcpy(payload, d->p_sendDataBuff, n);
    }
    payload[n] = d->channelNum;
    set_msg(d, message, payload, static_cast<int32_t>(n + 1));
    return exchange(d, ok);
}

// The write-read forms tell the caller why they refused a length.
int32_t write_read(SPI_DATA* d, int32_t message, uint8_t* payload, uint32_t capacity) {
    if (d->dataLenght >= capacity) {
        text(d, "Request read data is too more!");
        return ERR_INPUT_DATA_TOO_MUCH;
    }
    return send_with_channel(d, message, payload, capacity, MSG_SPI_WRITE_READ_DATA_OK);
}

}  // namespace

int32_t SPI_Init(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    const SPI_INIT_INFO& s = pSPI_Data->spiInitInfo;
    uint8_t* p = s_init_payload;
    p[0] = s.ControlMode;
    p[1] = s.ClockPolarity;
    p[2] = s.ClockPhase;
    p[3] = s.MasterMode;
    p[4] = s.TranBits;
    p[5] = s.LSBFirst;
    p[6] = s.SelPolarity;
    put_be32(p + 7, s.ClockSpeed);
    set_msg(pSPI_Data, MSG_KX_REQUEST_SET_SPI_INFORMATION, p, kInitPayload);
    return exchange(pSPI_Data, MSG_SPI_NINT_OK);
}

int32_t SPI_WriteData(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    return send_with_channel(pSPI_Data, MSG_KX_REQUEST_SPI_DATAS_TRAN, s_payload, kPayloadSize, MSG_SPI_WRITE_DATA_OK);
}

int32_t SPI_WriteDataBin(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    return send_with_channel(pSPI_Data, MSG_KX_REQUEST_SPI_BIN_DATAS_TRAN, s_payload, kPayloadSize,
                             MSG_SPI_WRITE_DATA_OK);
}

int32_t SPI_RequestReadData(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    static uint8_t p[3];
    put_be16(p, pSPI_Data->dataLenght & 0xFFFF);
    p[2] = pSPI_Data->channelNum;
    set_msg(pSPI_Data, MSG_KX_REQUEST_SPI_DATAS_READ, p, sizeof p);
    return exchange(pSPI_Data, MSG_SPI_READ_DATA_OK);
}

int32_t SPI_RequestReadBits(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    static uint8_t p[5];
    put_be32(p, pSPI_Data->dataLenght);
    p[4] = pSPI_Data->channelNum;
    set_msg(pSPI_Data, MSG_KX_REQUEST_SPI_BIN_DATAS_READ, p, sizeof p);
    return exchange(pSPI_Data, MSG_SPI_READ_DATA_OK);
}

int32_t SPI_WriteReadData(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    return write_read(pSPI_Data, MSG_KX_REQUEST_SPI_DATAS_TRAN_REC, s_payload, kPayloadSize);
}

int32_t SPI_WriteReadBits(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    return write_read(pSPI_Data, MSG_KX_REQUEST_SPI_BIN_TRAN_REC, s_bit_payload, kBitPayloadSize);
}

int32_t SPI_ReadData(SPI_DATA* pSPI_Data) {
    if (pSPI_Data == nullptr) return ERR_PARAMETER_NULL;
    const int32_t n = pSPI_Data->msg.size;
    // A negative size never counts as read (a failed transfer returns a
    // negative code too).
    bool complete = n == 0;
    if (n > 0 && pSPI_Data->p_getDataBuff != nullptr)
        complete = LibUSBReadData(static_cast<uint32_t>(pSPI_Data->deviceNumber), EP_BULK_IN,
                                  reinterpret_cast<char*>(pSPI_Data->p_getDataBuff), n, kReadTimeout) == n;
    if (complete) {
        pSPI_Data->msg.status = MSG_SPI_READ_DATA_OK;
        return ERR_SUCCESS;
    }
    pSPI_Data->msg.status = MSG_SPI_READ_DATA_ERROR;
    return ERR_USB_READ;
}

int32_t SPI_SoftTimeSet(SPI_DATA* /*pSPI_Data*/) { return ERR_SUCCESS; }
