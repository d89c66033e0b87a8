// SDI-12 calls. Device types 1 and 2.
//
// Requests (packet number 0):
//   0x0F00 init      port                                   status 6
//   0x0F02 command   port, the command characters through the first '!',
//                    each with bit 7 set for even parity    reply (header,
//                    then payload): status 6, the response line
// Both hold the library lock from the send to the end of the answer.
#include "ControlSDI.h"

#include <bit>
#include <cstring>
#include <memory>

#include "family_call.h"
#include "sdi12crc.h"

using namespace family;

namespace {

constexpr size_t kMaxCommand = 511;
constexpr int32_t kResponseText = sdi12CRC::MAX_D_COMMAND_RESPONSE_SIZE;

bool type_ok(int32_t DevType) { return DevType == 1 || DevType == 2; }

// Seven data bits with even parity in bit 7.
uint8_t with_parity(uint8_t c) {
    const uint8_t data = c & 0x7F;
    return (std::popcount(data) & 1) ? static_cast<uint8_t>(data | 0x80) : data;
}

}  // namespace

int32_t SDI_ScanDevice(uint8_t NeedInit) { return board_scan(NeedInit); }

int32_t SDI_OpenDevice(int32_t DevType, int32_t DevIndex, int32_t /*Reserved*/) {
    return board_open(type_ok(DevType), DevIndex, true);
}

int32_t SDI_CloseDevice(int32_t DevType, int32_t DevIndex) { return board_close(type_ok(DevType), DevIndex); }

int32_t SDI_InitSDI(int32_t DevType, int32_t DevIndex, uint8_t SDIIndex) {
    const int32_t rc = check_call(type_ok(DevType), DevIndex, true, SDIIndex <= 1);
    if (rc != ERR_SUCCESS) return rc;
    LibraryLock guard(DevIndex);
    return send_expect(DevIndex, MSG_KX_SDI12_INIT, &SDIIndex, 1, MSG_MSG_EXECUT_OK);
}

int32_t SDI_SendCmd(int32_t DevType, int32_t DevIndex, uint8_t SDIIndex, uint8_t* pCommand, uint8_t* pRespond,
                    uint8_t CheckCRC) {
    int32_t rc = check_call(type_ok(DevType), DevIndex);
    if (rc != ERR_SUCCESS) return rc;
    if (SDIIndex > 1) return ERR_DATA_FORMAT;
    if (pCommand == nullptr || pRespond == nullptr) return ERR_PARAMETER_NULL;
    // Looked at no further than one character past the longest command.
    const char* text = reinterpret_cast<const char*>(pCommand);
    const size_t len = strnlen(text, kMaxCommand + 1);
    const char* bang = static_cast<const char*>(std::memchr(text, '!', len));
    if (bang == nullptr || len > kMaxCommand) return ERR_DATA_FORMAT;

    uint8_t request[1 + kMaxCommand];
    request[0] = SDIIndex;
    const size_t count = static_cast<size_t>(bang - text) + 1;
    for (size_t i = 0; i < count; ++i) request[1 + i] = with_parity(pCommand[i]);

    uint8_t* reply_data = receive_buffer();
    if (reply_data == nullptr) return ERR_USB_READ;
    Reply reply;
    {
        LibraryLock guard(DevIndex);
        rc = send_request(DevIndex, MSG_KX_SDI12_SEND_CMD, request, static_cast<int32_t>(1 + count));
        if (rc != ERR_SUCCESS) return rc;
        // A reply that cannot be read is reported as -5, like a failed send.
        if (read_reply(DevIndex, ReplyKind::Split, reply_data, RECEIVE_BUFFER_SIZE, &reply) != ERR_SUCCESS)
            return ERR_USB_WRITE;
    }
    if (reply.status != MSG_MSG_EXECUT_OK || reply.stored < 2) return ERR_EXECUTE_CMD;
    int32_t end = 0;
    for (int32_t j = 2; j <= reply.stored; ++j) {
        if (reply_data[j - 2] == '\r' && reply_data[j - 1] == '\n') {
            end = j;
            break;
        }
    }
    if (end == 0) return ERR_NO_DATA;
    std::memcpy(pRespond, reply_data, static_cast<size_t>(end));
    pRespond[end] = 0;
    if (CheckCRC == 0) return ERR_SUCCESS;
    // The check works on a 512-byte text: a longer response cannot be
    // verified and counts as a failed check.
    if (end + 1 > kResponseText) return ERR_DEVICE_NOT_AVAILABLE;
    auto checker = std::make_unique<sdi12CRC>();
    char work[kResponseText];
    std::memcpy(work, pRespond, static_cast<size_t>(end) + 1);
    return checker->checkCRC(work) ? ERR_SUCCESS : ERR_DEVICE_NOT_AVAILABLE;
}
