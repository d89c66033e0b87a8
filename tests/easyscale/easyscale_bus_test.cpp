// EasyScale calls end to end: the simulated device receives the bytes a
// transmit sends and acknowledges them, and a refusal stops the transmit.
#include <gtest/gtest.h>

#include "EasyScale.h"
#include "easyscale_model.h"
#include "pelbin_sim/sim.h"

namespace {

namespace sim = pelbin::sim;

// Objects sent by VEI_Transmit are followed into a simulated EasyScale device, which records what
// it receives. Channel 1 must be set up with VEI_InitES first, otherwise the transmit is refused.
// The test then sends three objects twice: once with all accepted, and once with a refusal in the
// middle.
TEST(EasyScaleBus, TheDeviceReceivesEachObjectUntilARefusal) {
    sim::reset();
    sim::add_adapter({});
    sim::EasyScaleModel* es = sim::model<sim::EasyScaleModel>(0);
    ASSERT_NE(es, nullptr);
    ASSERT_EQ(VEI_ScanDevice(1), 1);
    ASSERT_EQ(VEI_OpenDevice(7, 0, 0), ERR_SUCCESS);
    VEI_ES_OBJ objs[3]{};
    for (int i = 0; i < 3; ++i) {
        objs[i].DevAddr = 0x72;
        objs[i].RFA = 1;
        objs[i].SubAddr = static_cast<uint8_t>(i);
        objs[i].Data = static_cast<uint8_t>(0x10 + i);
    }
    EXPECT_EQ(VEI_Transmit(0, 0, 1, objs, 1), ERR_EXECUTE_CMD) << "channel 1 is not set up";
    VEI_ES_TIMING t{};
    t.TStart = 3;
    ASSERT_EQ(VEI_InitES(0, 0, 1, 1, &t), ERR_SUCCESS);
    ASSERT_TRUE(es->channel_config(1).has_value());
    es->clear();
    ASSERT_EQ(VEI_Transmit(0, 0, 1, objs, 3), ERR_SUCCESS);
    auto got = es->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].sub_address, 2);
    EXPECT_EQ(got[2].data, 0x12);
    EXPECT_TRUE(got[2].rfa);

    es->clear();
    // Counting starts afresh after the clear, so the second object is refused. The device records
    // it all the same, which is why two entries are expected and the second is marked as not
    // accepted.
    es->fail_at(2);
    EXPECT_EQ(VEI_Transmit(0, 0, 1, objs, 3), ERR_EXECUTE_CMD);
    got = es->received();
    ASSERT_EQ(got.size(), 2u) << "the third object is never sent";
    EXPECT_TRUE(got[0].accepted);
    EXPECT_FALSE(got[1].accepted);
}

}  // namespace
