// Feeds arbitrary adapter answers to the library's reading calls. Whatever
// the adapter sends, a call must not crash, hang or write outside the
// buffer it was given: each destination is followed by a guard area that
// must stay untouched.
//
// Input: byte 0 picks the call, byte 1 a length parameter; the rest is a
// sequence of IN transfers, each a 2-byte little-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Control1Wire.h"
#include "ControlADC.h"
#include "ControlCAN.h"
#include "ControlCNT.h"
#include "ControlGPIO.h"
#include "ControlI2C.h"
#include "ControlPMBus.h"
#include "ControlSDI.h"
#include "ControlSMBus.h"
#include "ControlSPI.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;

namespace {

constexpr size_t kGuard = 64;
constexpr uint8_t kFill = 0xA5;

// A destination of n bytes with kGuard fill bytes behind it. With n = 0, data() still points at
// the guard, so a call given no room gets a real pointer and a stray write shows up.
struct Guarded {
    explicit Guarded(size_t n) : size(n), bytes(n + kGuard, kFill) {}
    uint8_t* data() { return bytes.data(); }
    // Call this after the library call returns. It looks only at the guard, since the first `size`
    // bytes may hold anything, and abort() makes the fuzzer record the input as a crash.
    void check() const {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != kFill) std::abort();
    }
    size_t size;
    std::vector<uint8_t> bytes;
};

// Runs for every input, so that a result depends on that input alone and can be replayed.
void setup() {
    sim::reset();
    sim::add_adapter({});
    VII_ScanDevice(1);
    VII_OpenDevice(VII_USBI2C, 0, 0);
    // Must follow the scan and the open: those two need the simulator's own answers, while the
    // call under test should get only the queued transfers.
    sim::set_silent(0, true);
    sim::set_logging(false);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    setup();
    // Values without a case of their own (6, 7 and 25 to 31) fall to the default, the board
    // information call.
    const uint8_t call = data[0] % 32;
    const uint16_t len = static_cast<uint16_t>(data[1] * 41);  // spans 0 .. 10455
    // Transfers are queued in input order before the call is made. A single byte left at the end
    // cannot form a length and is dropped; a length of 0 queues an empty transfer.
    for (size_t i = 2; i + 2 <= size;) {
        size_t n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
        i += 2;
        // Cuts a length that runs past the input to what is left: a length of 500 with 20 bytes
        // remaining queues those 20. The subtraction cannot wrap, because the loop condition keeps
        // i at or below size.
        n = n > size - i ? size - i : n;
        sim::queue_in(0, sim::Endpoint::BulkIn, std::vector<uint8_t>(data + i, data + i + n));
        i += n;
    }
    // Return codes are ignored throughout: a call may fail or succeed on such answers, and only
    // its writes are checked.
    switch (call) {
        case 0: {
            Guarded buf(len);
            VII_ReadBytes(VII_USBI2C, 0, 0, 0x50, 0, buf.data(), len);
            buf.check();
            break;
        }
        case 1: {
            Guarded buf(len);
            uint8_t w[4] = {1, 2, 3, 4};
            VII_WriteReadBytes(VII_USBI2C, 0, 0, 0x50, 0, w, 4, 0, buf.data(), len, 0);
            buf.check();
            break;
        }
        case 2: {
            // This call takes no capacity, so the buffer has the largest read length, and the
            // count it reports is guarded separately.
            Guarded buf(VII_MAX_READ_LEN);
            Guarded n(sizeof(uint16_t));
            VII_SlaveReadBytes(VII_USBI2C, 0, 0, buf.data(), reinterpret_cast<uint16_t*>(n.data()));
            buf.check();
            n.check();
            break;
        }
        case 3: {
            Guarded n(sizeof(uint16_t));
            VII_SlaveWriteRemain(VII_USBI2C, 0, 0, reinterpret_cast<uint16_t*>(n.data()));
            n.check();
            break;
        }
        case 4: {
            Guarded buf(len);
            VII_PinEventReadBytes(VII_USBI2C, 0, 0, 1, 1, 0x50, 0, buf.data(), len, 100);
            buf.check();
            break;
        }
        case 5: {
            // Keeps the count within 0 to 2099: data[1] = 100 gives len 4100 and a count of 2000.
            int32_t count = len % 2100;
            Guarded buf(static_cast<size_t>(count));
            VII_ReadUserData(VII_USBI2C, 0, 0, buf.data(), count);
            buf.check();
            break;
        }
        case 8: {
            Guarded buf(len);
            VSI_ReadBytes(VSI_USBSPI, 0, 0, buf.data(), len);
            buf.check();
            break;
        }
        case 9: {
            Guarded buf(len);
            uint8_t w[2] = {0x9F, 0};
            VSI_BlockWriteReadBytes(VSI_USBSPI, 0, 0, w, 2, buf.data(), len, 1, 0);
            buf.check();
            break;
        }
        case 10: {
            // One to four blocks, never zero, so the division below is defined. With data[1] = 10,
            // len is 410, blocks is 3 and size is 136, which makes a buffer of 408 bytes.
            const uint16_t blocks = static_cast<uint16_t>(1 + data[1] % 4);
            // Hides the function's own `size`, which is no longer needed once the transfers are
            // queued.
            const uint16_t size = static_cast<uint16_t>(len / blocks);
            Guarded buf(static_cast<size_t>(size) * blocks);
            VSI_BlockReadBytes(VSI_USBSPI, 0, 0, buf.data(), size, blocks, 0);
            buf.check();
            break;
        }
        case 11: {
            // A bit string of len characters and its terminator.
            Guarded buf(static_cast<size_t>(len) + 1);
            VSI_ReadBits(VSI_USBSPI, 0, 0, buf.data(), len);
            buf.check();
            break;
        }
        case 12: {
            // Between 0 and 1024 words of two bytes each: data[1] = 30 gives len 1230, so 205
            // words and a buffer of 410 bytes.
            const uint16_t words = static_cast<uint16_t>(len % 1025);
            Guarded buf(static_cast<size_t>(words) * 2);
            VSI_MW_ReadBytes(VSI_USBSPI, 0, 0, 0, reinterpret_cast<uint16_t*>(buf.data()), words);
            buf.check();
            break;
        }
        case 13: {
            // The call is given no capacity for its data either, so the room is the header's
            // constant; the count is an int32_t here, not a uint16_t.
            Guarded buf(VSI_SLAVE_READ_SIZE);
            Guarded n(sizeof(int32_t));
            VSI_SlaveReadBytes(VSI_USBSPI, 0, buf.data(), reinterpret_cast<int32_t*>(n.data()), 10);
            buf.check();
            n.check();
            break;
        }
        case 14: {
            Guarded buf(len);
            VSI_FlashReadBytes(VSI_USBSPI, 0, 0, buf.data(), len);
            buf.check();
            break;
        }
        case 15: {
            Guarded status(sizeof(VCI_CAN_STATUS));
            // The lowest bit of the parameter byte picks channel 0 or 1.
            VCI_ReadCANStatus(VCI_USBCAN2, 0, data[1] & 1, reinterpret_cast<PVCI_CAN_STATUS>(status.data()));
            status.check();
            break;
        }
        case 16: {
            Guarded v(sizeof(uint16_t));
            VGI_ReadDatas(1, 0, 0xFFFF, reinterpret_cast<uint16_t*>(v.data()));
            v.check();
            break;
        }
        case 17: {
            // The channel mask sizes the read: init first (its status comes
            // from the input too).
            VAI_InitADC(1, 0, data[1], 10);
            const uint16_t samples = static_cast<uint16_t>(len % 700);
            // Room for eight channels of two bytes per sample, the most an 8-bit mask can select,
            // so the size holds whichever bits are set. At the limit of 699 samples that is 11184
            // bytes.
            Guarded buf(static_cast<size_t>(samples) * 2 * 8);
            VAI_ReadDatas(1, 0, samples, reinterpret_cast<uint16_t*>(buf.data()));
            buf.check();
            break;
        }
        case 18: {
            // One 32-bit slot for each of four counters, whatever mask data[1] passes, so a write
            // beyond the fourth lands in the guard.
            Guarded v(4 * sizeof(uint32_t));
            CNT_GetCounter(1, 0, data[1], reinterpret_cast<uint32_t*>(v.data()));
            v.check();
            break;
        }
        case 19: {
            Guarded v(1);
            KX_OW_Read_Byte(1, 0, v.data());
            v.check();
            break;
        }
        case 20: {
            Guarded v(sizeof(uint16_t));
            SMBus_ReadWordProtocol(1, 0, 0, 0x50, 0, reinterpret_cast<uint16_t*>(v.data()), 0);
            v.check();
            break;
        }
        case 21: {
            // The count comes back in a single byte and so cannot exceed 255, which is the room
            // given.
            Guarded buf(255);
            Guarded n(1);
            SMBus_BlockRead(1, 0, 0, 0x50, 0, buf.data(), n.data(), 0);
            buf.check();
            n.check();
            break;
        }
        case 22: {
            Guarded buf(255);
            Guarded n(1);
            uint8_t w[3] = {1, 2, 3};
            PMBus_BlockProcessCall(1, 0, 0, 0x40, 0x30, w, 3, buf.data(), n.data(), 0);
            buf.check();
            n.check();
            break;
        }
        case 23: {
            Guarded v(1);
            SMBus_ReadByte(1, 0, 0, 0x50, v.data(), 0);
            v.check();
            break;
        }
        case 24: {
            // The caller's room for a response: what the reply frame can hold
            // (102800 bytes less its header) and the NUL.
            Guarded respond(102800 - 7 + 1);
            // A string literal brings its own NUL, and the array makes it writable, as the call
            // takes a plain uint8_t pointer.
            uint8_t cmd[] = "0D0!";
            SDI_SendCmd(1, 0, 0, cmd, respond.data(), data[1] & 1);
            respond.check();
            break;
        }
        default: {
            // The structure is filled through a cast into guarded bytes, so a string field written
            // past the end of the structure would be caught.
            Guarded info(sizeof(VII_BOARD_INFO));
            VII_ReadBoardInfo(0, reinterpret_cast<PVII_BOARD_INFO>(info.data()));
            info.check();
            break;
        }
    }
    return 0;
}
