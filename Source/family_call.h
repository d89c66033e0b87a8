// The layer every family builds its calls on: the common checks at the start
// of a call, a guard for the library lock, the board calls shared by all
// families, and the exchange patterns with the adapter. Families build
// payloads and judge answers; they never touch the transfer layer directly.
//
// Codes: a failed send is -5, a failed or short reply read -6, a reply with
// a header and no data -7, an unexpected status -10.
#pragma once

#include <cstdint>

#include "byte_order.h"
#include "kx_bootloader.h"
#include "kx_msg.h"
#include "lock.h"

namespace family {

// Holds the library lock for its scope. `take` false makes it a no-op, for
// calls whose families lock only on some paths.
class LibraryLock {
public:
    explicit LibraryLock(int32_t DevIndex, bool take = true) : dev_(DevIndex), held_(take) {
        if (held_) lock(dev_);
    }
    ~LibraryLock() { release(); }
    // Lets the lock go before the end of the scope (before a callback, say).
    void release() {
        if (held_) unlock(dev_);
        held_ = false;
    }
    LibraryLock(const LibraryLock&) = delete;
    LibraryLock& operator=(const LibraryLock&) = delete;

private:
    int32_t dev_;
    bool held_;
};

// The common start of a family call, in its fixed order: device type (-15),
// connection check (-13), pointers (-1), argument ranges (-4). The connection
// check takes the library lock itself, so no caller may hold it here.
int32_t check_call(bool type_ok, int32_t DevIndex, bool pointers_ok = true, bool ranges_ok = true);

// As check_call, for ranges that can only be read once the pointers are known
// to be set: `ranges_ok` is called after the pointer check.
template <class Ranges>
int32_t check_call_then(bool type_ok, int32_t DevIndex, bool pointers_ok, Ranges ranges_ok) {
    const int32_t rc = check_call(type_ok, DevIndex, pointers_ok);
    if (rc != ERR_SUCCESS) return rc;
    return ranges_ok() ? ERR_SUCCESS : ERR_DATA_FORMAT;
}

// ---- board calls ------------------------------------------------------------

// Family scan: the number of adapters found (KX_EnumBoard).
int32_t board_scan(uint8_t NeedInit);

// Family open: -15 for a type the family does not accept, else KX_OpenBoard.
int32_t board_open(bool type_ok, int32_t DevIndex, bool init_lock);
// Family close: -15, else KX_CloseBoard.
int32_t board_close(bool type_ok, int32_t DevIndex);
// Board information (52 bytes: product name 32, firmware 4, hardware 4,
// serial number 12). with_lock holds the library lock from the send to the
// end of the reply read.
constexpr int32_t BOARD_INFO_SIZE = 52;
int32_t board_read_info(int32_t DevIndex, uint8_t* pInfo, bool with_lock);

// ---- exchanges ----------------------------------------------------------------

// Where to build the payload of a request with identifier `message`: this
// thread's frame buffer behind the header, so the send does not copy it
// again. It holds 102800 bytes less the header (7 bytes, 9 above 0x7FFF);
// null when memory runs out. Valid until the next request of the thread.
uint8_t* payload_buffer(int32_t message);

// A per-thread buffer of RECEIVE_BUFFER_SIZE bytes for data read back from
// the adapter before they are converted; null when memory runs out.
constexpr int32_t RECEIVE_BUFFER_SIZE = 102800;
uint8_t* receive_buffer();

// Command without answer: the request frame (packet number 0). 0 or -5.
int32_t send_request(int32_t dev, int32_t message, const void* payload, int32_t size);

// Read with fetch: the request, its status (`ok`, else -10), then the fetch
// step. A failed fetch send gives -5 when `fetch_checked`; otherwise the
// data read that follows shows it. 0, -5 or -10.
int32_t send_expect_fetch(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok,
                          int32_t fetch_message, bool fetch_checked);

// Command with status: the request, then the status byte (3000 ms, retried).
// 0 when it is `ok`, -5 or -10.
int32_t send_expect(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok);
// The same, with the status read once within the caller's time-out.
int32_t send_expect_within(int32_t dev, int32_t message, const void* payload, int32_t size, MSG_STATE ok,
                           int timeout_ms);

// Reply readers of a query: padded (512 bytes, USB_GetMsg), sized (7 +
// expected bytes, USB_GetMsgWithSize) or split (header, then payload,
// USB_GetMsgEx).
enum class ReplyKind { Padded, Sized, Split };

// What a reply said: its header and how many payload bytes reached the
// destination.
struct Reply {
    int32_t message = 0;
    MSG_STATE status = MSG_NO_STATE;
    int32_t size = 0;    // payload size the adapter announced
    int32_t stored = 0;  // payload bytes written to the destination
};

// Reads a reply into dest (capacity bytes; `expected` is the payload size a
// sized reply must have). 0 or -6.
int32_t read_reply(int32_t dev, ReplyKind kind, void* dest, int32_t capacity, Reply* reply, int32_t expected = 0);
// Query with reply: send_request, then read_reply. 0, -5 or -6.
int32_t send_query(int32_t dev, int32_t message, const void* payload, int32_t size, ReplyKind kind, void* dest,
                   int32_t capacity, Reply* reply, int32_t expected = 0);

// The status byte of the last request (3000 ms, retried); MSG_NO_STATE
// when none came. For families that lock the send and the status read
// separately.
MSG_STATE read_status(int32_t dev);

// A short request frame (at most 505 payload bytes, 500 ms) for
// requests the adapter answers with bare data. Returns what USB_SendStatus
// returned (0 sent).
int32_t send_short(int32_t dev, int32_t message, const void* payload, int32_t size);

// A reply frame taken in one read of up to 512 bytes within 100 ms: its
// header into reply, and at most `capacity` payload bytes, never more than
// the announced size or than arrived, into dest. 0, or -6 when 6 bytes or
// fewer came.
int32_t read_short_reply(int32_t dev, void* dest, int32_t capacity, Reply* reply);
// The request, then read_short_reply. 0, -5 or -6.
int32_t send_short_query(int32_t dev, int32_t message, const void* payload, int32_t size, void* dest,
                         int32_t capacity, Reply* reply);

// Fetch step: the bare 7-byte header that releases the data of an accepted
// read request. Returns what USB_SendStatus returned (0 sent).
int32_t send_fetch(int32_t dev, int32_t fetch_message);

enum class Attempts { Retried, Once };

// Reads a reply frame of 7 + len bytes and copies its data bytes (at most
// len) to dest. Returns the number of data bytes stored (0 when the frame
// was the header alone), or -6 when fewer than 7 bytes came or the read
// failed.
int32_t read_frame_data(int32_t dev, void* dest, int32_t len, int32_t timeout_ms, Attempts attempts = Attempts::Retried);

// Reads bare data bytes (no header) into dest. Returns the transfer's result:
// the count read, or a negative libusb code.
int32_t read_raw(int32_t dev, void* dest, int32_t len, int32_t timeout_ms, Attempts attempts = Attempts::Retried);

// Judges a data read of `wanted` bytes that stored `got` (a count, or -6):
// everything arrived 0; header only -7; fewer bytes than asked, or the read
// failed, -6.
int32_t judge_data(int32_t got, int32_t wanted);

}  // namespace family
