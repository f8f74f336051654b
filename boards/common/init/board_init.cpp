/*
 * Board start-up hook: the Pico needs nothing beyond the chip's cpu_init.
 */
#include "board.h"

void board_init(void)
{
}
