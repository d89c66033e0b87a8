// The I2C driver calls of the string interface: each builds one request
// from I2C_Data, sends it and judges the adapter's answer.
#include "i2c_driver.h"

#include <cstring>

#include "byte_order.h"
#include "crc16.h"
#include "kx_bootloader.h"
#include "usb_driver.h"

I2C_DATA I2C_Data;

namespace {

constexpr int kInitSends = 6;
constexpr int kLogAttempts = 3;
constexpr int32_t kLogFailed = 2;
// Payload bytes of the longest log reply accepted: 56 of log and 2 of CRC.
constexpr int32_t kLogReplyMax = 58;
constexpr int32_t kTargetSize = 7;
constexpr int32_t kWriteMax = 0xFFFF - kTargetSize;

// Writes the driver's text where the command collects it.
void set_text(I2C_DATA* d, const char* text) {
    if (d->p_getDataBuff != nullptr) std::strcpy(reinterpret_cast<char*>(d->p_getDataBuff), text);
}

void set_request(I2C_DATA* d, int32_t message, void* payload, int32_t size) {
    d->msg.message = message;
    d->msg.size = size;
    d->msg.PackNum = 0;
    d->msg.status = MSG_INIT_STATE;
    d->msg.lParam = payload;
}

// Slave address (2), sub-address (4) and channel: the start of the write
// and read requests.
void put_target(uint8_t* p, const I2C_DATA* d) {
    put_be16(p, d->i2cInitInfo.slaveAddr);
    put_be32(p + 2, d->subAddr);
    p[6] = d->i2cInitInfo.channel;
}

// Sends the request set up in d->msg and reads one status: -5 when sending
// fails, 0 for `ok`, -10 for any other status.
int32_t send_expect(I2C_DATA* d, MSG_STATE ok) {
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
    d->msg.status = USB_GetStatus(d->deviceNumber);
    d->msg.lParam = nullptr;  // the payload may be the caller's local array
    return d->msg.status == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

}  // namespace

int32_t I2C_Init(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    const I2C_INIT_INFO& c = d->i2cInitInfo;
    uint8_t p[9];
    p[0] = c.controlMode;
    put_be32(p + 1, c.speed);
    p[5] = c.subAddrMode;
    p[6] = c.subAddrWidth;
    p[7] = c.slaveAddrMode;
    p[8] = c.channel;
    set_request(d, MSG_KX_REQUEST_SET_IIC_INFORMATION, p, sizeof p);
    // A failed first send is left to the status read; a failed resend ends
    // the call.
    USB_SendMsg(d->deviceNumber, &d->msg);
    MSG_STATE status = USB_GetStatus(d->deviceNumber);
    for (int sends = 1; sends < kInitSends && status != MSG_I2C_NINT_OK; ++sends) {
        if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return ERR_USB_WRITE;
        status = USB_GetStatus(d->deviceNumber);
    }
    d->msg.status = status;
    d->msg.lParam = nullptr;
    if (status != MSG_I2C_NINT_OK) {
        set_text(d, "I2C Adapter initialize faild!");
        return ERR_EXECUTE_CMD;
    }
    set_text(d, "I2C Adapter initialize success!");
    return ERR_SUCCESS;
}

int32_t I2C_SoftTimeSet(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    const IIC_TIME& t = d->i2cTime;
    // Each time goes out as a zero byte and its low byte.
    const uint16_t times[7] = {t.tSU_STA, t.tHD_STA, t.tLOW, t.tHIGH, t.tSU_DAT, t.tSU_STO, t.tBuf};
    uint8_t p[14];
    for (int i = 0; i < 7; ++i) {
        p[2 * i] = 0;
        p[2 * i + 1] = static_cast<uint8_t>(times[i]);
    }
    set_request(d, MSG_KX_REQUEST_SOFT_SET_IIC_TIME_ONE_INFORMATION, p, sizeof p);
    return send_expect(d, MSG_I2C_NINT_OK);
}

int32_t I2C_WriteData(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    const int32_t n = d->dataLenght;
    if (n > 0 && d->p_sendDataBuff == nullptr) return ERR_PARAMETER_NULL;
    // The 16-bit size field carries 7 + n.
    if (n > kWriteMax) return ERR_INPUT_DATA_TOO_MUCH;
    // Built where the frame goes out, so the data are copied once.
    uint8_t* p = USB_FramePayload(MSG_KX_REQUEST_IIC_ADDR_DATAS_TRAN);
    if (p == nullptr) return ERR_USB_WRITE;
    put_target(p, d);
    if (n > 0) std::memcpy(p + kTargetSize, d->p_sendDataBuff, static_cast<size_t>(n));
    set_request(d, MSG_KX_REQUEST_IIC_ADDR_DATAS_TRAN, p, kTargetSize + n);
    const int32_t rc = send_expect(d, MSG_I2C_WRITE_DATA_OK);
    if (rc == ERR_EXECUTE_CMD) set_text(d, "Write data error!");
    return rc;
}

int32_t I2C_RequestReadData(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    uint8_t p[9];
    put_target(p, d);
    put_be16(p + 7, d->dataLenght);
    set_request(d, MSG_KX_REQUEST_IIC_DATAS_READ, p, sizeof p);
    return send_expect(d, MSG_I2C_READ_DATA_OK);
}

int32_t I2C_ReadData(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    d->msg.lParam = d->p_getDataBuff;
    // Exactly 7 + msg.size bytes; the reader refuses more than 505 of data.
    if (USB_GetMsgWithSize(d->deviceNumber, &d->msg) != 0) return ERR_USB_READ;
    switch (d->msg.status) {
        case MSG_I2C_READ_DATA_OK:
            return ERR_SUCCESS;
        case MSG_I2C_NO_DATA:
            return ERR_NO_DATA;
        default:
            return ERR_EXECUTE_CMD;
    }
}

int32_t I2C_GetLogData(I2C_DATA* pI2C_Data) {
    if (pI2C_Data == nullptr || pI2C_Data->p_getDataBuff == nullptr) return ERR_PARAMETER_NULL;
    I2C_DATA* d = pI2C_Data;
    for (int attempt = 0; attempt < kLogAttempts; ++attempt) {
        uint8_t request[64] = {};
        request[0] = d->SerialNumber;
        put_be16(request + 1, crc16_ccitt(request, 1));
        // The status stays preset when no reply arrives: a failed attempt.
        set_request(d, MSG_KX_REQUEST_IIC_DATAS_TRAN_I2CSTAT_INFO, request, 3);
        USB_SendMsg(d->deviceNumber, &d->msg);
        d->msg.lParam = d->p_getDataBuff;
        USB_GetMsg(d->deviceNumber, &d->msg, kLogReplyMax);

        const int32_t size = d->msg.size;
        const uint8_t* reply = d->p_getDataBuff;
        if (size > kLogReplyMax) {
            d->msg.status = MSG_MSG_DATA_TRAN_ERROR;
        } else if (d->msg.status == MSG_I2C_GETSTATS_OK) {
            if (size < 2 || get_be16(reply + size - 2) != crc16_ccitt(reply, size - 2))
                d->msg.status = MSG_MSG_DATA_TRAN_CRC_ERROR;
        }
        if (d->msg.status == MSG_MSG_DATA_TRAN_SRL_ERROR) d->SerialNumber = 0;
        if (d->msg.status == MSG_I2C_GETSTATS_OK) {
            d->SerialNumber = static_cast<uint8_t>(d->SerialNumber + 1);
            return ERR_SUCCESS;
        }
    }
    return kLogFailed;
}
