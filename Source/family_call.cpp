/*
 * Turns a family call into one USB exchange and maps the outcome to the library's error codes.
 * Requests are wrapped in an S_MSG and sent; the answer then comes back as a status byte, a framed
 * reply or bare data, and a failed send returns before anything is read. The composite calls are
 * built from the smaller ones, so send_expect_fetch is send_expect followed by send_fetch. The
 * exchange functions create no LibraryLock themselves: a caller that needs send and read kept
 * together holds one around both, as board_read_info does.
 */
#include "family_call.h"

#include <algorithm>
#include <cstring>

#include "libusb_driver.h"
#include "usb_driver.h"

namespace family {
namespace {
constexpr int32_t TIMEOUT_SHORT_REPLY = 100;
// Tag types, used only as template arguments: each gives thread_buffer a separate instantiation.
// read_frame_data can therefore copy out of its own buffer into receive_buffer() without source
// and destination overlapping.
struct FrameReadBuffer;
struct ReceiveBuffer;

// The cast is needed because lParam serves both directions: here it points at the payload to send,
// in read_reply at the destination to fill.
S_MSG request(int32_t message, const void* payload, int32_t size) {
    S_MSG msg = {};
    msg.message = message;
    msg.size = size;
    msg.PackNum = 0;
    msg.lParam = const_cast<void*>(payload);
    return msg;
}

int32_t read_bulk(int32_t dev, void* dest, int32_t len, int32_t timeout_ms, Attempts attempts) {
    char* p = static_cast<char*>(dest);
    const auto board = static_cast<uint32_t>(dev);
    return attempts == Attempts::Once ? LibUSBReadDataFast(board, EP_BULK_IN, p, len, timeout_ms)
                                      : LibUSBReadData(board, EP_BULK_IN, p, len, timeout_ms);
}
}  // namespace

// The first failing check decides the code: a null pointer passed for a board that is not
// connected gives -13, not -1.
int32_t check_call(bool type_ok, int32_t DevIndex, bool pointers_ok, bool ranges_ok) {
    if (!type_ok) return ERR_DEVICE_NOT_AVAILABLE;
    if (!DeviceIsConnected(DevIndex)) return ERR_NOT_OPEN;
    if (!pointers_ok) return ERR_PARAMETER_NULL;
    if (!ranges_ok) return ERR_DATA_FORMAT;
    return ERR_SUCCESS;
}

int32_t board_scan(uint8_t NeedInit) { return KX_EnumBoard(NeedInit); }

int32_t board_open(bool type_ok, int32_t DevIndex, bool init_lock) {
    if (!type_ok) return ERR_DEVICE_NOT_AVAILABLE;
    // Reached only for an accepted type, so a refused one leaves both lock and board untouched.
    if (init_lock) lock_init(DevIndex);
    return KX_OpenBoard(DevIndex);
}

int32_t board_close(bool type_ok, int32_t DevIndex) {
    if (!type_ok) return ERR_DEVICE_NOT_AVAILABLE;
    return KX_CloseBoard(DevIndex);
}

// Opens the board itself, so the caller need not have done so. A null pInfo is noticed only after
// the open and leaves the board open.
int32_t board_read_info(int32_t DevIndex, uint8_t* pInfo, bool with_lock) {
    int32_t rc = KX_OpenBoard(DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    if (!DeviceIsConnected(DevIndex)) return ERR_NOT_OPEN;
    if (pInfo == nullptr) return ERR_PARAMETER_NULL;
    // Bytes the adapter did not send read as 0.
    uint8_t reply[MSG_PADDED_PAYLOAD_MAX] = {};
    Reply r;
    {
        // Taken only now because the connection check above takes the same lock itself; the inner
        // scope releases it before the reply is rearranged.
        LibraryLock guard(DevIndex, with_lock);
        rc = send_query(DevIndex, MSG_KX_REQUEST_PRODUCT_INFO, nullptr, 0, ReplyKind::Padded, reply, sizeof reply, &r);
    }
    if (rc != ERR_SUCCESS) return rc;
    // Payload order is firmware, hardware, serial, name; the record's is
    // name, firmware, hardware, serial.
    std::memcpy(pInfo, reply + 20, 32);
    std::memcpy(pInfo + 32, reply, 4);
    std::memcpy(pInfo + 36, reply + 4, 4);
    std::memcpy(pInfo + 40, reply + 8, 12);
    return ERR_SUCCESS;
}

uint8_t* receive_buffer() { return thread_buffer<ReceiveBuffer, MSG_FRAME_BUFFER_SIZE>(); }

uint8_t* payload_buffer(int32_t message) { return USB_FramePayload(message); }

int32_t send_request(int32_t dev, int32_t message, const void* payload, int32_t size) {
    S_MSG msg = request(message, payload, size);
    return USB_SendMsg(dev, &msg) == 0 ? ERR_SUCCESS : ERR_USB_WRITE;
}

int32_t send_expect(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok) {
    const int32_t rc = send_request(dev, message, payload, size);
    if (rc != ERR_SUCCESS) return rc;
    // A missing status reads as MSG_NO_STATE and so gives -10 like any other mismatch, not -6.
    return USB_GetStatus(dev) == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

int32_t send_expect_within(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok,
                           int timeout_ms) {
    const int32_t rc = send_request(dev, message, payload, size);
    if (rc != ERR_SUCCESS) return rc;
    return USB_GetStatusWithTimeOut(dev, timeout_ms) == ok ? ERR_SUCCESS : ERR_EXECUTE_CMD;
}

int32_t send_expect_fetch(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok,
                          int32_t fetch_message, bool fetch_checked) {
    const int32_t rc = send_expect(dev, message, payload, size, ok);
    if (rc != ERR_SUCCESS) return rc;
    // The fetch goes out only once the request was accepted.
    if (send_fetch(dev, fetch_message) != 0 && fetch_checked) return ERR_USB_WRITE;
    return ERR_SUCCESS;
}

// The size field works both ways: it carries the expected size in and the announced size out. On
// failure the caller's Reply is left unchanged.
int32_t read_reply(int32_t dev, ReplyKind kind, void* dest, int32_t capacity, Reply* reply, int32_t expected) {
    S_MSG msg = {};
    msg.lParam = dest;
    msg.size = expected;
    int32_t stored = 0;
    // Starts as failed, so a kind matching no case ends in -6.
    uint8_t failed = 1;
    switch (kind) {
        case ReplyKind::Padded: failed = USB_GetMsg(dev, &msg, capacity, &stored); break;
        case ReplyKind::Sized: failed = USB_GetMsgWithSize(dev, &msg, capacity, &stored); break;
        case ReplyKind::Split: failed = USB_GetMsgEx(dev, &msg, capacity, &stored); break;
    }
    if (failed != 0) return ERR_USB_READ;
    if (reply != nullptr) {
        reply->message = msg.message;
        reply->status = msg.status;
        reply->size = msg.size;
        reply->stored = stored;
    }
    return ERR_SUCCESS;
}

int32_t send_query(int32_t dev, int32_t message, const void* payload, int32_t size, ReplyKind kind, void* dest,
                   int32_t capacity, Reply* reply, int32_t expected) {
    const int32_t rc = send_request(dev, message, payload, size);
    if (rc != ERR_SUCCESS) return rc;
    return read_reply(dev, kind, dest, capacity, reply, expected);
}

int32_t read_short_reply(int32_t dev, void* dest, int32_t capacity, Reply* reply) {
    uint8_t buf[MSG_PADDED_REPLY_SIZE];
    const int32_t n = read_bulk(dev, buf, sizeof buf, TIMEOUT_SHORT_REPLY, Attempts::Retried);
    // Also catches the negative codes of a failed read. From here on, all seven header bytes are
    // present.
    if (n < MSG_HEADER_SIZE) return ERR_USB_READ;
    Reply r;
    r.message = static_cast<int32_t>(get_be32(buf));
    r.status = static_cast<MSG_STATE>(buf[4]);
    r.size = static_cast<int32_t>(get_be16(buf + 5));
    // The smallest limit wins: 20 bytes announced, 17 received and room for 64 store 10. A
    // negative capacity counts as 0, which keeps the copy length from going negative.
    r.stored = std::min({r.size, n - MSG_HEADER_SIZE, std::max(capacity, 0)});
    // Without a destination the header is still reported.
    if (dest == nullptr) r.stored = 0;
    if (r.stored > 0) std::memcpy(dest, buf + MSG_HEADER_SIZE, static_cast<size_t>(r.stored));
    if (reply != nullptr) *reply = r;
    return ERR_SUCCESS;
}

int32_t send_short_query(int32_t dev, int32_t message, const void* payload, int32_t size, void* dest,
                         int32_t capacity, Reply* reply) {
    const int32_t rc = send_request(dev, message, payload, size);
    if (rc != ERR_SUCCESS) return rc;
    return read_short_reply(dev, dest, capacity, reply);
}

MSG_STATE read_status(int32_t dev) { return USB_GetStatus(dev); }

int32_t send_short(int32_t dev, int32_t message, const void* payload, int32_t size) {
    return USB_SendStatus(dev, request(message, payload, size));
}

int32_t send_fetch(int32_t dev, int32_t fetch_message) { return send_short(dev, fetch_message, nullptr, 0); }

int32_t read_frame_data(int32_t dev, void* dest, int32_t len, int32_t timeout_ms, Attempts attempts) {
    // Header and data must fit the thread's buffer together, and a negative len must not reach the
    // transfer.
    if (len < 0 || len > MSG_FRAME_BUFFER_SIZE - MSG_HEADER_SIZE) return ERR_USB_READ;
    uint8_t* buf = thread_buffer<FrameReadBuffer, MSG_FRAME_BUFFER_SIZE>();
    if (buf == nullptr) return ERR_USB_READ;
    const int32_t n = read_bulk(dev, buf, MSG_HEADER_SIZE + len, timeout_ms, attempts);
    if (n < MSG_HEADER_SIZE) return ERR_USB_READ;
    // With len 100, a transfer of 39 bytes yields 32 data bytes; judge_data is what turns such a
    // short count into an error.
    const int32_t data = std::min(n - MSG_HEADER_SIZE, len);
    if (data > 0) std::memcpy(dest, buf + MSG_HEADER_SIZE, data);
    return data;
}

int32_t read_raw(int32_t dev, void* dest, int32_t len, int32_t timeout_ms, Attempts attempts) {
    return read_bulk(dev, dest, len, timeout_ms, attempts);
}

// Zero is tested before the comparison, so got 0 gives -7 even when wanted is 0. For wanted 64,
// got 32 gives -6 and got 64 gives 0.
int32_t judge_data(int32_t got, int32_t wanted) {
    if (got < 0) return ERR_USB_READ;
    if (got == 0) return ERR_NO_DATA;
    return got < wanted ? ERR_USB_READ : ERR_SUCCESS;
}

}  // namespace family
