/*
 * Interpolator probe: after the start command main puts INTERP0 and INTERP1
 * through the uses they are made for (walking a table by POP, blending two
 * values, clamping), prints "<name> ok" for each result that is as the
 * datasheet's description gives it, or what it got and wanted, and ends with
 * TEST SUCCEEDED or TEST FAILED.
 */
#include <stdint.h>

#include "fmt.h"
#include "rp2040_regs.h"

namespace {

constinit bool failed = false;

constexpr uint32_t mask(unsigned lsb, unsigned msb)
{
    return (lsb << SIO_INTERP_CTRL_MASK_LSB_Pos) | (msb << SIO_INTERP_CTRL_MASK_MSB_Pos);
}

void check(const char *name, uint32_t got, uint32_t want)
{
    print_str(name);
    if (got == want) {
        print_str(" ok\n");
        return;
    }
    print_str(": got ");
    print_u32_hex(got);
    print_str(", want ");
    print_u32_hex(want);
    print_str("\n");
    failed = true;
}

constinit const uint32_t table[4] = {10, 20, 30, 40};

/* Lane 0 counts in steps of 4; lane 1 turns the count into the address of a
 * word of the table, wrapping after four words. */
void walk_table()
{
    SIO_INTERP_Type *const interp = SIO_INTERP0;
    interp->CTRL[0] = mask(0, 31);
    interp->CTRL[1] = mask(2, 3) | SIO_INTERP_CTRL_CROSS_INPUT_Msk;
    interp->ACCUM[0] = 0;
    interp->BASE[0] = 4;
    interp->BASE[1] = reinterpret_cast<uintptr_t>(table);
    uint32_t sum = 0;
    for (int i = 0; i < 6; i++) {
        sum += *reinterpret_cast<const uint32_t *>(interp->POP[1]);
    }
    check("table walk", sum, 10 + 20 + 30 + 40 + 10 + 20);
    check("accumulator after 6 pops", interp->ACCUM[0], 6 * 4);
}

/* Blend mode: a quarter of the way from BASE0 to BASE1. */
void blend()
{
    SIO_INTERP_Type *const interp = SIO_INTERP0;
    interp->CTRL[0] = mask(0, 31) | SIO_INTERP_CTRL_BLEND_Msk;
    interp->CTRL[1] = mask(0, 7);
    interp->BASE[0] = 0x1000;
    interp->BASE[1] = 0x3000;
    interp->ACCUM[1] = 0x40;
    check("blend", interp->PEEK[1], 0x1800);
    check("blend alpha", interp->PEEK[0], 0x40);
}

/* Clamp mode: signed bounds -10..10. */
void clamp()
{
    SIO_INTERP_Type *const interp = SIO_INTERP1;
    interp->CTRL[0] = mask(0, 31) | SIO_INTERP_CTRL_CLAMP_Msk | SIO_INTERP_CTRL_SIGNED_Msk;
    interp->BASE[0] = static_cast<uint32_t>(-10);
    interp->BASE[1] = 10;
    const int32_t inputs[3] = {-50, 3, 50};
    const int32_t clamped[3] = {-10, 3, 10};
    for (int i = 0; i < 3; i++) {
        interp->ACCUM[0] = static_cast<uint32_t>(inputs[i]);
        check("clamp", interp->PEEK[0], static_cast<uint32_t>(clamped[i]));
    }
}

} // namespace

int main(void)
{
    walk_table();
    blend();
    clamp();
    print_str(failed ? "TEST FAILED\n" : "TEST SUCCEEDED\n");
    return 0;
}
