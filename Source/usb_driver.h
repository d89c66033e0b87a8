// Board operations (enumerate, open, close, connection check) and the message
// senders and readers of the adapter protocol.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "byte_order.h"
#include "kx_msg.h"

// Request frames are built in buffers of this size.
constexpr int32_t MSG_FRAME_BUFFER_SIZE = 102800;
constexpr int32_t MSG_HEADER_SIZE = 7;
constexpr int32_t MSG_LONG_HEADER_SIZE = 9;
constexpr int32_t MSG_PADDED_REPLY_SIZE = 512;
constexpr int32_t MSG_PADDED_PAYLOAD_MAX = MSG_PADDED_REPLY_SIZE - MSG_HEADER_SIZE;
// Largest payload a 2-byte size field announces.
constexpr int32_t MSG_SPLIT_PAYLOAD_MAX = 65535;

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
// Where the payload of a request with identifier `message` goes in this
// thread's frame buffer (102800 bytes less the 7- or 9-byte header). A
// payload built there is sent by USB_SendMsg without being copied again.
// Null when memory runs out.
uint8_t* USB_FramePayload(int32_t message);
// The readers store a reply's payload in msg->lParam. These forms assume the
// largest payload each can deliver: 505 bytes for USB_GetMsg, the expected
// size for USB_GetMsgWithSize, 65535 for USB_GetMsgEx.
uint8_t USB_GetMsg(int32_t dev, S_MSG* msg);
uint8_t USB_GetMsgWithSize(int32_t dev, S_MSG* msg);
uint8_t USB_GetMsgEx(int32_t dev, S_MSG* msg);
// The same readers for a destination of `capacity` bytes: whatever size the
// adapter announces, at most capacity bytes reach lParam (the rest is cut,
// msg->size keeps the announced size). `stored`, when given, receives the
// number of payload bytes written.
uint8_t USB_GetMsg(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored = nullptr);
uint8_t USB_GetMsgWithSize(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored = nullptr);
uint8_t USB_GetMsgEx(int32_t dev, S_MSG* msg, int32_t capacity, int32_t* stored = nullptr);
MSG_STATE USB_GetStatus(int32_t dev);
MSG_STATE USB_GetStatusWithTimeOut(int32_t dev, int TimeOut);
int32_t USB_SendStatus(int32_t dev, S_MSG msg);
int32_t KX_ExecuteCommand(KX_CMD_ENUM kx_cmd, int32_t Parameter, int32_t dev, uint8_t* cmdResult);

// Large frame buffers live on the heap, one per thread and purpose, so that
// callers on small stacks are safe (thread-local arrays of this size would
// be carved out of every thread's stack). Null when memory runs out.
template <class Tag, std::size_t N>
uint8_t* thread_buffer() {
    thread_local std::unique_ptr<uint8_t[]> buffer;
    if (!buffer) buffer.reset(new (std::nothrow) uint8_t[N]);
    return buffer.get();
}
