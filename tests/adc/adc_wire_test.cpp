// ADC calls against a scripted adapter: the init request and status, the
// size of a read from the process-wide channel mask, and the raw read.
#include <string>
#include <vector>

#include "ControlADC.h"
#include "support/scripted_adapter.h"

namespace {

using pelbin::test::Bytes;
namespace sim = pelbin::sim;

// Checks the frames the ADC calls send and how they judge the replies. A test queues a reply with
// status() or answer() before the call that consumes it, then inspects frames() or transfers(),
// with mark() separating one phase from the next. The fixture opens board 0 but selects no
// channels, so a read needs an init first to have a size.
class AdcWire : public pelbin::test::ScriptedAdapter {
protected:
    void SetUp() override {
        start([] { return VAI_ScanDevice(1) == 1 && VAI_OpenDevice(1, 0, 0) == ERR_SUCCESS; });
    }
    // Initialises with the mask and forgets what that sent.
    void init(uint8_t mask) {
        status(36);
        ASSERT_EQ(VAI_InitADC(1, 0, mask, 10), ERR_SUCCESS);
        mark();
    }
};

TEST_F(AdcWire, InitSendsMaskAndPeriodAndJudgesStatus36) {
    status(36);
    EXPECT_EQ(VAI_InitADC(1, 0, 0x03, 1000), ERR_SUCCESS);
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0A00u);
    EXPECT_EQ(f.pack, 0);
    // After the mask comes the period in four bytes, high byte first: 1000 is 0x000003E8.
    EXPECT_EQ(f.payload, (Bytes{0x03, 0, 0, 0x03, 0xE8}));
    mark();
    status(37);
    EXPECT_EQ(VAI_InitADC(2, 0, 0x01, 1), ERR_EXECUTE_CMD);
    // The single queued status went to the call above, so this one gets no reply and ends in the
    // same error.
    EXPECT_EQ(VAI_InitADC(2, 0, 0x01, 1), ERR_EXECUTE_CMD) << "no status at all";
}

TEST_F(AdcWire, ReadIsAShortFrameAnsweredByRawSamples) {
    init(0x05);  // two channels
    Bytes samples(400);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<uint8_t>(i);
    answer(samples);
    // 100 samples of two channels at two bytes each make 400 bytes, or 200 elements; the extra one
    // is a sentinel against overruns.
    std::vector<uint16_t> data(201, 0xEEEE);
    ASSERT_EQ(VAI_ReadDatas(1, 0, 100, data.data()), ERR_SUCCESS);
    const sim::ReceivedFrame f = only_frame();
    EXPECT_EQ(f.message, 0x0A02u);
    EXPECT_EQ(f.payload, (Bytes{0, 0, 0, 100}));
    const auto writes = transfers(sim::Op::BulkWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size, 11) << "header and four payload bytes only";
    EXPECT_EQ(writes[0].timeout, 500);
    const auto reads = transfers(sim::Op::BulkRead);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].size, 400);
    EXPECT_EQ(reads[0].timeout, 10000);
    // Bytes as they came, no byte-order conversion.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(data.data()), reinterpret_cast<uint8_t*>(data.data()) + 400), samples);
    EXPECT_EQ(data[200], 0xEEEE) << "nothing beyond the samples";
}

TEST_F(AdcWire, ByteCountLimitsAndShortReads) {
    init(0xFF);
    std::vector<uint16_t> data(5200);
    answer(Bytes(10240, 1));
    // Eight channels at two bytes make 16 bytes per sample, so 640 samples give 10240 bytes, the
    // largest size accepted; 641 would need 10256.
    EXPECT_EQ(VAI_ReadDatas(1, 0, 640, data.data()), ERR_SUCCESS);
    mark();
    EXPECT_EQ(VAI_ReadDatas(1, 0, 641, data.data()), ERR_DATA_FORMAT);
    EXPECT_EQ(VAI_ReadDatas(1, 0, 0, data.data()), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());
    answer(Bytes(10, 1));
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data.data()), ERR_USB_READ) << "10 of 16 bytes";
    mark();
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data.data()), ERR_USB_READ) << "nothing came";
    sim::inject(0, {sim::Endpoint::BulkOut, sim::FaultKind::IoError, 1, 0});
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data.data()), ERR_USB_WRITE);
}

// The mask is the library's, not the board's: the last initialisation that
// passed its checks sizes every read, on any board, even when the adapter
// refused it.
TEST_F(AdcWire, TheChannelMaskIsProcessWide) {
    uint16_t data[64] = {};
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data), ERR_DATA_FORMAT) << "before any initialisation";
    EXPECT_TRUE(frames().empty());
    init(0x03);
    // Had this call stored its mask 0x0F, the read below would ask for 8 bytes instead of 4.
    EXPECT_EQ(VAI_InitADC(1, 1, 0x0F, 1), ERR_NOT_OPEN) << "a board that is not open";
    answer(Bytes(4, 0));
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data), ERR_SUCCESS);
    EXPECT_EQ(transfers(sim::Op::BulkRead).at(0).size, 4) << "two channels: the refused call stored nothing";
    status(37);
    EXPECT_EQ(VAI_InitADC(1, 0, 0x01, 1), ERR_EXECUTE_CMD);
    mark();
    answer(Bytes(2, 0));
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data), ERR_SUCCESS);
    EXPECT_EQ(transfers(sim::Op::BulkRead).at(0).size, 2) << "stored before the adapter answered";
    status(36);
    // An empty mask passes initialisation, but it makes the next read zero bytes long, which is
    // refused like a count of 0.
    EXPECT_EQ(VAI_InitADC(1, 0, 0x00, 1), ERR_SUCCESS);
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data), ERR_DATA_FORMAT) << "no channel selected";
}

// Several arguments are wrong at once, so the code returned shows which check comes first: the
// first argument, the open board, the pointer, then the size. The last read has valid arguments
// and fails only because no channel was selected.
TEST_F(AdcWire, CommonChecksInOrder) {
    uint16_t data[4] = {};
    EXPECT_EQ(VAI_InitADC(0, 0, 1, 1), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VAI_InitADC(1, 3, 1, 1), ERR_NOT_OPEN);
    EXPECT_EQ(VAI_ReadDatas(3, 9, 0, nullptr), ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_EQ(VAI_ReadDatas(1, 9, 0, nullptr), ERR_NOT_OPEN);
    EXPECT_EQ(VAI_ReadDatas(1, 0, 0, nullptr), ERR_PARAMETER_NULL) << "the pointer before the size";
    EXPECT_EQ(VAI_ReadDatas(1, 0, 1, data), ERR_DATA_FORMAT);
    EXPECT_TRUE(frames().empty());
}

}  // namespace
