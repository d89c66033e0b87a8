// Fixture of the internal-layer tests: one registered adapter that answers
// nothing by itself, so each test scripts the adapter side.
#pragma once

#include <gtest/gtest.h>

#include "sim_log.h"
#include "usb_driver.h"

namespace core_test {

class ScriptedAdapter : public ::testing::Test {
protected:
    void SetUp() override {
        sim::reset();
        sim::add_adapter(adapter("S1"));
        ASSERT_EQ(KX_EnumBoard(1), 1);
        sim::set_silent(0, true);
        sim::clear_log();
    }
    void TearDown() override { EXPECT_EQ(sim::handle_misuse(), 0); }
};

}  // namespace core_test
