/*
 * Start-up of the common peripheral modules; none needs any in this system.
 */
#include "periph/init.h"

void periph_init(void)
{
}
