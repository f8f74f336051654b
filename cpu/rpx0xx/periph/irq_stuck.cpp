/*
 * The report of a stuck interrupt line (see irq_stuck.h).
 */
#include "fmt.h"
#include "irq_stuck.h"
#include "panic.h"

extern "C" void irq_stuck_panic(unsigned line)
{
#if KAVU_RELEASE /* the release form: the panic's line alone */
    (void)line;
#else
    print_str("interrupt line ");
    print_u32_dec(line);
    print_str(" stuck: its handler found nothing raised ");
    print_u32_dec(IRQ_STUCK_LIMIT);
    print_str(" times in a row\n");
#endif
    core_panic(PANIC_GENERAL_ERROR, "STUCK INTERRUPT LINE");
}
