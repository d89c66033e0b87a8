// Feeds arbitrary input texts, and arbitrary adapter answers, to the string
// commands of every family (I2C, SPI, GPIO, ADC, UART) and the adapter
// commands. Whatever the text and the adapter say, a command
// must not crash, hang or write past the longest output text its header
// documents: the output buffer is followed by a guard area that must stay
// untouched.
//
// Input: byte 0 picks the command (bits 0..6) and whether the adapter's
// models answer too (bit 7; otherwise only the scripted answers come);
// then the input text up to a NUL; the rest is a sequence of IN transfers,
// each a 2-byte little-endian length and its bytes, returned ahead of
// anything the models produce.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "I2C_dllInterface.h"
#include "SPI_dllInterface.h"
#include "USART_dllInterface.h"
#include "adc_dllInterface.h"
#include "gpio_dllInterface.h"
#include "kxif_device.h"
#include "pelbin_sim/sim.h"

namespace sim = pelbin::sim;

namespace {

constexpr size_t kGuard = 64;
constexpr char kFill = '\xA5';

// A command and the room its header documents for the output text, the
// terminating NUL included.
struct Command {
    int32_t (*run)(char*, char*);
    size_t out_size;
};

const Command kCommands[] = {
    {KXIF_USART_Init, 23 + 1},
    {KXIF_USART_WriteData, 23 + 1},
    {KXIF_USART_ReadData, 2524 + 1},
    {KXIF_GPIO_Init, 23 + 1},
    {KXIF_GPIO_WriteData, 23 + 1},
    {KXIF_GPIO_ReadData, 23 + 1},
    {KXIF_GPIO_SelectDevice, 47 + 1},
    {KXIF_ADC_Init, 23 + 1},
    {KXIF_ADC_ReadData, 28671 + 1},
    {KXIF_ADC_SelectDevice, 47 + 1},
    {KXIF_I2C_Init, 31 + 1},
    {KXIF_I2C_SoftTimeSet, 23 + 1},
    {KXIF_I2C_WriteData, 23 + 1},
    {KXIF_I2C_ReadData, 2524 + 1},
    {KXIF_I2C_SelectDevice, 47 + 1},
    {KXIF_SPI_Init, 23 + 1},
    {KXIF_SPI_WriteData, 23 + 1},
    {KXIF_SPI_ReadData, 327674 + 1},
    {KXIF_SPI_WriteReadData, 513999 + 1},
    {KXIF_SPI_WriteBits, 29 + 1},
    {KXIF_SPI_ReadBits, 65535 + 1},
    {KXIF_SPI_WriteReadBits, 822400 + 1},
    {KXIF_SPI_SelectDevice, 47 + 1},
    {KXIF_USB_EnumBoard, 4 + 5 * 1000 + 1},
    {KXIF_OpenDevice, 36 + 1},
    {KXIF_CloseDevice, 36 + 1},
};
constexpr size_t kCommandCount = sizeof kCommands / sizeof kCommands[0];

// One adapter, opened through the string commands.
void setup(bool live) {
    sim::reset();
    sim::add_adapter({});
    sim::set_logging(false);
    char index[] = "0";
    char text[64];
    KXIF_USB_EnumBoard(index, text);
    KXIF_OpenDevice(index, text);
    sim::set_silent(0, !live);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const Command& command = kCommands[(data[0] & 0x7F) % kCommandCount];
    setup((data[0] & 0x80) != 0);

    // The text, up to a NUL or the end; commands that split in place get
    // this writable copy.
    const auto* text_begin = reinterpret_cast<const char*>(data + 1);
    const size_t text_len = strnlen(text_begin, size - 1);
    std::vector<char> in(text_begin, text_begin + text_len);
    in.push_back('\0');

    for (size_t i = 1 + text_len + 1; i + 2 <= size;) {
        size_t n = data[i] | (static_cast<size_t>(data[i + 1]) << 8);
        i += 2;
        n = n > size - i ? size - i : n;
        sim::queue_in(0, sim::Endpoint::BulkIn, std::vector<uint8_t>(data + i, data + i + n));
        i += n;
    }

    std::vector<char> out(command.out_size + kGuard, kFill);
    command.run(in.data(), out.data());
    // The text ends within the documented room, and nothing lies past it.
    if (std::memchr(out.data(), '\0', command.out_size) == nullptr) {
        // A command that wrote no text leaves the buffer as it was.
        for (size_t i = 0; i < command.out_size; ++i)
            if (out[i] != kFill) std::abort();
    }
    for (size_t i = command.out_size; i < out.size(); ++i)
        if (out[i] != kFill) std::abort();
    return 0;
}
