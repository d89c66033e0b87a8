// The adapter commands of the string interface: enumerate, open, close.
#include "kxif_device.h"

#include "kx_bootloader.h"
#include "kxif_text.h"
#include "lock.h"
#include "usb_driver.h"

using namespace kxif;

namespace {

constexpr size_t kInputCopy = 512;
constexpr InputTexts kIndexTexts{"No input data!", "No input data!", "Data input is too more!"};

// Splits the copied input of the open and close commands: exactly one
// field, the adapter index.
int32_t board_index(const char* in, char* copy, Out& o, int32_t* index) {
    char* slots[1];
    Fields fields(slots, 1);
    // Surplus separators do not count as fields: "3|" is accepted as adapter 3, while "3|4" is too
    // many. The number follows C notation, so "0x10" means 16 and "010" means 8.
    const int32_t refused = take_fields(in, copy, kInputCopy, fields, 1, kIndexTexts, o);
    if (refused != ERR_SUCCESS) return refused;
    *index = number<int32_t>(fields[0]);
    return ERR_SUCCESS;
}

}  // namespace

int32_t KXIF_USB_EnumBoard(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    // The whole text is one number: only whether it exceeds 100 matters.
    if (number<long>(in) > 100) return ERR_DATA_FORMAT;
    // The result is both the loop bound and the return value; with zero or less the loop is
    // skipped and out holds the empty text.
    const int32_t n = KX_EnumBoard(1);
    Out o(out);
    o.text("");
    for (int32_t i = 0; i < n; ++i) {
        // The separator goes before each entry but the first, so two adapters give "1,0|1,1" with
        // none trailing.
        if (i > 0) o.text("|");
        o.format("%d,%d", 1, i);
    }
    return n;
}

int32_t KXIF_OpenDevice(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    char copy[kInputCopy];
    Out o(out);
    int32_t n = 0;
    const int32_t rc = board_index(in, copy, o, &n);
    if (rc != ERR_SUCCESS) return rc;
    // Runs before the open, and so also for an index whose open then fails.
    lock_init(n);
    if (KX_OpenBoard(n) != ERR_SUCCESS) {
        o.text("Open device faild! ");
        return ERR_OPEN_DEVICE;
    }
    o.format("Open device %d success!", n);
    return ERR_SUCCESS;
}

// Refused input returns before KX_CloseBoard is reached, with the text already written by the
// splitting step. As in the open command, a driver failure of whatever kind becomes one family
// code.
int32_t KXIF_CloseDevice(char* in, char* out) {
    if (in == nullptr || out == nullptr) return ERR_PARAMETER_NULL;
    char copy[kInputCopy];
    Out o(out);
    int32_t n = 0;
    const int32_t rc = board_index(in, copy, o, &n);
    if (rc != ERR_SUCCESS) return rc;
    if (KX_CloseBoard(n) != ERR_SUCCESS) {
        o.text("Close device faild! ");
        return ERR_CLOSE_DEVICE;
    }
    o.format("Close device %d success!", n);
    return ERR_SUCCESS;
}
