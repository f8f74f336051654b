/*
 * Pad and pin function register images: field positions as in the
 * datasheet's PADS_BANK0 GPIOn and IO_BANK0 GPIOn_CTRL registers.
 */
#include <gtest/gtest.h>

#include "periph_cpu.h"

namespace {

// Checks how the pad and function-select structures are packed into register words. Setting one
// field at a time, with the rest left zero by the initializer, ties each expected word to a single
// field, so a shifted or swapped field shows up by itself. Only values are computed; no register
// is touched.
TEST(PadImage, FieldsSitAtTheirBits)
{
    EXPECT_EQ(gpio_pad_ctrl_value({}), 0U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .slew_rate_fast = 1 }), 0x01U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .schmitt_trig_enable = 1 }), 0x02U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .pull_down_enable = 1 }), 0x04U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .pull_up_enable = 1 }), 0x08U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .drive_strength = DRIVE_STRENGTH_4MA }), 0x10U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .drive_strength = DRIVE_STRENGTH_12MA }), 0x30U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .input_enable = 1 }), 0x40U);
    EXPECT_EQ(gpio_pad_ctrl_value({ .output_disable = 1 }), 0x80U);
    // Fields combine without disturbing each other: 0x02 + 0x08 + 0x40 = 0x4A.
    EXPECT_EQ(gpio_pad_ctrl_value(
                  { .schmitt_trig_enable = 1, .pull_up_enable = 1, .input_enable = 1 }),
              0x4AU)
        << "an input with pull-up";
}

TEST(IoCtrlImage, FieldsSitAtTheirBits)
{
    EXPECT_EQ(gpio_io_ctrl_value({ .function_select = FUNCTION_SELECT_UART }), 2U);
    EXPECT_EQ(gpio_io_ctrl_value({ .function_select = FUNCTION_SELECT_SIO }), 5U);
    EXPECT_EQ(gpio_io_ctrl_value({ .function_select = FUNCTION_SELECT_NONE }), 0x1FU);
    // The value 3 fills both bits of an override field, so a field cut to one bit would fail: 3 <<
    // 8 is 0x300.
    EXPECT_EQ(gpio_io_ctrl_value({ .output_override = 3 }), 0x300U);
    EXPECT_EQ(gpio_io_ctrl_value({ .output_enable_override = 3 }), 0x3000U);
    EXPECT_EQ(gpio_io_ctrl_value({ .input_override = 3 }), 0x30000U);
    EXPECT_EQ(gpio_io_ctrl_value({ .irq_override = 3 }), 0x30000000U);
}

} // namespace
