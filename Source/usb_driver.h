// Board operations (enumerate, open, close, connection check) and the message
// senders and readers of the adapter protocol.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "kx_msg.h"

// Request frames are built in buffers of this size.
constexpr int32_t MSG_FRAME_BUFFER_SIZE = 102800;
constexpr int32_t MSG_HEADER_SIZE = 7;
constexpr int32_t MSG_LONG_HEADER_SIZE = 9;
constexpr int32_t MSG_PADDED_REPLY_SIZE = 512;
constexpr int32_t MSG_PADDED_PAYLOAD_MAX = MSG_PADDED_REPLY_SIZE - MSG_HEADER_SIZE;

constexpr int32_t TIMEOUT_SEND_MSG = 5000;
constexpr int32_t TIMEOUT_SEND_ZLP = 500;
constexpr int32_t TIMEOUT_GET_MSG = 5000;
constexpr int32_t TIMEOUT_GET_MSG_SIZED = 1000;
constexpr int32_t TIMEOUT_GET_STATUS = 3000;
constexpr int32_t TIMEOUT_SEND_STATUS = 500;
constexpr int32_t TIMEOUT_COMMAND = 500;
constexpr int KX_COMMAND_READS = 10;

extern std::atomic<int> usb_init_flag;

int32_t KX_EnumBoard(int32_t needInit);
int32_t KX_OpenBoard(int32_t nBoardID);
int32_t KX_CloseBoard(int32_t nBoardID);
bool DeviceIsConnected(int devNum);

uint8_t USB_SendMsg(int32_t dev, S_MSG* msg);
uint8_t USB_GetMsg(int32_t dev, S_MSG* msg);
uint8_t USB_GetMsgWithSize(int32_t dev, S_MSG* msg);
uint8_t USB_GetMsgEx(int32_t dev, S_MSG* msg);
MSG_STATE USB_GetStatus(int32_t dev);
MSG_STATE USB_GetStatusWithTimeOut(int32_t dev, int TimeOut);
int32_t USB_SendStatus(int32_t dev, S_MSG msg);
int32_t KX_ExecuteCommand(KX_CMD_ENUM kx_cmd, int32_t Parameter, int32_t dev, uint8_t* cmdResult);

// Big-endian field helpers for payload builders and decoders.
inline void put_be16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t get_be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Large frame buffers live on the heap, one per thread and purpose, so that
// callers on small stacks are safe (thread-local arrays of this size would
// be carved out of every thread's stack). Null when memory runs out.
template <class Tag, std::size_t N>
uint8_t* thread_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[N]);
    return buffer.get();
}

// Family board calls share these. A board information record is 52 bytes:
// product name (32), firmware (4), hardware (4) and serial number (12).
constexpr int32_t BOARD_INFO_SIZE = 52;
int32_t board_open(bool type_ok, int32_t DevIndex, bool init_lock);
int32_t board_close(bool type_ok, int32_t DevIndex);
// with_lock holds the library lock from the send to the end of the reply read.
int32_t board_read_info(int32_t DevIndex, uint8_t* pInfo, bool with_lock);
