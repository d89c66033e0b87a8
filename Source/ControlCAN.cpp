// CAN adapter calls (VCI) and their reader threads.
//
// Configuration and transmission use the driver requests of can_driver on
// the shared record CAN_Data under the library lock. Reception: one reader
// thread per started channel polls the adapter every 10 ms:
//   0x0B08 [wire channel], sent as a bare header with one byte -> a status
//          byte, 0 when nothing waits;
//   0x0B06 [wire channel] -> one reply of up to 10240 bytes: the 7-byte
//          header (status 45 when frames follow, usually 46 when not) and
//          packed records: byte 0 = DLC << 4 | extended << 3 | remote << 2 |
//          channel, the identifier little-endian (2 or 4 bytes), a 4-byte
//          little-endian time stamp, then the data bytes of a data frame.
// The thread decodes the records into the channel's receive queue under the
// lock and calls the adapter's receive callback after letting it go.
// Lock order: the library lock, then the registry's own mutex (taken inside
// the transfer layer, never across a libusb call).
#include "ControlCAN.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <new>

#include "can_buffer.h"
#include "can_driver.h"
#include "family_call.h"
#include "libusb_driver.h"
#include "usb_driver.h"

using namespace family;

// Turns the VCI calls into adapter requests and keeps per-adapter state for them: two receive
// queues, two reader threads, a callback, an error store and the last VCI_InitCAN configuration.
// An adapter is opened first, then a channel is initialised and started; from then on its reader
// fills the queue that VCI_Receive empties. Starting and stopping act on the reader thread alone
// and send the adapter nothing. Failures of many calls leave a code in the error store, which
// VCI_ReadErrInfo hands out and clears. Two locks divide the work: the library lock covers
// requests and queues, threads_mutex the starting and joining of threads.
static_assert(sizeof(VCI_CAN_OBJ) == 24, "frame record: two words, five bytes, data and reserve");
static_assert(sizeof(VCI_BOARD_INFO_EX) == BOARD_INFO_SIZE, "board information record of 52 bytes");
static_assert(sizeof(VCI_ERR_INFO) == 8, "error entry: code and four detail bytes");

// Each row is a rate in thousands of bits per second and the timing pair that selects it.
// GetBaudRate searches by the pair and multiplies the rate by 1000.
const CAN_BaudRate CanBaudRateTable[15] = {
    {5, 0xBF, 0xFF},   {10, 0x31, 0x1C},  {20, 0x18, 0x1C},  {40, 0x87, 0xFF},  {50, 0x09, 0x1C},
    {80, 0x83, 0xFF},  {100, 0x04, 0x1C}, {125, 0x03, 0x1C}, {200, 0x81, 0xFA}, {250, 0x01, 0x1C},
    {400, 0x80, 0xFA}, {500, 0x00, 0x1C}, {666, 0x80, 0xB6}, {800, 0x00, 0x16}, {1000, 0x00, 0x14},
};

// Indexed by the result of CAN_GetBaudRateNum, so the rows must stay in the order of the rates
// list there: 500000 is entry 4 and uses row {0, 2, 1, 12}, and 666000 is the last entry, 23, in
// both.
const tCAN_BaudRate CAN_BaudRateInitTab[24] = {
    {0, 4, 2, 4},   {0, 3, 2, 5},   {0, 4, 2, 5},    {0, 5, 2, 6},    {0, 2, 1, 12},   {0, 4, 2, 10},
    {0, 2, 1, 20},  {0, 2, 1, 24},  {0, 2, 1, 30},   {0, 2, 1, 40},   {0, 2, 1, 48},   {0, 2, 1, 60},
    {0, 3, 2, 50},  {0, 2, 1, 75},  {0, 5, 2, 60},   {0, 2, 1, 120},  {0, 2, 1, 150},  {0, 5, 2, 120},
    {0, 2, 1, 300}, {0, 2, 1, 600}, {1, 5, 3, 600},  {1, 5, 3, 1000}, {1, 9, 5, 1000}, {0, 4, 2, 6},
};

// Filled in two ways: store_error replaces an entry, while VCI_ReadCANStatus adds bits to it.
VCI_ERR_INFO CAN_ErrorInfo[VCI_MAX_DEVICES][VCI_MAX_CHANNELS];
// A handle means something only while thread_live is true for the same adapter and channel.
pthread_t VCI_CAN1_hThread[VCI_MAX_DEVICES];
pthread_t VCI_CAN2_hThread[VCI_MAX_DEVICES];
// Set by WaitForThreadExit to ask a reader to stop, and by the reader itself when it ends. Set
// therefore means stopping or stopped, and thread_live tells whether a join is still due.
volatile bool VCI_CAN1_ThreadExitFlag[VCI_MAX_DEVICES];
volatile bool VCI_CAN2_ThreadExitFlag[VCI_MAX_DEVICES];

namespace {

constexpr uint32_t kBadIndex = 0xFFFFFFFF;
constexpr int32_t kPollReadSize = 10240;
constexpr int32_t kFastReadTimeout = 100;
constexpr int32_t kSlowReadTimeout = 500;
constexpr int32_t kRetryResult = -116;
constexpr unsigned kPollPauseUs = 10000;
constexpr unsigned kSwitchPauseUs = 10000;
constexpr int32_t kWriteSpace = 102793;

VCI_CAN_SqQueue CAN1_DataBufQueue[VCI_MAX_DEVICES];
VCI_CAN_SqQueue CAN2_DataBufQueue[VCI_MAX_DEVICES];
PVCI_RECEIVE_CALLBACK ReceiveCallBack[VCI_MAX_DEVICES];
// One entry per adapter, shared by its channels. Only VCI_InitCAN and reinit write it; a channel
// set up with VCI_InitCANEx leaves it unchanged.
VCI_INIT_CONFIG OldInitConfig[VCI_MAX_DEVICES];
// Static storage, because each reader gets a pointer to its slot and reads it after VCI_StartCAN
// may already have returned.
int64_t DeviceIndex[100];
// Whether a channel has a thread that still has to be joined (pthread_t has
// no value that means "none").
bool thread_live[VCI_MAX_DEVICES][VCI_MAX_CHANNELS];
// Guards the thread bookkeeping between application threads that start and
// stop channels (the calls take no library lock).
std::mutex threads_mutex;
// Frames each queue dropped to make room, since it was last emptied.
uint32_t overwritten[VCI_MAX_DEVICES][VCI_MAX_CHANNELS];

bool type_ok(uint32_t DevType) { return DevType == VCI_USBCAN1 || DevType == VCI_USBCAN2; }
// Unsigned, so a negative index cast by a caller becomes a huge value and fails here too.
bool device_ok(uint32_t DevIndex) { return DevIndex < VCI_MAX_DEVICES; }
// The channel a call addresses: always 0 on a single-channel adapter.
uint32_t channel_of(uint32_t DevType, uint32_t CANIndex) { return DevType == VCI_USBCAN1 ? 0 : CANIndex; }
bool indices_ok(uint32_t DevIndex, uint32_t channel) { return device_ok(DevIndex) && channel < VCI_MAX_CHANNELS; }

// The exit flags are shared with the reader threads without the lock; they
// are read and written atomically.
volatile bool& exit_flag(uint32_t DevIndex, uint32_t channel) {
    return channel == 0 ? VCI_CAN1_ThreadExitFlag[DevIndex] : VCI_CAN2_ThreadExitFlag[DevIndex];
}
bool flag_set(uint32_t DevIndex, uint32_t channel) {
    return __atomic_load_n(&exit_flag(DevIndex, channel), __ATOMIC_SEQ_CST);
}
void set_flag(uint32_t DevIndex, uint32_t channel, bool v) {
    __atomic_store_n(&exit_flag(DevIndex, channel), v, __ATOMIC_SEQ_CST);
}
pthread_t& thread_of(uint32_t DevIndex, uint32_t channel) {
    return channel == 0 ? VCI_CAN1_hThread[DevIndex] : VCI_CAN2_hThread[DevIndex];
}
VCI_CAN_SqQueue& queue_of(uint32_t DevIndex, uint32_t channel) {
    return channel == 0 ? CAN1_DataBufQueue[DevIndex] : CAN2_DataBufQueue[DevIndex];
}

// Error store writes, only for entries the store has.
void store_error(uint32_t DevIndex, uint32_t channel, uint32_t code) {
    // Callers pass channel indices they have not checked; a code for an index without an entry is
    // dropped silently.
    if (!indices_ok(DevIndex, channel)) return;
    VCI_ERR_INFO& e = CAN_ErrorInfo[DevIndex][channel];
    // Clears the detail bytes and any status bits gathered earlier, so the entry describes the
    // latest failure alone.
    e = VCI_ERR_INFO{};
    e.ErrCode = code;
}

// The caller holds the library lock, since the reader changes both the queue and the count. Frames
// taken out by VCI_Receive do not reset the count; only this does.
void clear_queue(uint32_t DevIndex, uint32_t channel) {
    VCI_CAN_InitQueue(&queue_of(DevIndex, channel));
    overwritten[DevIndex][channel] = 0;
}

// Filter words of one frame part (32-bit scale): high and low word.
void filter_words(uint32_t S, uint32_t E, uint32_t I, uint32_t R, uint16_t* high, uint16_t* low) {
    *high = static_cast<uint16_t>((S & 0x7FF) << 5 | (E >> 13));
    *low = static_cast<uint16_t>((E & 0x1FFF) << 3 | (I & 1) << 2 | (R & 1) << 1);
}

// ---- reader thread ---------------------------------------------------------------

// One poll under the lock: asks for frames, queues what arrived. Returns
// false when the thread must end; *queued receives the queue length.
bool poll(uint32_t dev, uint32_t channel, uint8_t* rx, int32_t* queued,
          PVCI_RECEIVE_CALLBACK* callback) {
    *queued = 0;
    // Channels are numbered from 1 on the wire and from 0 in the program.
    const uint8_t c = static_cast<uint8_t>(channel + 1);
    // Held across both requests and the read of the frames, so that no other locked request can
    // slip in between a question and its answer.
    LibraryLock guard(static_cast<int32_t>(dev));
    uint8_t payload[1] = {c};
    for (int attempts = 0;;) {
        S_MSG req = {};
        req.message = MSG_KX_CAN_GET_DATAS_NUM;
        req.size = 1;
        req.lParam = payload;
        if (USB_SendStatus(static_cast<int32_t>(dev), req) != 0) return false;
        // Nothing is waiting. Returning true with *queued still 0 keeps the thread running and the
        // callback silent.
        if (USB_GetStatus(static_cast<int32_t>(dev)) == MSG_NO_STATE) return true;
        req.message = MSG_KX_CAN_READ_DATAS;
        if (USB_SendStatus(static_cast<int32_t>(dev), req) != 0) return false;
        int32_t n = read_raw(static_cast<int32_t>(dev), rx, kPollReadSize, kFastReadTimeout, Attempts::Once);
        // This result starts the exchange again from the first request. Two repeats are allowed;
        // the third such result ends the thread.
        if (n == kRetryResult) {
            if (++attempts > 2) return false;
            continue;
        }
        // An empty or otherwise failed quick read gets a second chance with the longer limit,
        // without asking the adapter again.
        if (n <= 0) n = read_raw(static_cast<int32_t>(dev), rx, kPollReadSize, kSlowReadTimeout);
        // Less than a whole header ends the thread, whereas a complete reply with another status
        // below only means that there is nothing to queue.
        if (n < MSG_HEADER_SIZE) return false;
        if (rx[4] != MSG_CAN_READ_DATA_OK) return true;
        // Never past the bytes received, whatever the size field says.
        int32_t remaining = get_be16(rx + 5);
        // For example, a reply of 57 bytes holds 50 bytes of records even if its size field claims
        // 100.
        if (remaining > n - MSG_HEADER_SIZE) remaining = n - MSG_HEADER_SIZE;
        int32_t offset = MSG_HEADER_SIZE;
        VCI_CAN_SqQueue& q = queue_of(dev, channel);
        while (remaining > 0) {
            const uint8_t flags = rx[offset];
            // Must agree with the length rule in CanDataTran, which does no bounds check of its
            // own. A remote frame carries no data bytes whatever its DLC, and a DLC above 8 counts
            // as 8.
            const int32_t len = (flags & 0x04) != 0 ? 0 : ((flags >> 4) > 8 ? 8 : (flags >> 4));
            // Flag byte, identifier and time stamp take 1 + 4 + 4 = 9 bytes for an extended frame
            // and 1 + 2 + 4 = 7 for a standard one. Flags 0x88, extended with DLC 8, thus need 17
            // bytes.
            const int32_t need = ((flags & 0x08) != 0 ? 9 : 7) + len;
            // A record cut off at the end of the reply is dropped, since decoding it would read
            // beyond the received bytes.
            if (need > remaining) break;
            // The queue's enqueue, decoding straight into the free slot:
            // a full queue first drops its oldest frame.
            const CAN_QElemType next = q.tail + 1 == CAN_QUEUE_SLOTS ? 0 : q.tail + 1;
            // Equal head and tail mean empty, so one slot always stays free and the queue holds at
            // most CAN_QUEUE_SLOTS - 1 frames.
            if (next == q.head) {
                q.head = q.head + 1 == CAN_QUEUE_SLOTS ? 0 : q.head + 1;
                ++overwritten[dev][channel];
            }
            // The slot at the tail is free at this point; moving the tail afterwards is what makes
            // the frame part of the queue.
            const int32_t used = CanDataTran(rx + offset, &q.data[q.tail]);
            q.tail = next;
            offset += used;
            remaining -= used;
        }
        *queued = VCI_CAN_QueueLength(&q);
        *callback = ReceiveCallBack[dev];
        return true;
    }
}

void* read_thread(uint32_t channel, void* arg) {
    // Copied once at the start; the slot is not read again.
    const auto dev = static_cast<uint32_t>(*static_cast<int64_t*>(arg));
    // An exception leaving a thread function would end the whole process. With a null buffer the
    // loop is skipped and the thread ends in the normal way.
    uint8_t* rx = new (std::nothrow) uint8_t[kPollReadSize + 10];
    for (; rx != nullptr;) {
        if (flag_set(dev, channel)) break;
        if (!DeviceIsConnected(static_cast<int>(dev))) break;
        // The pause lies outside the library lock, which gives senders and receivers their turn
        // between two polls.
        usleep(kPollPauseUs);
        int32_t queued = 0;
        PVCI_RECEIVE_CALLBACK callback = nullptr;
        if (!poll(dev, channel, rx, &queued, &callback)) break;
        // Runs on the reader thread without the library lock, so the callback may call
        // VCI_Receive. It is given the length of the whole queue, not the number of new frames. It
        // must not stop its own channel, because the thread would then be joining itself.
        if (queued > 0 && callback != nullptr) callback(dev, channel, static_cast<uint32_t>(queued));
    }
    delete[] rx;
    // Marks a thread that ended by itself, so that join_ended can collect it. It stays joinable
    // until then.
    set_flag(dev, channel, true);
    return nullptr;
}

// A thread function takes a single argument, which already carries the adapter index, so each
// channel has its own entry point.
void* can1_thread(void* arg) { return read_thread(0, arg); }
void* can2_thread(void* arg) { return read_thread(1, arg); }

// Joins a reader thread that has ended by itself (its flag is set), so a new
// one can take its place.
void join_ended(uint32_t DevIndex, uint32_t channel) {
    // The caller holds threads_mutex. A reader that is still running is left alone, so the join
    // waits at most for a thread already on its way out.
    if (!thread_live[DevIndex][channel] || !flag_set(DevIndex, channel)) return;
    pthread_join(thread_of(DevIndex, channel), nullptr);
    thread_live[DevIndex][channel] = false;
}

}  // namespace

// Decodes one record and returns its size in bytes, or 0 for a null pointer. The caller must know
// that the whole record is present. Flags 0x48 with identifier bytes 21 03 00 00 give an extended
// frame with identifier 0x321 and 4 data bytes; the result is 1 + 4 + 4 + 4 = 13.
int32_t CanDataTran(uint8_t* canData, PVCI_CAN_OBJ pReceive) {
    if (canData == nullptr || pReceive == nullptr) return 0;
    uint8_t len = static_cast<uint8_t>(canData[0] >> 4);
    if (len > 8) len = 8;
    pReceive->TimeFlag = 1;
    pReceive->RemoteFlag = (canData[0] & 0x04) != 0 ? 1 : 0;
    // For a remote frame this is the requested length, although no data follows.
    pReceive->DataLen = len;
    const bool extended = (canData[0] & 0x08) != 0;
    pReceive->ExternFlag = extended ? 1 : 0;
    int32_t at = 1;
    if (extended) {
        // Keeps the 29 bits of an extended identifier; the standard branch keeps 11.
        pReceive->ID = get_le32(canData + 1) & 0x1FFFFFFF;
        at = 5;
    } else {
        pReceive->ID = get_le16(canData + 1) & 0x7FF;
        at = 3;
    }
    pReceive->TimeStamp = get_le32(canData + at);
    at += 4;
    const uint8_t copy = pReceive->RemoteFlag != 0 ? 0 : len;
    // Bytes of Data beyond the copied ones keep their former content, and a queue slot is used
    // again and again, so a reader of the frame has to go by DataLen and RemoteFlag.
    if (copy > 0) std::memcpy(pReceive->Data, canData + at, copy);
    return at + copy;
}

// Returns bits per second, or 0 for a pair that is not in the table: 0x00, 0x1C finds the row of
// 500 and gives 500000.
int32_t GetBaudRate(uint8_t Timer0, uint8_t Timer1) {
    for (const CAN_BaudRate& r : CanBaudRateTable)
        if (r.Timer0 == Timer0 && r.Timer1 == Timer1) return static_cast<int32_t>(r.BaudRate * 1000);
    return 0;
}

int32_t CAN_GetBaudRateNum(uint32_t BaudRate) {
    static const uint32_t rates[24] = {1000000, 900000, 800000, 600000, 500000, 400000, 300000, 250000,
                                       200000,  150000, 125000, 100000, 90000,  80000,  60000,  50000,
                                       40000,   30000,  20000,  10000,  5000,   3000,   2000,   666000};
    for (int32_t i = 0; i < 24; ++i)
        if (rates[i] == BaudRate) return i;
    // An unknown rate gets row 0, the same as 1000000, so the result alone does not show that the
    // rate was missing.
    return 0;
}

// Writes the top len digits of value, highest first: 0x1A2B3C4D with len 4 gives "1A2B". The
// terminator moves along behind each digit, so pbuf needs len + 1 bytes, and with len 0 nothing is
// written at all.
void HexToString(uint32_t value, uint8_t* pbuf, uint8_t len) {
    if (pbuf == nullptr) return;
    static const char digits[] = "0123456789ABCDEF";
    for (uint8_t i = 0; i < len; ++i) {
        pbuf[i] = static_cast<uint8_t>(digits[(value >> 28) & 0xF]);
        pbuf[i + 1] = 0;
        value <<= 4;
    }
}

// Stops and joins one reader; -1 means a bad index or no thread to join. It must not be called
// with the library lock held: the reader may be waiting for that lock inside poll, and the join
// would then never return.
int WaitForThreadExit(uint32_t DevIndex, uint32_t CANIndex) {
    if (DevIndex >= VCI_MAX_DEVICES || CANIndex >= VCI_MAX_CHANNELS) return -1;
    std::lock_guard<std::mutex> g(threads_mutex);
    if (!thread_live[DevIndex][CANIndex]) return -1;
    set_flag(DevIndex, CANIndex, true);
    usleep(kSwitchPauseUs);
    pthread_join(thread_of(DevIndex, CANIndex), nullptr);
    thread_live[DevIndex][CANIndex] = false;
    return 0;
}

// ---- device and initialisation ------------------------------------------------------

uint32_t VCI_ScanDevice(uint8_t NeedInit) { return static_cast<uint32_t>(board_scan(NeedInit)); }

uint32_t VCI_OpenDevice(uint32_t DevType, uint32_t DevIndex, uint32_t /*Reserved*/) {
    lock_init(0);
    if (!device_ok(DevIndex)) return 0;
    if (!type_ok(DevType)) {
        store_error(DevIndex, 0, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (KX_OpenBoard(static_cast<int32_t>(DevIndex)) != ERR_SUCCESS) {
        store_error(DevIndex, 0, ERR_DEVICEOPEN);
        return 0;
    }
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    // Opening drops the callback and both queues, so a callback has to be registered after the
    // adapter is opened.
    ReceiveCallBack[DevIndex] = nullptr;
    clear_queue(DevIndex, 0);
    clear_queue(DevIndex, 1);
    return 1;
}

uint32_t VCI_CloseDevice(uint32_t DevType, uint32_t DevIndex) {
    if (!device_ok(DevIndex)) return 0;
    // Both readers are stopped before the board is closed under them. The results are ignored
    // because a channel that does not run returns 0.
    VCI_ResetCAN(DevType, DevIndex, 0);
    VCI_ResetCAN(DevType, DevIndex, 1);
    if (!type_ok(DevType)) {
        store_error(DevIndex, 0, ERR_DEVICENOTEXIST);
        return 0;
    }
    // A reader thread that ended by itself (its adapter gone) is joined too.
    {
        std::lock_guard<std::mutex> g(threads_mutex);
        join_ended(DevIndex, 0);
        join_ended(DevIndex, 1);
    }
    if (KX_CloseBoard(static_cast<int32_t>(DevIndex)) != ERR_SUCCESS) {
        store_error(DevIndex, 0, ERR_CMDFAILED);
        return 0;
    }
    return 1;
}

namespace {
// The checks both channel initialisations begin with; false: refuse with 0.
bool init_start(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, bool config_given) {
    // The indices are tested first because the error store is addressed with them. CANIndex must
    // be in range even for a single-channel adapter, where its value is otherwise unused.
    if (!indices_ok(DevIndex, CANIndex) || !config_given) return false;
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return false;
    }
    return DeviceIsConnected(static_cast<int>(DevIndex));
}
}  // namespace

// Sets the bit timing and then one filter from the acceptance code and mask, as two separate
// requests. If the second fails, the first stays in effect, but the configuration is not
// remembered.
uint32_t VCI_InitCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_INIT_CONFIG pInitConfig) {
    if (!init_start(DevType, DevIndex, CANIndex, pInitConfig != nullptr)) return 0;
    // CAN_Data is one record for all adapters and channels, so it has to be filled and sent under
    // the same hold of the lock.
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    CAN_DATA& d = CAN_Data;
    d.CAN_Channel = static_cast<uint8_t>(DevType == VCI_USBCAN1 ? 1 : CANIndex + 1);
    d.p_getDataBuff = nullptr;
    CAN_InitTypeDef& c = d.CAN_InitStructure;
    c.CAN_TTCM = DISABLE;
    c.CAN_ABOM = DISABLE;
    c.CAN_AWUM = DISABLE;
    c.CAN_NART = ENABLE;
    c.CAN_RFLM = ENABLE;
    c.CAN_TXFP = ENABLE;
    c.CAN_Mode = pInitConfig->Mode == 1 ? 2 : pInitConfig->Mode == 2 ? 3 : 0;
    d.CAN_Relay = 0;
    int32_t rate = GetBaudRate(pInitConfig->Timing0, pInitConfig->Timing1);
    // A timing pair outside the table is not refused; the channel is set up for 1000000.
    if (rate == 0) rate = 1000000;
    const tCAN_BaudRate& row = CAN_BaudRateInitTab[CAN_GetBaudRateNum(static_cast<uint32_t>(rate))];
    c.CAN_SJW = row.SJW;
    c.CAN_BS1 = row.BS1;
    c.CAN_BS2 = row.BS2;
    c.CAN_Prescaler = row.PreScale;
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    if (CAN_Init(&d) != ERR_SUCCESS) {
        store_error(DevIndex, CANIndex, ERR_CMDFAILED);
        return 0;
    }

    CAN_FilterInitTypeDef& f = d.CAN_FilterInitStructure;
    // The first channel uses filter 0 and the second filter 14, the same split into halves that
    // VCI_SetFilter makes.
    f.CAN_FilterNumber = static_cast<uint8_t>(d.CAN_Channel == 1 ? 0 : 14);
    f.CAN_FilterScale = 1;
    f.CAN_FilterActivation = ENABLE;
    f.CAN_FilterFIFOAssignment = f.CAN_FilterNumber % 2 == 0 ? 1 : 0;
    f.CAN_FilterMode = 0;
    // Words left at 0 compare no bit, so every frame passes. This is the result for the pass-all
    // settings and also for a code and mask that fit neither layout below.
    uint32_t S = 0, E = 0, I = 0, R = 0, mS = 0, mE = 0, mI = 0, mR = 0;
    const uint32_t code = pInitConfig->AccCode, mask = pInitConfig->AccMask;
    const bool all = pInitConfig->Filter == 0 || (mask == 0xFFFFFFFF && code == 0);
    // Standard layout: identifier in bits 31 to 21, remote flag in bit 20, the rest ignored. It
    // has to be tested first, because such a pair also meets the condition of the extended layout.
    if (!all && (mask & 0xFFFFF) == 0xFFFFF && (code & 0xFFFFF) == 0) {
        S = code >> 21;
        R = (code >> 20) & 1;
        // A set bit in AccMask means ignore, while a set bit in the filter mask means compare,
        // hence the inversion. AccMask 0x001FFFFF gives mS 0x7FF and mR 0, so the full identifier
        // is compared and the remote flag is not.
        mS = ~(mask >> 21) & 0x7FF;
        mI = 1;
        mR = ((mask >> 20) & 1) == 0 ? 1 : 0;
    } else if (!all && (mask & 3) == 3 && (code & 3) == 0) {
        // Extended layout: the 29-bit identifier stands in bits 31 to 3 and the remote flag in bit
        // 2. The upper 11 identifier bits go to S and the lower 18 to E.
        const uint32_t X = code >> 3, mX = ~(mask >> 3) & 0x1FFFFFFF;
        S = X >> 18;
        E = X & 0x3FFFF;
        I = 1;
        R = (code >> 2) & 1;
        mS = mX >> 18;
        mE = mX & 0x3FFFF;
        mI = 1;
        mR = ((mask >> 2) & 1) == 0 ? 1 : 0;
    }
    // With AccCode 0x24600000 and AccMask 0x001FFFFF, S is 0x123 and the identifier words are
    // 0x2460 and 0. The mask words are 0xFFE0 and 0x0004, whose low bit demands a standard frame.
    filter_words(S, E, I, R, &f.CAN_FilterIdHigh, &f.CAN_FilterIdLow);
    filter_words(mS, mE, mI, mR, &f.CAN_FilterMaskIdHigh, &f.CAN_FilterMaskIdLow);
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    if (CAN_FilterInit(&d) != ERR_SUCCESS) {
        store_error(DevIndex, CANIndex, ERR_CMDFAILED);
        return 0;
    }
    // Remembered only after both requests have succeeded; reinit builds on this copy when a
    // transmission changes the mode.
    OldInitConfig[DevIndex] = *pInitConfig;
    return 1;
}

// Takes the bit timing directly instead of looking it up. Unlike VCI_InitCAN it sets no filter, so
// the caller follows it with VCI_SetFilter where one is needed.
uint32_t VCI_InitCANEx(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_INIT_CONFIG_EX pInitConfig) {
    if (!init_start(DevType, DevIndex, CANIndex, pInitConfig != nullptr)) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    CAN_DATA& d = CAN_Data;
    d.CAN_Channel = static_cast<uint8_t>(DevType == VCI_USBCAN1 ? 1 : CANIndex + 1);
    d.p_getDataBuff = nullptr;
    CAN_InitTypeDef& c = d.CAN_InitStructure;
    const VCI_INIT_CONFIG_EX& x = *pInitConfig;
    c.CAN_TTCM = DISABLE;
    c.CAN_AWUM = DISABLE;
    // Only the lowest bit of these switches counts, so a value of 2 is the same as 0.
    c.CAN_ABOM = (x.CAN_ABOM & 1) != 0 ? ENABLE : DISABLE;
    c.CAN_NART = (x.CAN_NART & 1) != 0 ? ENABLE : DISABLE;
    c.CAN_RFLM = (x.CAN_RFLM & 1) != 0 ? ENABLE : DISABLE;
    c.CAN_TXFP = (x.CAN_TXFP & 1) != 0 ? ENABLE : DISABLE;
    // One-based counts in, minus-one encoding out; 0 stays 0.
    c.CAN_BS1 = static_cast<uint8_t>(x.CAN_BS1 == 0 ? 0 : (x.CAN_BS1 - 1) % 16);
    // A count of 1 to 8 becomes 0 to 7, and larger counts wrap around: 9 gives 0 again.
    c.CAN_BS2 = static_cast<uint8_t>(x.CAN_BS2 == 0 ? 0 : (x.CAN_BS2 - 1) % 8);
    c.CAN_SJW = static_cast<uint8_t>(x.CAN_SJW == 0 ? 0 : (x.CAN_SJW - 1) % 4);
    // The prescaler is passed on without the minus-one step; 0 becomes 1, and 1 to 1024 stay as
    // they are.
    c.CAN_Prescaler = static_cast<uint16_t>(x.CAN_BRP == 0 ? 1 : x.CAN_BRP % 1025);
    c.CAN_Mode = static_cast<uint8_t>(x.CAN_Mode & 3);
    d.CAN_Relay = x.CAN_RELAY;
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    if (CAN_Init(&d) != ERR_SUCCESS) {
        store_error(DevIndex, CANIndex, ERR_CMDFAILED);
        return 0;
    }
    return 1;
}

// ---- reader threads ---------------------------------------------------------------------

uint32_t VCI_StartCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex) {
    if (!device_ok(DevIndex)) return 0;
    // The readers of the adapter read this slot as they start; it is written
    // only before the first of them exists (it never changes after that).
    if (DeviceIndex[DevIndex] != DevIndex) DeviceIndex[DevIndex] = DevIndex;
    const uint32_t channel = DevType == VCI_USBCAN2 && CANIndex != 0 ? 1 : 0;
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (DevType == VCI_USBCAN2 && CANIndex >= VCI_MAX_CHANNELS) return 0;
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) return 0;
    std::lock_guard<std::mutex> g(threads_mutex);
    // A channel that already runs keeps its one thread; one that ended by
    // itself is joined before the next starts, so every thread is joined.
    join_ended(DevIndex, channel);
    // Starting a running channel again counts as success and changes nothing.
    if (thread_live[DevIndex][channel]) return 1;
    // Must be cleared before the thread exists. A flag left over from the last stop would make the
    // new reader end at its first test.
    set_flag(DevIndex, channel, false);
    if (pthread_create(&thread_of(DevIndex, channel), nullptr, channel == 0 ? can1_thread : can2_thread,
                       &DeviceIndex[DevIndex]) != 0) {
        // Puts the flag back to its stopped state, as no reader came into being.
        set_flag(DevIndex, channel, true);
        store_error(DevIndex, channel, ERR_CMDFAILED);
        return 0;
    }
    thread_live[DevIndex][channel] = true;
    return 1;
}

// Stops the channel's reader; the adapter itself gets no request, and queued frames stay readable.
// Returns 1 only if there was a thread to join, so a second reset of the same channel gives 0.
uint32_t VCI_ResetCAN(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex) {
    if (!device_ok(DevIndex)) return 0;
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) {
        // The reader of a gone adapter has ended by itself; it is joined
        // here so that it does not outlive every handle to it.
        if (CANIndex < VCI_MAX_CHANNELS) {
            std::lock_guard<std::mutex> g(threads_mutex);
            join_ended(DevIndex, CANIndex);
        }
        return 0;
    }
    return WaitForThreadExit(DevIndex, CANIndex) == 0 ? 1 : 0;
}

// ---- transmission ----------------------------------------------------------------------------

namespace {
// Reset, re-initialise with `mode` from the adapter's last configuration,
// and start again.
bool reinit(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, uint8_t mode) {
    // Fails on a channel that is not running, so a transmission that has to switch the mode needs
    // a started channel.
    if (VCI_ResetCAN(DevType, DevIndex, CANIndex) == 0) return false;
    usleep(kSwitchPauseUs);
    OldInitConfig[DevIndex].Mode = mode;
    VCI_INIT_CONFIG cfg = OldInitConfig[DevIndex];
    // This also sets the channel's first filter again from the remembered code and mask, replacing
    // whatever VCI_SetFilter had put there.
    if (VCI_InitCAN(DevType, DevIndex, CANIndex, &cfg) == 0) return false;
    usleep(kSwitchPauseUs);
    if (VCI_StartCAN(DevType, DevIndex, CANIndex) == 0) return false;
    usleep(kSwitchPauseUs);
    return true;
}
}  // namespace

// Sends all frames and returns Len, or 0 on failure. After a failure some frames may already be on
// their way, since earlier batches are not taken back.
uint32_t VCI_Transmit(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_CAN_OBJ pSend, uint32_t Len) {
    if (!type_ok(DevType) || !device_ok(DevIndex) || pSend == nullptr) return 0;
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) return 0;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (channel >= VCI_MAX_CHANNELS) return 0;
    // The first frame decides for the whole call; SendType of the later frames is not looked at.
    const uint8_t send_type = pSend[0].SendType;
    bool ok = true;
    // Type 1 always restarts the channel in mode 0. Type 0 does so only when an earlier call left
    // another mode behind, which spares ordinary sends the restart.
    if (send_type == 1 || (send_type == 0 && OldInitConfig[DevIndex].Mode != 0)) {
        ok = reinit(DevType, DevIndex, CANIndex, 0);
    } else if (send_type == 2) {
        usleep(kSwitchPauseUs);
        ok = reinit(DevType, DevIndex, CANIndex, 2);
    } else if (send_type == 3) {
        ok = reinit(DevType, DevIndex, CANIndex, 2);
    }
    if (!ok) return 0;

    // Taken only after reinit, which joins the reader; holding the lock there could block both
    // threads for good.
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    CAN_DATA& d = CAN_Data;
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    d.p_getDataBuff = nullptr;
    uint32_t sent = 0;
    while (sent < Len) {
        d.dataLenght = 0;
        d.DataIndex = 0;
        int32_t size = 0;
        // Fills one batch, limited by the number of frames and by the space they need. What does
        // not fit waits for the next round of the outer loop.
        for (uint32_t i = sent; i < Len && d.dataLenght < CAN_MAX_TX_FRAMES; ++i) {
            const VCI_CAN_OBJ& o = pSend[i];
            const uint8_t n = o.DataLen > 8 ? 8 : o.DataLen;
            // Identifier, data and one more byte: at most 4 + 8 + 1 = 13. That is far below
            // kWriteSpace, so the size limit never stops a batch before its first frame.
            size += (o.ExternFlag != 0 ? 4 : 2) + n + 1;
            if (size > kWriteSpace) break;
            CanTxMsg& t = d.TxMessage[d.dataLenght];
            t = CanTxMsg{};
            t.Channel = static_cast<uint8_t>(channel + 1);
            t.RTR = o.RemoteFlag != 0 ? 2 : 0;
            if (o.ExternFlag != 0) {
                t.IDE = 4;
                t.ExtId = o.ID;
            } else {
                t.IDE = 0;
                t.StdId = o.ID;
            }
            if (o.RemoteFlag == 0) {
                t.DLC = n;
                std::memcpy(t.Data, o.Data, n);
            }
            ++d.dataLenght;
        }
        // Has to come before the writes, because the loop below runs until dataLenght has gone
        // down to 0.
        sent += d.dataLenght;
        int32_t rc = ERR_SUCCESS;
        do {
            rc = send_type == 5 ? CAN_WriteDataEx(&d) : CAN_WriteData(&d);
        } while (rc == ERR_SUCCESS && d.dataLenght != 0);
        if (rc != ERR_SUCCESS) {
            store_error(DevIndex, channel, ERR_CMDFAILED);
            return 0;
        }
    }
    return Len;
}

// ---- reception -------------------------------------------------------------------------------

uint32_t VCI_Receive(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_CAN_OBJ pReceive, uint32_t Len,
                     int32_t /*WaitTime*/) {
    // Bad indices and types give 0xFFFFFFFF, not 0, so a caller must rule that value out before
    // using the result as a count. No frames, a null buffer or an unplugged adapter give 0.
    if (!device_ok(DevIndex)) return kBadIndex;
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return kBadIndex;
    }
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (channel >= VCI_MAX_CHANNELS) return kBadIndex;
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) {
        store_error(DevIndex, channel, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (pReceive == nullptr) return 0;
    // The call never waits for frames: it takes what is queued, oldest first and at most Len, and
    // returns. The lock keeps the reader from moving head and tail meanwhile.
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    VCI_CAN_SqQueue& q = queue_of(DevIndex, channel);
    uint32_t n = 0;
    while (n < Len && VCI_CAN_DeQueue(&q, &pReceive[n]) != 0) ++n;
    return n;
}

// Bad arguments give 0 here, the same as an empty queue, while VCI_GetOverwriteNum answers them
// with 0xFFFFFFFF.
uint32_t VCI_GetReceiveNum(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex) {
    if (!type_ok(DevType) || !device_ok(DevIndex)) return 0;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (channel >= VCI_MAX_CHANNELS) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    return static_cast<uint32_t>(VCI_CAN_QueueLength(&queue_of(DevIndex, channel)));
}

uint32_t VCI_GetOverwriteNum(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex) {
    if (!type_ok(DevType) || !device_ok(DevIndex)) return kBadIndex;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (channel >= VCI_MAX_CHANNELS) return kBadIndex;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    return overwritten[DevIndex][channel];
}

uint32_t VCI_ClearBuffer(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex) {
    if (!device_ok(DevIndex)) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return 0;
    }
    const uint32_t channel = channel_of(DevType, CANIndex);
    // Resets the overwrite count as well. Frames still held by the adapter are not affected and
    // arrive with the next poll.
    if (channel < VCI_MAX_CHANNELS) clear_queue(DevIndex, channel);
    return 1;
}

uint32_t VCI_RegisterReceiveCallback(uint32_t DevIndex, PVCI_RECEIVE_CALLBACK pReceiveCallBack) {
    // One callback serves both channels of an adapter and is told the channel when called. Null is
    // refused; removal goes through VCI_LogoutReceiveCallback.
    if (!device_ok(DevIndex) || pReceiveCallBack == nullptr) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    ReceiveCallBack[DevIndex] = pReceiveCallBack;
    return 1;
}

uint32_t VCI_LogoutReceiveCallback(uint32_t DevIndex) {
    if (!device_ok(DevIndex)) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    // A reader that picked up the old pointer just before may still call it once after this
    // function returns, so the callback's data must outlive that.
    ReceiveCallBack[DevIndex] = nullptr;
    return 1;
}

// ---- filters, status and error information ---------------------------------------------

uint32_t VCI_SetFilter(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_FILTER_CONFIG pFilter) {
    if (!device_ok(DevIndex)) return 0;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (!type_ok(DevType)) {
        store_error(DevIndex, CANIndex, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (channel >= VCI_MAX_CHANNELS || pFilter == nullptr) return 0;
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) {
        store_error(DevIndex, channel, ERR_DEVICENOTEXIST);
        return 0;
    }
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    uint8_t text[64] = {};
    uint8_t request[64] = {};
    CAN_DATA& d = CAN_Data;
    // The shared record points at these local buffers during the request. Both pointers are reset
    // right after it, on success and failure alike, so that none outlives the function.
    d.p_getDataBuff = text;
    d.p_sendDataBuff = request;
    d.CAN_Channel = static_cast<uint8_t>(channel + 1);
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    CAN_FilterInitTypeDef& f = d.CAN_FilterInitStructure;
    // Each channel owns 14 filters, 0 to 13 and 14 to 27, and a larger index wraps within its
    // half. Index 3 on the second channel is filter 17, which is odd and so gets assignment 0
    // below.
    f.CAN_FilterNumber = static_cast<uint8_t>(pFilter->FilterIndex % 14 + (channel == 0 ? 0 : 14));
    f.CAN_FilterMode = pFilter->FilterMode;
    f.CAN_FilterScale = 1;
    f.CAN_FilterActivation = pFilter->Enable != 0 ? ENABLE : DISABLE;
    f.CAN_FilterFIFOAssignment = f.CAN_FilterNumber % 2 == 0 ? 1 : 0;
    const bool ext = pFilter->ExtFrame == 1;
    const uint32_t id = pFilter->ID_Std_Ext, mask = pFilter->MASK_Std_Ext;
    // An extended identifier is split into its upper 11 and lower 18 bits: 0x18FF1234 gives S
    // 0x63F and E 0x31234. A standard one fills S alone.
    const uint32_t S = ext ? (id >> 18) & 0x7FF : id & 0x7FF, E = ext ? id & 0x3FFFF : 0;
    uint32_t mS = 0, mE = 0;
    if (pFilter->FilterMode == 0) {
        mS = ext ? (mask >> 18) & 0x7FF : mask & 0x7FF;
        mE = ext ? mask & 0x3FFFF : 0;
    }
    filter_words(S, E, pFilter->ID_IDE, pFilter->ID_RTR, &f.CAN_FilterIdHigh, &f.CAN_FilterIdLow);
    filter_words(mS, mE, pFilter->MASK_IDE, pFilter->MASK_RTR, &f.CAN_FilterMaskIdHigh, &f.CAN_FilterMaskIdLow);
    const int32_t rc = CAN_FilterInit(&d);
    d.p_getDataBuff = nullptr;
    d.p_sendDataBuff = nullptr;
    if (rc != ERR_SUCCESS) {
        store_error(DevIndex, channel, ERR_CMDFAILED);
        return 0;
    }
    return 1;
}

uint32_t VCI_ReadCANStatus(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_CAN_STATUS pCANStatus) {
    if (!type_ok(DevType) || !device_ok(DevIndex) || pCANStatus == nullptr) return 0;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) return 0;
    LibraryLock guard(static_cast<int32_t>(DevIndex));
    uint8_t reply[512] = {};
    uint8_t request[512] = {};
    CAN_DATA& d = CAN_Data;
    d.deviceNumber = static_cast<int32_t>(DevIndex);
    d.CAN_Channel = static_cast<uint8_t>(channel + 1);
    d.p_getDataBuff = reply;
    d.p_sendDataBuff = request;
    const int32_t rc = CAN_GetStatusCode(&d);
    d.p_getDataBuff = nullptr;
    d.p_sendDataBuff = nullptr;
    if (rc != ERR_SUCCESS || channel >= VCI_MAX_CHANNELS) {
        store_error(DevIndex, 0, ERR_CMDFAILED);
        return 0;
    }
    VCI_CAN_STATUS& s = *pCANStatus;
    // The reply is packed and big-endian, so each field is read from its byte offset and not by
    // copying a structure; 18 bytes are used.
    s.BufferSize = get_be16(reply);
    s.regESR = get_be32(reply + 2);
    s.regTSR = get_be32(reply + 6);
    s.ErrInterrupt = reply[10];
    s.regALCapture = reply[11];
    s.regECCapture = reply[12];
    s.regEWLimit = reply[13];
    s.regMode = reply[14];
    s.regRECounter = reply[15];
    s.regStatus = reply[16];
    s.regTECounter = reply[17];
    // Bits are added to what the entry already holds, so conditions seen in several status reads
    // pile up until VCI_ReadErrInfo clears them.
    VCI_ERR_INFO& e = CAN_ErrorInfo[DevIndex][channel];
    if (s.BufferSize < 2) e.ErrCode |= ERR_CAN_OVERFLOW;
    if ((s.regESR & 0x01) != 0) e.ErrCode |= ERR_CAN_ERRALARM;
    if ((s.regESR & 0x02) != 0) {
        e.ErrCode |= ERR_CAN_PASSIVE;
        // One value from the low half of each of the three lower bytes: regTSR 0x00030201 gives 1,
        // 2 and 3.
        e.Passive_ErrData[0] = static_cast<uint8_t>(s.regTSR & 0x0F);
        e.Passive_ErrData[1] = static_cast<uint8_t>((s.regTSR >> 8) & 0x0F);
        e.Passive_ErrData[2] = static_cast<uint8_t>((s.regTSR >> 16) & 0x0F);
    }
    if ((s.regESR & 0x70) != 0) e.ErrCode |= ERR_CAN_BUSERR;
    if ((s.regESR & 0x04) != 0) e.ErrCode |= ERR_CAN_BUSOFF;
    // Tests bit 2 in each of the same three bytes; one set bit is enough.
    if ((s.regTSR & 0x40404) != 0) {
        e.ErrCode |= ERR_CAN_LOSE;
        e.ArLost_ErrData = static_cast<uint8_t>((s.regESR >> 4) & 0x07);
    }
    return 1;
}

uint32_t VCI_ReadErrInfo(uint32_t DevType, uint32_t DevIndex, uint32_t CANIndex, PVCI_ERR_INFO pErrInfo) {
    // Index 0xFFFFFFFF, like any index the store has no entry for, reads
    // nothing.
    if (!type_ok(DevType) || !device_ok(DevIndex) || pErrInfo == nullptr) return 0;
    const uint32_t channel = channel_of(DevType, CANIndex);
    if (channel >= VCI_MAX_CHANNELS) return 0;
    *pErrInfo = CAN_ErrorInfo[DevIndex][channel];
    // Reading clears the entry, so each error is reported once and a second call returns an empty
    // record.
    CAN_ErrorInfo[DevIndex][channel] = VCI_ERR_INFO{};
    return 1;
}

// Fills in fixed values without asking the adapter; only the channel count depends on DevType.
// VCI_ReadBoardInfoEx is the call that queries the device.
uint32_t VCI_ReadBoardInfo(uint32_t DevType, uint32_t DevIndex, PVCI_BOARD_INFO pInfo) {
    if (!device_ok(DevIndex)) return 0;
    if (!type_ok(DevType)) {
        store_error(DevIndex, 0, ERR_DEVICENOTEXIST);
        return 0;
    }
    if (pInfo == nullptr) return 0;
    pInfo->can_Num = DevType == VCI_USBCAN1 ? 1 : 2;
    pInfo->dr_Version = 0x0200;
    pInfo->fw_Version = 0x0193;
    pInfo->hw_Version = 0x0200;
    pInfo->in_Version = 0x0173;
    pInfo->irq_Num = 0;
    std::memcpy(pInfo->str_hw_Type, "Marbolte-II", 12);
    static const uint8_t serial[12] = {0x30, 0x30, 0x30, 0x37, 0x30, 0x34, 0x32, 0x38, 0x10, 0x02, 0x29, 0x00};
    std::memcpy(pInfo->str_Serial_Num, serial, sizeof serial);
    return 1;
}

uint32_t VCI_ReadBoardInfoEx(uint32_t DevIndex, PVCI_BOARD_INFO_EX pInfo) {
    // Opens the adapter itself, with all that VCI_OpenDevice does: when that succeeds, the
    // registered callback is gone and both queues are empty. Failures come back as negative codes
    // cast to unsigned, or as 0 when the query fails, so only a result of exactly 1 means success.
    if (VCI_OpenDevice(VCI_USBCAN2, DevIndex, 0) != 1) return static_cast<uint32_t>(ERR_OPEN_DEVICE);
    if (!DeviceIsConnected(static_cast<int>(DevIndex))) return static_cast<uint32_t>(ERR_NOT_OPEN);
    if (pInfo == nullptr) return static_cast<uint32_t>(ERR_PARAMETER_NULL);
    uint8_t reply[MSG_PADDED_PAYLOAD_MAX] = {};
    Reply r;
    {
        LibraryLock guard(static_cast<int32_t>(DevIndex));
        if (send_query(static_cast<int32_t>(DevIndex), MSG_KX_REQUEST_PRODUCT_INFO, nullptr, 0, ReplyKind::Padded,
                       reply, sizeof reply, &r) != ERR_SUCCESS)
            return 0;
    }
    // The fields are taken one by one from reply offsets 0, 4, 8 and 20, which covers the first 52
    // bytes; the rest is padding.
    std::memcpy(pInfo->FirmwareVersion, reply, 4);
    std::memcpy(pInfo->HardwareVersion, reply + 4, 4);
    std::memcpy(pInfo->SerialNumber, reply + 8, 12);
    std::memcpy(pInfo->ProductName, reply + 20, 32);
    return 1;
}

// Both calls ignore their arguments and return 0, the value that stands for failure in most calls
// here.
uint32_t VCI_GetReference(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return 0; }
uint32_t VCI_SetReference(uint32_t, uint32_t, uint32_t, uint32_t, void*) { return 0; }
