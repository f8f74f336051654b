/*
 * PL011 baud rate divisors from clk_peri (125 MHz).
 */
#include <gtest/gtest.h>

#include <cmath>

#include "periph_cpu.h"

namespace {

constexpr uint32_t uartclk = 125000000;

struct DivisorCase {
    uint32_t baud;
    uint32_t ibrd;
    uint32_t fbrd;
    const char *why;
};

/* Expected pairs worked out by hand from divisor = uartclk / (16 * baud). */
const DivisorCase cases[] = {
    { 115200, 67, 52, "the console: 67.817 -> 67 + 52/64" },
    { 9600, 813, 51, "813.802 -> 813 + 51/64" },
    { 7812500, 1, 0, "divisor exactly 1: the fastest legal rate" },
    { 10000000, 1, 0, "divisor below 1 clamps to 1/0" },
    { 1000000000, 1, 0, "far too fast clamps to 1/0" },
    { 119, 65535, 0, "divisor above 65535 clamps to 65535/0" },
    { 1, 65535, 0, "far too slow clamps to 65535/0" },
    { 122080, 64, 0, "63.99: a remainder of 127/128 carries into the integer" },
};

TEST(UartBaudDivisors, TableOfRates)
{
    for (const auto &c : cases) {
        const uart_baud_divisors_t div = uart_baud_divisors(uartclk, c.baud);
        EXPECT_EQ(div.ibrd, c.ibrd) << c.baud << " baud: " << c.why;
        EXPECT_EQ(div.fbrd, c.fbrd) << c.baud << " baud: " << c.why;
    }
}

/* Across every rate the divisor can express, the pair must fit its registers
 * and stay within 1/64 of the ideal divisor (1/128 lost by truncating the
 * quotient, at most 1/128 by rounding the fraction). */
TEST(UartBaudDivisors, EveryRepresentableRateIsClose)
{
    for (uint32_t baud = 120; baud <= 7812500; baud++) {
        const uart_baud_divisors_t div = uart_baud_divisors(uartclk, baud);
        ASSERT_GE(div.ibrd, 1U) << baud;
        ASSERT_LE(div.ibrd, 65535U) << baud;
        ASSERT_LE(div.fbrd, 63U) << baud;
        if (div.ibrd == 65535U) {
            ASSERT_EQ(div.fbrd, 0U) << baud;
            continue;
        }
        const double ideal = double(uartclk) / (16.0 * baud);
        const double actual = div.ibrd + div.fbrd / 64.0;
        ASSERT_LE(std::fabs(actual - ideal), 1.0 / 64) << baud << " baud";
    }
}

} // namespace
