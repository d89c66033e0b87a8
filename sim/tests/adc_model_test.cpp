// AdcModel driven directly with request frames through a recording port.
#include "../models/adc_model.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_port.h"
#include "pelbin_sim/sim.h"

namespace pelbin::sim {
namespace {

using Bytes = std::vector<uint8_t>;

// Both ids are even. HandlesInitAndReadOnly pins that the odd ids next to them and two ids from
// other ranges are left alone.
constexpr uint32_t kInit = 0x0A00, kRead = 0x0A02;

// The period goes out high byte first, behind two zero bytes: init(0x03, 1000) gives 03 00 00 03
// E8. The model insists on exactly these five bytes.
Bytes init(uint8_t mask, uint16_t period) { return {mask, 0, 0, uint8_t(period >> 8), uint8_t(period)}; }
// The count is big-endian too, unlike the samples that come back: 640 goes out as 00 00 02 80.
Bytes read_req(uint16_t n) { return {0, 0, uint8_t(n >> 8), uint8_t(n)}; }

// Little-endian 16-bit values as they arrive.
std::vector<uint16_t> values(const Bytes& b) {
    std::vector<uint16_t> v;
    // Testing i + 1 against the size keeps an empty answer from underflowing and drops an odd last
    // byte. FE 0F becomes 0x0FFE, which is 4094.
    for (size_t i = 0; i + 1 < b.size(); i += 2) v.push_back(uint16_t(b[i] | b[i + 1] << 8));
    return v;
}

// GoogleTest builds a new fixture for each test, so a test starts with no setup and default
// signals. Within one test the model keeps its state from request to request, and several tests
// depend on that.
class AdcModelTest : public ::testing::Test {
protected:
    // One request; every transfer the model answered, as a list.
    std::vector<Bytes> send(uint32_t message, const Bytes& payload) { return port.request(m, message, payload); }
    void setup(uint8_t mask, uint16_t period = 1000) {
        // Status 36 means accepted. A failed ASSERT leaves only this helper, so the test itself
        // runs on after the failure is recorded.
        ASSERT_EQ(send(kInit, init(mask, period)), std::vector<Bytes>{{36}});
    }
    // The single transfer a read answers (empty when it answers nothing).
    Bytes read(uint16_t n) {
        std::vector<Bytes> out = send(kRead, read_req(n));
        // Silence is how the model refuses a read, so it is passed on as an empty result for the
        // caller to judge. Several transfers fail the test here.
        if (out.empty()) return {};
        EXPECT_EQ(out.size(), 1u) << "a read is answered in one transfer";
        return out[0];
    }
    void configure(const std::string& text) {
        const toml::table doc = toml::parse(text);
        // The section points into doc, so doc has to live until configure returns. Errors thrown
        // by the model pass through to the caller, which the test of malformed sections needs.
        const toml::table* section = doc["adapters"]["adc"].as_table();
        ASSERT_NE(section, nullptr);
        m.configure(*section);
    }

    AdcModel m;
    FakePort port;
};

TEST_F(AdcModelTest, HandlesInitAndReadOnly) {
    EXPECT_TRUE(m.handles(0x0A00));
    EXPECT_TRUE(m.handles(0x0A02));
    for (uint32_t id : {0x0A01u, 0x0A03u, 0x0A04u, 0x0600u, 0x0B00u}) EXPECT_FALSE(m.handles(id)) << std::hex << id;
}

TEST_F(AdcModelTest, InitIsAnsweredWithStatus36Or37) {
    struct Case {
        Bytes payload;
        uint8_t status;
    };
    // The order matters: the second case is the last one accepted, so mask 0xFF and period 1 must
    // still stand after the five refusals that follow it.
    const Case cases[] = {
        {{0x03, 0x00, 0x00, 0x03, 0xE8}, 36},
        {{0xFF, 0x00, 0x00, 0x00, 0x01}, 36},
        {{0x00, 0x00, 0x00, 0x03, 0xE8}, 37},  // no channel
        {{0x03, 0x00, 0x00, 0x00, 0x00}, 37},  // period 0
        {{0x03, 0x00, 0x00, 0x03}, 37},
        {{0x03, 0x00, 0x00, 0x03, 0xE8, 0x00}, 37},
        {{}, 37},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        EXPECT_EQ(send(kInit, c.payload), std::vector<Bytes>{{c.status}});
    }
    EXPECT_EQ(m.mask(), 0xFF) << "refused inits keep the last accepted setup";
    EXPECT_EQ(m.period_us(), 1);
    setup(0x03, 1000);
    EXPECT_EQ(m.mask(), 0x03);
    EXPECT_EQ(m.period_us(), 1000);
}

TEST_F(AdcModelTest, NothingIsAnsweredBeforeInitOrForBadReads) {
    EXPECT_TRUE(send(kRead, read_req(16)).empty()) << "no setup";
    setup(0x05);
    // In turn: a count of zero, one byte too few, one byte too many, and no payload. None of them
    // may move the counters checked below.
    for (const Bytes& p : {Bytes{0, 0, 0, 0}, Bytes{0, 0, 16}, Bytes{0, 0, 0, 16, 0}, Bytes{}})
        EXPECT_TRUE(send(kRead, p).empty()) << testing::PrintToString(p);
    EXPECT_EQ(m.reads(), 0);
    EXPECT_EQ(m.samples_sent(), 0u);
}

TEST_F(AdcModelTest, TwoChannelRampComesSampleMajorLittleEndian) {
    m.set_signal(0, AdcSignal::ramp(4094, 1));     // wraps at 4096
    m.set_signal(1, AdcSignal::constant(0x0777));  // not selected
    m.set_signal(2, AdcSignal::ramp(0x0123, 0x0111));
    setup(0x05);
    // Mask 0x05 selects channels 0 and 2, and each sample holds one value per selected channel in
    // channel order. Channel 0 runs 4094, 4095, 0. Six values go out, yet samples_sent grows by
    // three, as it counts samples and not channel values.
    EXPECT_EQ(read(3), (Bytes{0xFE, 0x0F, 0x23, 0x01,  //
                              0xFF, 0x0F, 0x34, 0x02,  //
                              0x00, 0x00, 0x45, 0x03}));
    EXPECT_EQ(m.samples_sent(), 3u);
    // Both ramps carry on from the sample after the last one sent: channel 0 with 1 and 2, channel
    // 2 with 0x0123 + 3 * 0x0111 = 0x0456.
    EXPECT_EQ(read(2), (Bytes{0x01, 0x00, 0x56, 0x04, 0x02, 0x00, 0x67, 0x05})) << "the next read goes on";
    EXPECT_EQ(m.samples_sent(), 5u);
    EXPECT_EQ(m.reads(), 2);
    // A new init starts the signals over.
    setup(0x04);
    EXPECT_EQ(read(2), (Bytes{0x23, 0x01, 0x34, 0x02}));
}

TEST_F(AdcModelTest, SignalsGiveTheirValuesClampedTo12Bits) {
    struct Case {
        const char* name;
        AdcSignal signal;
        std::vector<uint16_t> first;
    };
    // Constants and sines are clamped, while ramps wrap modulo 4096: 2 - 3 = -1 gives 4095, and a
    // step of 8191 acts like -1. An eighth of a sine cycle adds 1000 * 0.7071, rounded to 707,
    // hence 2755. A square starts high and holds it for half the period rounded up, so period 3
    // gives two high samples and one low.
    const Case cases[] = {
        {"constant", AdcSignal::constant(0x0ABC), {0x0ABC, 0x0ABC, 0x0ABC}},
        {"constant above", AdcSignal::constant(5000), {4095, 4095}},
        {"ramp down", AdcSignal::ramp(2, -3), {2, 4095, 4092, 4089}},
        {"ramp wide step", AdcSignal::ramp(0, 4095 + 4096), {0, 4095, 4094}},
        {"sine", AdcSignal::sine(2048, 1000, 4), {2048, 3048, 2048, 1048, 2048}},
        {"sine eighths", AdcSignal::sine(2048, 1000, 8), {2048, 2755, 3048, 2755, 2048, 1341, 1048, 1341}},
        {"sine clamped", AdcSignal::sine(4000, 500, 4), {4000, 4095, 4000, 3500}},
        {"sine clamped low", AdcSignal::sine(100, 300, 4), {100, 400, 100, 0}},
        {"square", AdcSignal::square(100, 3000, 3), {3000, 3000, 100, 3000, 3000, 100}},
        {"square even", AdcSignal::square(1, 2, 4), {2, 2, 1, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m.set_signal(3, c.signal);
        // The init in each round starts the signal at sample 0; without it a case would go on from
        // where the one before stopped.
        setup(0x08);
        EXPECT_EQ(values(read(uint16_t(c.first.size()))), c.first);
    }
    // The bytes themselves, low byte first.
    m.set_signal(3, AdcSignal::sine(2048, 1000, 4));
    setup(0x08);
    // 2048 is 0x0800, 3048 is 0x0BE8 and 1048 is 0x0418.
    EXPECT_EQ(read(4), (Bytes{0x00, 0x08, 0xE8, 0x0B, 0x00, 0x08, 0x18, 0x04}));
    EXPECT_EQ(values(read(1)), std::vector<uint16_t>{2048}) << "sample 4 is a new cycle";
}

TEST_F(AdcModelTest, ReadSizeIsSamplesTimesChannelsTimesTwoUpTo10240) {
    struct Case {
        uint8_t mask;
        uint16_t n;
        size_t bytes;  // 0: no answer
    };
    // The limit is on the bytes of the whole answer: 8 channels * 640 samples * 2 bytes = 10240
    // still goes out, while 641 samples would need 10256 and get no answer. With one channel the
    // last count that fits is 5120.
    const Case cases[] = {
        {0x05, 100, 400},    {0x01, 1, 2},    {0xFF, 640, 10240}, {0xFF, 641, 0},
        {0x01, 5120, 10240}, {0x01, 5121, 0}, {0x80, 0xFFFF, 0},  {0x0F, 1280, 10240},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.mask) << " x " << c.n);
        setup(c.mask);
        EXPECT_EQ(read(c.n).size(), c.bytes);
        // The exact count holds in each round only because the init in setup also sets
        // samples_sent back to zero.
        EXPECT_EQ(m.samples_sent(), c.bytes ? c.n : 0u) << "an unanswered read takes no samples";
    }
}

TEST_F(AdcModelTest, ResetDropsTheSetupButKeepsTheSignals) {
    m.set_signal(7, AdcSignal::constant(0x0123));
    setup(0x80, 250);
    ASSERT_EQ(read(1), (Bytes{0x23, 0x01}));
    {
        // on_reset is called with the bench lock held, and the inner scope releases it before the
        // checks and the next request.
        auto lock = bench_lock();
        m.on_reset(port);
    }
    EXPECT_TRUE(port.out.empty());
    EXPECT_EQ(m.mask(), 0);
    EXPECT_EQ(m.period_us(), 0);
    EXPECT_TRUE(send(kRead, read_req(1)).empty());
    setup(0x80);
    EXPECT_EQ(read(1), (Bytes{0x23, 0x01}));
}

TEST_F(AdcModelTest, SetSignalRefusesBadChannelsAndPeriods) {
    // Channels run from 0 to 7, so 8 and -1 are the nearest values outside on either side.
    EXPECT_THROW(m.set_signal(8, AdcSignal::constant(1)), std::invalid_argument);
    EXPECT_THROW(m.set_signal(-1, AdcSignal::constant(1)), std::invalid_argument);
    // The signal is built inside the macro, so a throw from AdcSignal::sine would count just as
    // one from set_signal does.
    EXPECT_THROW(m.set_signal(0, AdcSignal::sine(1, 1, 0)), std::invalid_argument);
    EXPECT_THROW(m.set_signal(0, AdcSignal::square(1, 2, -4)), std::invalid_argument);
    EXPECT_THROW(m.signal(8), std::invalid_argument);
    EXPECT_EQ(m.signal(0).kind, AdcSignal::Kind::Constant) << "unchanged";
}

TEST_F(AdcModelTest, BenchSectionDescribesTheSignals) {
    // This channel is not named in the section below. It must read 0 afterwards, which shows that
    // a section replaces the whole set of signals and does not merge into it.
    m.set_signal(6, AdcSignal::constant(99));
    configure(R"(
[adapters.adc]
[[adapters.adc.channels]]
channel = 0
signal = "constant"
value = 0x0ABC
[[adapters.adc.channels]]
channel = 1
signal = "ramp"
[[adapters.adc.channels]]
channel = 2
signal = "ramp"
start = 10
step = -4
[[adapters.adc.channels]]
channel = 3
signal = "sine"
offset = 2048
amplitude = 1000
period = 4
[[adapters.adc.channels]]
channel = 7
signal = "square"
high = 4095
period = 2
)");
    // 0xCF has bits 0 to 3, 6 and 7 set; channels 4 and 5 are left out of the answer.
    setup(0xCF);
    // Per sample: channels 0, 1, 2, 3, 6, 7.
    EXPECT_EQ(values(read(2)), (std::vector<uint16_t>{0x0ABC, 0, 10, 2048, 0, 4095,  //
                                                      0x0ABC, 1, 6, 3048, 0, 0}))
        << "ramp defaults start 0 step 1, square low 0; channel 6 back to constant 0";
}

TEST_F(AdcModelTest, MalformedBenchSectionIsRejectedWithItsReason) {
    m.set_signal(0, AdcSignal::constant(7));
    const std::string ch = "[[adapters.adc.channels]]\n";
    // Each reason is searched for as a part of the message, so the wording around it may change
    // but these fragments may not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"rate = 1", "unknown key 'rate'"},
        {"channels = 1", "'channels' must be an array of tables"},
        {ch + "signal = \"constant\"\nvalue = 1", "missing 'channel'"},
        {ch + "channel = 8\nsignal = \"constant\"\nvalue = 1", "'channel' = 8 outside 0..7"},
        {ch + "channel = 0", "missing 'signal'"},
        {ch + "channel = 0\nsignal = \"noise\"", "unknown signal 'noise'"},
        {ch + "channel = 0\nsignal = 3", "'signal' must be a non-empty string"},
        {ch + "channel = 0\nsignal = \"constant\"", "missing 'value'"},
        {ch + "channel = 0\nsignal = \"constant\"\nvalue = 4096", "'value' = 4096 outside 0..4095"},
        {ch + "channel = 0\nsignal = \"constant\"\nvalue = 1\nstep = 1", "unknown key 'step'"},
        {ch + "channel = 0\nsignal = \"ramp\"\nstart = -1", "'start' = -1 outside 0..4095"},
        {ch + "channel = 0\nsignal = \"ramp\"\nstep = 4096", "'step' = 4096 outside -4095..4095"},
        {ch + "channel = 0\nsignal = \"sine\"\noffset = 1\namplitude = 1", "missing 'period'"},
        {ch + "channel = 0\nsignal = \"sine\"\noffset = 1\namplitude = 1\nperiod = 0", "'period' = 0 outside 1..65535"},
        {ch + "channel = 0\nsignal = \"square\"\nperiod = 2", "missing 'high'"},
        {ch + "channel = 1\nsignal = \"ramp\"\n" + ch + "channel = 1\nsignal = \"ramp\"",
         "channels[1]: channel 1 is listed twice"},
    };
    for (const auto& [body, reason] : cases) {
        try {
            // The body follows the table header directly, so a bare key such as rate lands in the
            // adc table itself, while the bodies built from ch open an entry of the channels
            // array.
            configure("[adapters.adc]\n" + body);
            ADD_FAILURE() << body << ": accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << body << "\n -> " << e.what();
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the section name.
            EXPECT_EQ(std::string(e.what()).rfind("adapters.adc", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("(line "), std::string::npos) << e.what();
        }
    }
    setup(0x01);
    // Channel 0 still gives 7, though some cases named it and an accepted section would have reset
    // it. The section has to be checked in full before a signal is replaced.
    EXPECT_EQ(read(1), (Bytes{0x07, 0x00})) << "a rejected section changes nothing";
}

}  // namespace
}  // namespace pelbin::sim
