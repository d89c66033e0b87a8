// Error texts, and the client of the adapter's USB bootloader.
#include "kx_bootloader.h"

#include <cstring>

#include "byte_order.h"
#include "dllmain.h"
#include "usb_driver.h"

namespace {
// The position is the negated error code, so -5 picks entry 5, "USB write data failed"; a new ERR_
// code needs its text at the matching place. "Load the dynamic library failed" has 31 characters
// and with its NUL fills the promised 32 bytes, so a longer text would overrun callers' buffers.
constexpr const char* error_texts[] = {
    "No error",
    "Parameter pointer is NULL",
    "Input data too much",
    "Input data too less",
    "Data formatting error",
    "USB write data failed",
    "USB read data faild",
    "There are no data",
    "Open device failed",
    "Close device failed",
    "Execute the command failed",
    "Select equipment failure",
    "Equipment already open",
    "Equipment did not open",
    "Buffer overflow",
    "Device Not Available",
    "Load the dynamic library failed",
    "Execute the command failed",
    "Run out of memory",
};
constexpr const char* unknown_text = "Unknow runtime error";
constexpr int error_count = static_cast<int>(sizeof error_texts / sizeof error_texts[0]);
}  // namespace

void KXI_GetErrorString(int32_t ErrorValue, int8_t* pErrorString) {
    if (pErrorString == nullptr) return;
    const char* text = unknown_text;
    // With 19 entries, 0 down to -18 select a text, while 1 or -19 keep the fallback. The range is
    // tested before the negation, so the smallest int32_t is not negated.
    if (ErrorValue <= 0 && ErrorValue > -error_count) text = error_texts[-ErrorValue];
    std::strcpy(reinterpret_cast<char*>(pErrorString), text);
}

// ---- the bootloader client ------------------------------------------------------
//
// Requests (the packet number is the caller's, 0 for commands):
//   0x0800 firmware information   the caller's bytes      padded reply, status 2
//   0x0802 hex-file piece         at most 58 bytes        padded reply, status 2
//   0x0804 bin-file block         at most 512 bytes       status byte 2
//   0x0900 command                CmdID(4, big-endian), at most 47 argument
//                                 bytes                   padded reply, status 2

namespace {

// Reply takes a whole message into p_getDataBuff; Status takes a single status byte and leaves
// that buffer alone.
enum class Answer { Reply, Status };

// One request and its answer, both through d->msg, which afterwards holds the answer's status.
// PackNum goes out as the caller set it, so blocks of a file can be numbered. A negative limit
// switches the length check off; a refused length returns before anything is sent.
int32_t transfer(BL_DATA* d, int32_t message, int32_t limit, Answer answer) {
    if (d == nullptr) return BL_FAILED;
    if (limit >= 0 && d->dataLenght > limit) return BL_TOO_LONG;
    d->msg.message = message;
    d->msg.status = MSG_INIT_STATE;
    d->msg.size = d->dataLenght;
    d->msg.lParam = d->p_sendDataBuff;
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return BL_FAILED;
    if (answer == Answer::Status) {
        d->msg.status = USB_GetStatus(d->deviceNumber);
    } else {
        // The same record receives the reply, so lParam has to leave the send buffer before the
        // read.
        d->msg.lParam = d->p_getDataBuff;
        if (USB_GetMsg(d->deviceNumber, &d->msg) != 0) return BL_FAILED;
    }
    return d->msg.status == MSG_MSG_DATA_TRAN_OK ? BL_OK : BL_FAILED;
}

}  // namespace

int32_t BL_OpenDevice(BL_DATA* p_BLdata) {
    if (p_BLdata == nullptr) return ERR_OPEN_DEVICE;
    // The cause of a failed open is dropped: whatever code KX_OpenBoard gives, the caller sees -8.
    return KX_OpenBoard(p_BLdata->deviceNumber) == ERR_SUCCESS ? ERR_SUCCESS : ERR_OPEN_DEVICE;
}

int32_t BL_GetFirmware(BL_DATA* p_BLdata) {
    return transfer(p_BLdata, MSG_KX_BOOTLOADER_REQUEST_FW_INFO, -1, Answer::Reply);
}

int32_t BL_TranHexFile(BL_DATA* p_BLdata) {
    return transfer(p_BLdata, MSG_KX_BOOTLOADER_REQUEST_TRAN_HEX_FILE, BL_HEX_PIECE_MAX, Answer::Reply);
}

int32_t BL_TranBinFile(BL_DATA* p_BLdata) {
    return transfer(p_BLdata, MSG_KX_BOOTLOADER_REQUEST_TRAN_BIN_FILE, BL_BIN_BLOCK_MAX, Answer::Status);
}

// Does not go through transfer, because the command number must stand in front of the arguments
// and the packet number is forced to 0.
int32_t BL_ExecuteCmd(BL_DATA* p_BLdata) {
    BL_DATA* d = p_BLdata;
    if (d == nullptr) return BL_FAILED;
    // The upper bound is tested first, so an overlong request reports BL_TOO_LONG even when its
    // buffer is null. It also keeps the copy below inside payload.
    if (d->dataLenght > BL_CMD_ARGS_MAX) return BL_TOO_LONG;
    if (d->dataLenght < 0 || (d->dataLenght > 0 && d->p_sendDataBuff == nullptr)) return BL_FAILED;
    uint8_t payload[512];
    put_be32(payload, d->CmdID);
    if (d->dataLenght > 0) std::memcpy(payload + 4, d->p_sendDataBuff, static_cast<size_t>(d->dataLenght));
    d->msg.message = MSG_KX_BOOTLOADER_REQUEST_EXECUTE_CMD;
    d->msg.PackNum = 0;
    // The size counts the command number too: 3 argument bytes give 7.
    d->msg.size = 4 + d->dataLenght;
    d->msg.lParam = payload;
    if (USB_SendMsg(d->deviceNumber, &d->msg) != 0) return BL_FAILED;
    d->msg.lParam = d->p_getDataBuff;
    if (USB_GetMsg(d->deviceNumber, &d->msg) != 0) return BL_FAILED;
    return d->msg.status == MSG_MSG_DATA_TRAN_OK ? BL_OK : BL_FAILED;
}
