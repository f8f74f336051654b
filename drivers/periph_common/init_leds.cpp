/*
 * Default bring-up of the board LEDs: every LED an output, switched off.
 */
#include "led.h"

__attribute__((weak)) void led_init(void)
{
#ifdef LED0_PIN
    LED_INIT(0);
#endif
}
