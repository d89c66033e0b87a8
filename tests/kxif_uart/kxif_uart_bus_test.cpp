// The UART string commands end to end against the simulated UART: the line
// settings it records, transfers that loop back or get a scripted answer,
// and adapter 0 as the only adapter the family reaches.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "USART_dllInterface.h"
#include "adc_dllInterface.h"
#include "can_driver.h"
#include "gpio_dllInterface.h"
#include "kxif_device.h"
#include "pelbin_sim/sim.h"
#include "uart_model.h"
#include "usart_driver.h"
#if __has_include("I2C_dllInterface.h")
#include "I2C_dllInterface.h"
// Defined only when the header is found, so the adapter 0 test compiles its I2C selection step
// only where that header exists.
#define HAVE_I2C_SELECT 1
#endif
#if __has_include("SPI_dllInterface.h")
#include "SPI_dllInterface.h"
#define HAVE_SPI_SELECT 1
#endif

namespace {

namespace sim = pelbin::sim;
using Bytes = std::vector<uint8_t>;

// Every test starts from a reset simulator with one default adapter that is already enumerated and
// opened. A test that builds another bench has to call open_all() again.
class UartBus : public ::testing::Test {
protected:
    // Opens every adapter of the bench through the string commands.
    void open_all() {
        // A failed ASSERT here leaves only this helper. During SetUp gtest then skips the test
        // body, but a test that calls open_all() itself carries on.
        ASSERT_EQ(run(KXIF_USB_EnumBoard, "9"), sim::adapter_count());
        for (int i = 0; i < sim::adapter_count(); ++i) ASSERT_EQ(run(KXIF_OpenDevice, std::to_string(i)), 0) << out;
    }
    void SetUp() override {
        sim::reset();
        sim::add_adapter({});
        open_all();
    }
    // The command takes char*, so it gets a writable copy of the input. The text ends at the first
    // NUL; a command that writes nothing leaves out as 3000 '~', which is how an empty text
    // differs from no text.
    int32_t run(int32_t (*command)(char*, char*), const std::string& in) {
        std::string copy = in;
        std::string buf(3000, '~');
        const int32_t rc = command(copy.data(), buf.data());
        out = buf.substr(0, buf.find('\0'));
        return rc;
    }
    static sim::UartModel& uart(int adapter = 0) {
        sim::UartModel* m = sim::model<sim::UartModel>(adapter);
        if (m == nullptr) throw std::runtime_error("no UART model");
        return *m;
    }
    // Joins the bytes as decimal fields, so {1, 2} gives "1|2". The longest piece, "|255", fits f
    // with its NUL.
    static std::string fields(const Bytes& bytes) {
        std::string s;
        char f[8];
        for (size_t i = 0; i < bytes.size(); ++i) {
            std::snprintf(f, sizeof f, "%s%u", i ? "|" : "", unsigned(bytes[i]));
            s += f;
        }
        return s;
    }
    std::string out;
};

TEST_F(UartBus, InitSetsTheLineOfTheChannel) {
    // The fields are channel, baud rate, stop bits, word length, parity and mode; the checks below
    // follow that order after the channel.
    ASSERT_EQ(run(KXIF_USART_Init, "2|115200|1|8|0|0x0C"), 0);
    const sim::UartLine l = uart().line(2);
    EXPECT_TRUE(l.configured);
    EXPECT_EQ(l.baud_rate, 115200u);
    EXPECT_EQ(l.stop_bits, 1);
    EXPECT_EQ(l.word_length, 8);
    EXPECT_EQ(l.parity, 0);
    EXPECT_EQ(l.mode, 0x0C);
    EXPECT_EQ(uart().served_channel(), 2);

    // Neither refused init may disturb the line set above, so channel 2 must still be the served
    // one afterwards.
    EXPECT_EQ(run(KXIF_USART_Init, "1|0|1|8|0|0"), -10) << "baud rate 0 is refused";
    EXPECT_EQ(run(KXIF_USART_Init, "4|9600|1|8|0|0"), -10) << "the adapter has channels 0..3";
    EXPECT_EQ(uart().served_channel(), 2);
}

TEST_F(UartBus, WrittenBytesLoopBackAndAreRead) {
    EXPECT_EQ(run(KXIF_USART_WriteData, "1|2"), -10) << "no line set yet";
    EXPECT_EQ(out, "");
    ASSERT_EQ(run(KXIF_USART_Init, "0|9600|1|8|0|0"), 0);
    ASSERT_EQ(run(KXIF_USART_WriteData, "0x48|0x69|0x21"), 0);
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), 0);
    EXPECT_EQ(out, "0x48|0x69|0x21");
    // The first read took all three bytes, so a second one finds nothing.
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), -7);
    EXPECT_EQ(out, "no data");
}

TEST_F(UartBus, ALongWriteIsOneTransferReadBackIn505ByteSteps) {
    ASSERT_EQ(run(KXIF_USART_Init, "1|115200|1|8|0|0"), 0);
    // 1021 is 2 * 510 + 1, the smallest size that needs three packages. Bytes 510 apart differ in
    // this pattern, so swapped packages would show up in the comparison.
    Bytes data(1021);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 3 + 1);
    ASSERT_EQ(run(KXIF_USART_WriteData, fields(data)), 0);

    const auto t = uart().transfers();
    // The model joins the three packages into one transfer. Their pack numbers count down to 0,
    // which marks the last one.
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].channel, 1);
    EXPECT_EQ(t[0].bytes, data);
    ASSERT_EQ(t[0].packages.size(), 3u);
    EXPECT_EQ(t[0].packages[0].pack, 2);
    EXPECT_EQ(t[0].packages[1].pack, 1);
    EXPECT_EQ(t[0].packages[2].pack, 0);
    EXPECT_EQ(t[0].packages[2].size, 1u);
    EXPECT_EQ(uart().sequence_errors(), 0u);

    std::string all;
    // The steps add up to 1021. Each byte takes four characters plus a separator except after the
    // last, so 505 bytes give 2524 characters and 11 give 54.
    for (size_t expected : {505u, 505u, 11u}) {
        ASSERT_EQ(run(KXIF_USART_ReadData, ""), 0);
        EXPECT_EQ(out.size(), expected * 5 - 1);
        all += (all.empty() ? "" : "|") + out;
    }
    std::string want;
    char f[8];
    for (size_t i = 0; i < data.size(); ++i) {
        std::snprintf(f, sizeof f, "%s0x%02X", i ? "|" : "", unsigned(data[i]));
        want += f;
    }
    EXPECT_EQ(all, want);
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), -7);
}

TEST_F(UartBus, AScriptedPeerAnswersItsMatch) {
    sim::load_bench_text(R"(
clock = "virtual"
[[adapters]]
serial = "PB2026U00001"
[adapters.uart]
peer = "script"
[[adapters.uart.replies]]
match = [0x01, 0x03, 0x00, 0x10]
reply = [0x01, 0x03, 0x02, 0x12, 0x34]
)");
    // SetUp opened only its own adapter; the bench just loaded has to be enumerated and opened
    // before use.
    open_all();
    ASSERT_EQ(run(KXIF_USART_Init, "0|19200|1|8|2|0"), 0);
    ASSERT_EQ(run(KXIF_USART_WriteData, "1|3|0|0x10"), 0);
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), 0);
    EXPECT_EQ(out, "0x01|0x03|0x02|0x12|0x34");
    // The last byte differs from the match, 0x11 instead of 0x10. A scripted peer does not loop
    // bytes back either, so the read stays empty.
    ASSERT_EQ(run(KXIF_USART_WriteData, "1|3|0|0x11"), 0);
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), -7) << "no answer to another transfer";
    EXPECT_EQ(out, "no data");
}

// Other families' selections never move the UART commands off adapter 0.
TEST_F(UartBus, UartAlwaysAddressesAdapterZero) {
    sim::reset();
    sim::add_adapter({});
    sim::AdapterSettings second;
    second.serial = "PB0000000002";
    sim::add_adapter(second);
    open_all();
    // CAN is moved by writing its record directly, the other families through their select
    // commands.
    CAN_Data.deviceNumber = 1;
    EXPECT_EQ(run(KXIF_GPIO_SelectDevice, "1"), 0) << out;
    EXPECT_EQ(run(KXIF_ADC_SelectDevice, "1"), 0) << out;
#ifdef HAVE_I2C_SELECT
    EXPECT_EQ(run(KXIF_I2C_SelectDevice, "1"), 0) << out;
#endif
#ifdef HAVE_SPI_SELECT
    EXPECT_EQ(run(KXIF_SPI_SelectDevice, "1"), 0) << out;
#endif
    ASSERT_EQ(run(KXIF_USART_Init, "3|57600|1|8|0|0"), 0);
    ASSERT_EQ(run(KXIF_USART_WriteData, "0x55"), 0);
    EXPECT_EQ(run(KXIF_USART_ReadData, ""), 0);
    EXPECT_EQ(out, "0x55");
    EXPECT_EQ(uart(0).served_channel(), 3);
    EXPECT_EQ(uart(0).transfers().size(), 1u);
    // A served channel of -1 means that no init reached this adapter.
    EXPECT_EQ(uart(1).served_channel(), -1);
    EXPECT_TRUE(uart(1).transfers().empty());
    size_t uart_frames_on_1 = 0;
    // Masking off the low byte catches the whole UART group, such as init 0x0C00 and write 0x0C02,
    // even if the model recorded no transfer for a frame.
    for (const auto& f : sim::received_frames(1))
        if ((f.message & 0xFF00) == 0x0C00) ++uart_frames_on_1;
    EXPECT_EQ(uart_frames_on_1, 0u);
    EXPECT_EQ(USART_Data.deviceNumber, 0);
}

}  // namespace
