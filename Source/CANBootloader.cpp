// Firmware updates of CAN nodes through the VCI calls. Every command is an
// extended data frame with identifier (node address << 4) | command code;
// the node acknowledges from its own address with the same code in the low
// 4 bits, and refuses with another. Node address 0 is a broadcast, never
// acknowledged. Multi-byte values in the frames are big-endian:
//   node check      no data          -> version (4), type (4)
//   erase           start, end (4+4)
//   block header    start, count (4+4)
//   block data      8 bytes a frame, one acknowledgement per block
//   start app       start (4)        no acknowledgement
//   bit rate        rate (4)         acknowledged at the new rate
// Acknowledgements are looked for every 10 seconds in the channel's receive
// queue, which its reader thread fills.
#include "CANBootloader.h"

#include <unistd.h>

#include <cstring>

#include "byte_order.h"
#include "family_call.h"

// Drives the firmware update of nodes behind a two-channel adapter, one blocking request at a
// time. CBL_Config must come first after opening: it stores the adapter's command codes, which
// both channels share, and starts the reader thread without which no acknowledgement is ever seen.
// The erase, node check and block write calls then follow one path: empty the receive queue, build
// a frame, send it, wait for the node's answer, empty the queue again. A failing step ends the
// call at once with its code, and nothing is repeated or undone.
CBL_CMD_LIST CAN_BootCmdsList[CBL_MAX_DEVICES];

namespace {
constexpr uint32_t kType = VCI_USBCAN2;
constexpr unsigned kWaitStepS = 10;

bool indices_ok(int32_t DevIndex, int32_t CANIndex) {
    // The upper bound guards CAN_BootCmdsList, which is indexed by DevIndex without a further
    // check, so this test must run before codes().
    return DevIndex >= 0 && DevIndex < CBL_MAX_DEVICES && CANIndex >= 0 && CANIndex <= 1;
}

uint32_t dev(int32_t DevIndex) { return static_cast<uint32_t>(DevIndex); }
uint32_t chan(int32_t CANIndex) { return static_cast<uint32_t>(CANIndex); }

VCI_CAN_OBJ command(uint16_t NodeAddr, uint8_t code, const uint8_t* data, uint8_t len) {
    // Zeroing the frame leaves SendType at 0. VCI_Transmit then keeps the running channel as it
    // is, unless the last VCI_InitCAN on this adapter chose a mode other than 0.
    VCI_CAN_OBJ f{};
    // Node 0x12 with code 3 gives identifier 0x123; a code above 15 loses its upper bits here.
    f.ID = uint32_t{NodeAddr} << 4 | (code & 0x0F);
    f.ExternFlag = 1;
    f.DataLen = len;
    if (len > 0) std::memcpy(f.Data, data, len);
    return f;
}

bool send(int32_t DevIndex, int32_t CANIndex, VCI_CAN_OBJ* frames, uint32_t n) {
    return VCI_Transmit(kType, dev(DevIndex), chan(CANIndex), frames, n) != 0;
}

// Empties the host's queue only. Doing this before a send keeps an older answer with the same code
// from being taken for the new one.
bool clear(int32_t DevIndex, int32_t CANIndex) { return VCI_ClearBuffer(kType, dev(DevIndex), chan(CANIndex)) == 1; }

// Waits for the node's acknowledgement of `code`; ack receives the frame.
int32_t wait_ack(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint8_t code, uint32_t TimeOut,
                 VCI_CAN_OBJ* ack) {
    // The first look comes after a full 10 seconds and the limit is tested only after a look, so
    // the wait runs past TimeOut: 0 gives one look at 10 s, 10 gives looks at 10 and 20 s, 25
    // gives looks at 10, 20 and 30 s. The 64-bit counter cannot wrap below the largest 32-bit
    // TimeOut.
    for (uint64_t elapsed = 0;;) {
        sleep(kWaitStepS);
        elapsed += kWaitStepS;
        VCI_CAN_OBJ f{};
        // Takes one frame per look. A frame from another node is consumed and dropped, and the
        // next look is another 10 seconds away.
        if (VCI_Receive(kType, dev(DevIndex), chan(CANIndex), &f, 1, -1) == 1 && (f.ID >> 4) == NodeAddr) {
            if ((f.ID & 0x0F) != (code & 0x0F)) return CBL_ERR_REFUSED;
            if (ack != nullptr) *ack = f;
            return ERR_SUCCESS;
        }
        if (elapsed > TimeOut) return CBL_ERR_TIMEOUT;
    }
}

// The settings every bootloader channel runs with; the bit timing stays
// the caller's.
void bootloader_settings(VCI_INIT_CONFIG_EX* c) {
    // Writes into the caller's own structure, so these six fields are changed there after
    // CBL_Config or CBL_SetBaudRate.
    c->CAN_Mode = 0;
    c->CAN_NART = 0;
    c->CAN_RELAY = 0;
    c->CAN_RFLM = 0;
    c->CAN_TXFP = 1;
    c->CAN_ABOM = 1;
}

// Every extended data frame passes, nothing else.
bool extended_filter(int32_t DevIndex, int32_t CANIndex) {
    // The identifier and its mask stay 0, so no identifier bit is compared. Only the two mask
    // flags count: the frame must be extended and must not be a remote frame.
    VCI_FILTER_CONFIG f{};
    f.Enable = 1;
    f.FilterIndex = 0;
    f.FilterMode = 0;
    f.ExtFrame = 1;
    f.ID_IDE = 1;
    f.MASK_IDE = 1;
    f.MASK_RTR = 1;
    return VCI_SetFilter(kType, dev(DevIndex), chan(CANIndex), &f) == 1;
}

const CBL_CMD_LIST& codes(int32_t DevIndex) { return CAN_BootCmdsList[DevIndex]; }
}  // namespace

int32_t CBL_ScanDevice(uint8_t NeedInit) { return family::board_scan(NeedInit); }

int32_t CBL_OpenDevice(int32_t DevIndex) {
    // Only negative values need catching before the cast to unsigned; VCI_OpenDevice refuses an
    // index that is too large.
    if (DevIndex < 0) return ERR_OPEN_DEVICE;
    return VCI_OpenDevice(kType, dev(DevIndex), 0) == 1 ? ERR_SUCCESS : ERR_OPEN_DEVICE;
}

int32_t CBL_Config(int32_t DevIndex, int32_t CANIndex, PVCI_INIT_CONFIG_EX pInitConfig, PCBL_CMD_LIST pCmdList) {
    if (!indices_ok(DevIndex, CANIndex) || pInitConfig == nullptr || pCmdList == nullptr) return CBL_ERR_PARAMETER;
    // Stored before the channel is touched, so the new codes stay in force for both channels even
    // if a later step fails.
    CAN_BootCmdsList[DevIndex] = *pCmdList;
    bootloader_settings(pInitConfig);
    if (VCI_InitCANEx(kType, dev(DevIndex), chan(CANIndex), pInitConfig) != 1) return CBL_ERR_CONFIG;
    // VCI_InitCANEx sets no filter itself, so it is set here, before the reader starts to queue
    // frames.
    if (!extended_filter(DevIndex, CANIndex)) return CBL_ERR_CONFIG;
    if (VCI_StartCAN(kType, dev(DevIndex), chan(CANIndex)) != 1) return CBL_ERR_CONFIG;
    return ERR_SUCCESS;
}

int32_t CBL_NodeCheck(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t* pVersion, uint32_t* pType,
                      uint32_t TimeOut) {
    // A broadcast is never answered, so a check of node 0 could only run into the timeout.
    if (!indices_ok(DevIndex, CANIndex) || NodeAddr == 0) return CBL_ERR_PARAMETER;
    const uint8_t code = codes(DevIndex).OnlineCheck;
    if (!clear(DevIndex, CANIndex)) return CBL_ERR_TRANSFER;
    VCI_CAN_OBJ f = command(NodeAddr, code, nullptr, 0);
    if (!send(DevIndex, CANIndex, &f, 1)) return CBL_ERR_TRANSFER;
    VCI_CAN_OBJ ack{};
    const int32_t rc = wait_ack(DevIndex, CANIndex, NodeAddr, code, TimeOut, &ack);
    if (rc != ERR_SUCCESS) return rc;
    // Version and type are the two halves of the 8 data bytes; either pointer may be null when the
    // caller does not need the value.
    if (pVersion != nullptr) *pVersion = get_be32(ack.Data);
    if (pType != nullptr) *pType = get_be32(ack.Data + 4);
    return clear(DevIndex, CANIndex) ? ERR_SUCCESS : CBL_ERR_TRANSFER;
}

int32_t CBL_EraseFlash(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr,
                       uint32_t FlashEndAddr, uint32_t TimeOut) {
    // Equal start and end addresses are accepted; only a reversed range is refused.
    if (FlashStartAddr > FlashEndAddr || !indices_ok(DevIndex, CANIndex)) return CBL_ERR_PARAMETER;
    const uint8_t code = codes(DevIndex).EraseFlash;
    if (!clear(DevIndex, CANIndex)) return CBL_ERR_TRANSFER;
    uint8_t p[8];
    put_be32(p, FlashStartAddr);
    put_be32(p + 4, FlashEndAddr);
    VCI_CAN_OBJ f = command(NodeAddr, code, p, 8);
    if (!send(DevIndex, CANIndex, &f, 1)) return CBL_ERR_TRANSFER;
    // For a broadcast the call returns as soon as the frame is handed over, so success does not
    // mean that any node has finished erasing.
    if (NodeAddr != 0) {
        const int32_t rc = wait_ack(DevIndex, CANIndex, NodeAddr, code, TimeOut, nullptr);
        if (rc != ERR_SUCCESS) return rc;
    }
    return clear(DevIndex, CANIndex) ? ERR_SUCCESS : CBL_ERR_TRANSFER;
}

int32_t CBL_WriteBlock(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr, uint8_t* pData,
                       uint32_t DataNum, uint32_t TimeOut) {
    // This limit keeps the frame array below from overflowing: 1026 bytes need 128 full frames and
    // one of 2 bytes, which is exactly its 129 entries.
    if (!indices_ok(DevIndex, CANIndex) || DataNum > CBL_MAX_BLOCK) return CBL_ERR_PARAMETER;
    if (pData == nullptr && DataNum > 0) return CBL_ERR_PARAMETER;
    const CBL_CMD_LIST& c = codes(DevIndex);
    if (!clear(DevIndex, CANIndex)) return CBL_ERR_TRANSFER;
    uint8_t p[8];
    put_be32(p, FlashStartAddr);
    put_be32(p + 4, DataNum);
    VCI_CAN_OBJ header = command(NodeAddr, c.BlockWriteInfo, p, 8);
    if (!send(DevIndex, CANIndex, &header, 1)) return CBL_ERR_TRANSFER;
    if (NodeAddr != 0) {
        const int32_t rc = wait_ack(DevIndex, CANIndex, NodeAddr, c.BlockWriteInfo, TimeOut, nullptr);
        if (rc != ERR_SUCCESS) return rc;
    }
    // Drops whatever came in behind the header's acknowledgement, so that the wait after the data
    // starts with an empty queue.
    clear(DevIndex, CANIndex);
    // 8 bytes a frame, the last one the rest: at most 129 frames.
    VCI_CAN_OBJ frames[(CBL_MAX_BLOCK + 7) / 8];
    uint32_t n = 0;
    for (uint32_t at = 0; at < DataNum; at += 8) {
        const uint8_t len = static_cast<uint8_t>(DataNum - at < 8 ? DataNum - at : 8);
        frames[n] = command(NodeAddr, 0, pData + at, len);
        // The data frames carry the whole code byte.
        frames[n].ID = uint32_t{NodeAddr} << 4 | c.WriteBlockFlash;
        ++n;
    }
    // The whole block goes out in one call, and the node answers once after the last frame, not
    // after each.
    if (!send(DevIndex, CANIndex, frames, n)) return CBL_ERR_TRANSFER;
    if (NodeAddr != 0) {
        const int32_t rc = wait_ack(DevIndex, CANIndex, NodeAddr, c.WriteBlockFlash, TimeOut, nullptr);
        if (rc != ERR_SUCCESS) return rc;
    }
    return clear(DevIndex, CANIndex) ? ERR_SUCCESS : CBL_ERR_TRANSFER;
}

int32_t CBL_ExcuteApp(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, uint32_t FlashStartAddr) {
    if (!indices_ok(DevIndex, CANIndex)) return CBL_ERR_PARAMETER;
    uint8_t p[4];
    put_be32(p, FlashStartAddr);
    VCI_CAN_OBJ f = command(NodeAddr, codes(DevIndex).ExcuteApp, p, 4);
    // Success means only that the frame was sent; whether the application started has to be found
    // out by other means.
    return send(DevIndex, CANIndex, &f, 1) ? ERR_SUCCESS : CBL_ERR_TRANSFER;
}

int32_t CBL_SetBaudRate(int32_t DevIndex, int32_t CANIndex, uint16_t NodeAddr, PVCI_INIT_CONFIG_EX pInitConfig,
                        uint32_t BaudRate, uint32_t TimeOut) {
    if (!indices_ok(DevIndex, CANIndex) || pInitConfig == nullptr) return CBL_ERR_PARAMETER;
    const uint8_t code = codes(DevIndex).SetBaudRate;
    if (!clear(DevIndex, CANIndex)) return CBL_ERR_REFUSED;
    uint8_t p[4];
    put_be32(p, BaudRate);
    VCI_CAN_OBJ f = command(NodeAddr, code, p, 4);
    if (!send(DevIndex, CANIndex, &f, 1)) return CBL_ERR_TRANSFER;
    // Fails when the channel has no reader thread, so CBL_Config must have started it. The request
    // has to be sent before this point, while the channel still runs at the old rate.
    if (VCI_ResetCAN(kType, dev(DevIndex), chan(CANIndex)) != 1) return CBL_ERR_TRANSFER;
    // BaudRate is only told to the node. The adapter's own new rate comes from the bit timing in
    // pInitConfig, which the caller must already have set to match.
    bootloader_settings(pInitConfig);
    if (VCI_InitCANEx(kType, dev(DevIndex), chan(CANIndex), pInitConfig) != 1) return CBL_ERR_CONFIG;
    if (!extended_filter(DevIndex, CANIndex)) return CBL_ERR_CONFIG;
    if (VCI_StartCAN(kType, dev(DevIndex), chan(CANIndex)) != 1) return CBL_ERR_TRANSFER;
    // The wait comes after the restart because the node answers at the new rate, which the old
    // channel setup could not receive.
    if (NodeAddr == 0) return ERR_SUCCESS;
    return wait_ack(DevIndex, CANIndex, NodeAddr, code, TimeOut, nullptr);
}

int32_t CBL_CloseDevice(int32_t DevIndex) {
    if (DevIndex < 0) return ERR_CLOSE_DEVICE;
    // The results are ignored on purpose: a channel that was never started returns 0 here, and
    // that must not keep the adapter from being closed.
    VCI_ResetCAN(kType, dev(DevIndex), 0);
    VCI_ResetCAN(kType, dev(DevIndex), 1);
    return VCI_CloseDevice(kType, dev(DevIndex)) == 1 ? ERR_SUCCESS : ERR_CLOSE_DEVICE;
}
