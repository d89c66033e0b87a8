/*
 * Builds request frames, sends them on bulk OUT and decodes what comes back on bulk IN. After
 * sending, the caller picks the reader that fits the expected answer: a lone status byte, a padded
 * 512-byte reply, a reply of known size, or a header with its payload in a second transfer. Each
 * thread reuses one send buffer and one receive buffer from call to call. The board operations
 * hold a library lock around the device work; the message functions take none here, so their
 * callers must keep exchanges with one adapter from interleaving.
 */
#include "usb_driver.h"

#include <usb.h>

#include <algorithm>
#include <cstring>

#include "kx_bootloader.h"
#include "libusb_driver.h"
#include "lock.h"

// Becomes 1 after the first bus scan; opening or checking a board while it is still 0 triggers
// that scan.
std::atomic<int> usb_init_flag{0};

namespace {
// Tags only, never defined: each gives thread_buffer its own instance, so reading a reply cannot
// overwrite a request payload being built in the send buffer.
struct SendFrame;
struct RecvFrame;

// Reply headers are 7 bytes whatever the identifier: 00 00 0B 07 2D 02 00 decodes to message
// 0x0B07, status 45, size 512.
void decode_header(const uint8_t* frame, S_MSG* msg) {
    msg->message = static_cast<int32_t>(get_be32(frame));
    msg->status = static_cast<MSG_STATE>(frame[4]);
    msg->size = get_be16(frame + 5);
}

int32_t clamp_capacity(int32_t capacity) { return capacity > 0 ? capacity : 0; }

void set_stored(int32_t* stored, int32_t n) {
    if (stored != nullptr) *stored = n;
}

// Marks the record as holding no reply. Status and size are left as they were, so callers must go
// by the return value or by message.
uint8_t read_failed(S_MSG* msg, int32_t* stored) {
    msg->message = MSG_KX_EMPTY;
    set_stored(stored, 0);
    return 1;
}

// Reads a reply frame of exactly `want` bytes and copies its payload: no more
// than the announced size, the bytes that arrived, 505, or `capacity`.
uint8_t get_fixed_reply(int32_t dev, S_MSG* msg, int32_t want, int32_t timeout, int32_t capacity, int32_t* stored) {
    uint8_t* buf = thread_buffer<RecvFrame, MSG_FRAME_BUFFER_SIZE>();
    if (buf == nullptr) return read_failed(msg, stored);
    std::memset(buf, 0, MSG_PADDED_REPLY_SIZE);
    int32_t n = LibUSBReadData(static_cast<uint32_t>(dev), EP_BULK_IN, reinterpret_cast<char*>(buf), want, timeout);
    if (n != want) return read_failed(msg, stored);
    decode_header(buf, msg);
    // With a 512-byte reply announcing 600 bytes and a capacity of 100, 100 bytes are copied while
    // msg->size still says 600.
    const int32_t copy = std::min({msg->size, want - MSG_HEADER_SIZE, MSG_PADDED_PAYLOAD_MAX, clamp_capacity(capacity)});
    if (copy > 0 && msg->lParam != nullptr) std::memcpy(msg->lParam, buf + MSG_HEADER_SIZE, copy);
    set_stored(stored, msg->lParam != nullptr && copy > 0 ? copy : 0);
    return 0;
}

// A failed or timed-out read gives MSG_NO_STATE, which a caller cannot tell from an adapter
// sending that status. The uint8_t cast keeps statuses above 127 positive where char is signed.
MSG_STATE status_from(int32_t n, const char* byte) {
    return n == 1 ? static_cast<MSG_STATE>(static_cast<uint8_t>(byte[0])) : MSG_NO_STATE;
}
}  // namespace

// A nonzero needInit forces libusb to look at the buses again; with 0 that happens only the first
// time, but scan_dev runs on every call and supplies the returned count.
int32_t KX_EnumBoard(int32_t needInit) {
    lock(0);
    if (needInit != 0 || usb_init_flag.load() == 0) {
        usb_init();
        usb_find_busses();
        usb_find_devices();
        usb_init_flag.store(1);
    }
    int32_t count = scan_dev();
    unlock(0);
    return count;
}

int32_t KX_OpenBoard(int32_t nBoardID) {
    // KX_EnumBoard takes and releases lock 0 itself, so it is called before this board's lock is
    // taken.
    if (usb_init_flag.load() == 0) KX_EnumBoard(1);
    lock(nBoardID);
    bool ok = open_dev(nBoardID);
    unlock(nBoardID);
    return ok ? ERR_SUCCESS : ERR_OPEN_DEVICE;
}

int32_t KX_CloseBoard(int32_t nBoardID) {
    lock(nBoardID);
    bool ok = close_dev(nBoardID);
    unlock(nBoardID);
    return ok ? ERR_SUCCESS : ERR_CLOSE_DEVICE;
}

bool DeviceIsConnected(int devNum) {
    if (usb_init_flag.load() == 0) KX_EnumBoard(1);
    lock(devNum);
    bool ok = check_dev(devNum);
    unlock(devNum);
    return ok;
}

// The 0x7FFF test must match the one in USB_SendMsg: only then does the returned pointer equal
// frame + header there, which is what lets the copy be skipped.
uint8_t* USB_FramePayload(int32_t message) {
    uint8_t* frame = thread_buffer<SendFrame, MSG_FRAME_BUFFER_SIZE>();
    if (frame == nullptr) return nullptr;
    return frame + (message > 0x7FFF ? MSG_LONG_HEADER_SIZE : MSG_HEADER_SIZE);
}

uint8_t USB_SendMsg(int32_t dev, S_MSG* msg) {
    if (msg == nullptr) return 1;
    // Identifiers above 0x7FFF are sent with a 4-byte size field instead of 2 bytes, hence the
    // 9-byte header.
    const int32_t header = msg->message > 0x7FFF ? MSG_LONG_HEADER_SIZE : MSG_HEADER_SIZE;
    // A payload that does not fit the frame buffer, or a missing payload, is
    // refused rather than read past its end.
    if (msg->size < 0 || msg->size > MSG_FRAME_BUFFER_SIZE - header) return 1;
    if (msg->size > 0 && msg->lParam == nullptr) return 1;
    uint8_t* frame = thread_buffer<SendFrame, MSG_FRAME_BUFFER_SIZE>();
    if (frame == nullptr) return 1;
    put_be32(frame, static_cast<uint32_t>(msg->message));
    frame[4] = msg->PackNum;
    if (header == MSG_LONG_HEADER_SIZE)
        put_be32(frame + 5, static_cast<uint32_t>(msg->size));
    else
        put_be16(frame + 5, static_cast<uint32_t>(msg->size));
    // A payload built in place (USB_FramePayload) is already where it goes.
    const auto* payload = static_cast<const uint8_t*>(msg->lParam);
    const bool in_frame = payload >= frame && payload < frame + MSG_FRAME_BUFFER_SIZE;
    if (msg->size > 0 && payload != frame + header) {
        // memcpy does not allow overlapping ranges, so a source inside the frame goes through
        // memmove.
        if (in_frame)
            std::memmove(frame + header, payload, msg->size);
        else
            std::memcpy(frame + header, payload, msg->size);
    }
    const int32_t len = header + msg->size;
    int32_t n =
        LibUSBWriteData(static_cast<uint32_t>(dev), EP_BULK_OUT, reinterpret_cast<char*>(frame), len, TIMEOUT_SEND_MSG);
    if (n != len) return 1;
    // A bulk transfer ends at a short packet, so a frame that fills its last 64-byte packet needs
    // an empty one to mark the end. A 57-byte payload with the 7-byte header makes 64 and gets it;
    // 56 bytes make 63 and do not.
    if (len % 64 == 0)
        LibUSBWriteData(static_cast<uint32_t>(dev), EP_BULK_OUT, reinterpret_cast<char*>(frame), 0, TIMEOUT_SEND_ZLP);
    return 0;
}

uint8_t USB_GetMsg(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored) {
    if (msg == nullptr) return 1;
    return get_fixed_reply(dev, msg, MSG_PADDED_REPLY_SIZE, TIMEOUT_GET_MSG, capacity, stored);
}

uint8_t USB_GetMsg(int32_t dev, S_MSG* msg) { return USB_GetMsg(dev, msg, MSG_PADDED_PAYLOAD_MAX); }

// msg->size is both input and output: it goes in as the expected payload size and comes back as
// the announced one, so set it again before reusing the record.
uint8_t USB_GetMsgWithSize(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored) {
    if (msg == nullptr) return 1;
    // The reply must fit the 512-byte reply buffer.
    if (msg->size < 0 || msg->size > MSG_PADDED_PAYLOAD_MAX) return read_failed(msg, stored);
    return get_fixed_reply(dev, msg, msg->size + MSG_HEADER_SIZE, TIMEOUT_GET_MSG_SIZED, capacity, stored);
}

uint8_t USB_GetMsgWithSize(int32_t dev, S_MSG* msg) {
    if (msg == nullptr) return 1;
    return USB_GetMsgWithSize(dev, msg, msg->size);
}

uint8_t USB_GetMsgEx(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored) {
    if (msg == nullptr) return 1;
    // The payload is read over the header in the same buffer, which is fine once the header is
    // decoded; the largest announced size, 65535, fits the 102800 bytes.
    uint8_t* buf = thread_buffer<RecvFrame, MSG_FRAME_BUFFER_SIZE>();
    if (buf == nullptr) return read_failed(msg, stored);
    int32_t n = LibUSBReadData(static_cast<uint32_t>(dev), EP_BULK_IN, reinterpret_cast<char*>(buf), MSG_HEADER_SIZE,
                               TIMEOUT_GET_MSG_SIZED);
    if (n != MSG_HEADER_SIZE) return read_failed(msg, stored);
    decode_header(buf, msg);
    set_stored(stored, 0);
    if (msg->size == 0) return 0;
    // The whole payload is read (the adapter sends it as one transfer), then
    // cut to the destination.
    n = LibUSBReadData(static_cast<uint32_t>(dev), EP_BULK_IN, reinterpret_cast<char*>(buf), msg->size,
                       TIMEOUT_GET_MSG_SIZED);
    // On this failure the record keeps the status and size from the header although no payload was
    // delivered.
    if (n != msg->size) return read_failed(msg, stored);
    const int32_t copy = std::min(msg->size, clamp_capacity(capacity));
    if (copy > 0 && msg->lParam != nullptr) {
        std::memcpy(msg->lParam, buf, copy);
        set_stored(stored, copy);
    }
    return 0;
}

uint8_t USB_GetMsgEx(int32_t dev, S_MSG* msg) { return USB_GetMsgEx(dev, msg, MSG_SPLIT_PAYLOAD_MAX); }

MSG_STATE USB_GetStatus(int32_t dev) {
    char byte[1] = {0};
    int32_t n = LibUSBReadData(static_cast<uint32_t>(dev), EP_BULK_IN, byte, 1, TIMEOUT_GET_STATUS);
    return status_from(n, byte);
}

MSG_STATE USB_GetStatusWithTimeOut(int32_t dev, int TimeOut) {
    // The transfer layer bounds the wait: a caller's 0 or negative time-out
    // must not let a silent adapter hold the call forever.
    char byte[1] = {0};
    int32_t n = LibUSBReadDataFast(static_cast<uint32_t>(dev), EP_BULK_IN, byte, 1, TimeOut);
    return status_from(n, byte);
}

int32_t USB_SendStatus(int32_t dev, S_MSG msg) {
    if (msg.message == 0 || (msg.lParam == nullptr && msg.size > 0)) return ERR_DATA_FORMAT;
    // The short frame buffer holds 512 bytes.
    if (msg.size < 0 || msg.size > MSG_PADDED_PAYLOAD_MAX) return ERR_DATA_FORMAT;
    // Using the stack rather than the thread's send buffer leaves a payload under construction
    // there untouched. The largest payload, 505 bytes, fills this frame exactly.
    uint8_t frame[MSG_PADDED_REPLY_SIZE] = {};
    put_be32(frame, static_cast<uint32_t>(msg.message));
    frame[4] = msg.PackNum;
    put_be16(frame + 5, static_cast<uint32_t>(msg.size));
    if (msg.size > 0) std::memcpy(frame + MSG_HEADER_SIZE, msg.lParam, msg.size);
    const int32_t len = MSG_HEADER_SIZE + msg.size;
    int32_t n = LibUSBWriteData(static_cast<uint32_t>(dev), EP_BULK_OUT, reinterpret_cast<char*>(frame), len,
                                TIMEOUT_SEND_STATUS);
    return n == len ? 0 : n;
}

// Sends command and parameter as two big-endian words, then tries up to KX_COMMAND_READS times for
// an 8-byte answer on the interrupt endpoint. cmdResult, when given, must have room for 8 bytes.
int32_t KX_ExecuteCommand(KX_CMD_ENUM kx_cmd, int32_t Parameter, int32_t dev, uint8_t* cmdResult) {
    uint8_t block[8];
    put_be32(block, static_cast<uint32_t>(kx_cmd));
    put_be32(block + 4, static_cast<uint32_t>(Parameter));
    if (LibUSBWriteData(static_cast<uint32_t>(dev), 1, reinterpret_cast<char*>(block), 8, TIMEOUT_COMMAND) != 8)
        return 2;
    // The answer is read into a local block so a short or failed read never
    // writes a partial answer, and a null result buffer is never written.
    uint8_t answer[8] = {};
    int32_t n = 0;
    for (int i = 0; i < KX_COMMAND_READS; ++i) {
        n = LibUSBReadData(static_cast<uint32_t>(dev), EP_INT_IN, reinterpret_cast<char*>(answer), 8, TIMEOUT_COMMAND);
        if (n == 8) {
            if (cmdResult != nullptr) std::memcpy(cmdResult, answer, 8);
            return 0;
        }
    }
    return n;
}
