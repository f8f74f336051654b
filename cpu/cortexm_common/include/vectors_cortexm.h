/*
 * Exception vector tables of the Cortex-M core, the image's link-time symbols
 * and the handlers and hooks the start-up code binds.
 *
 * The memory map behind the symbols is fixed by cpu/rpx0xx/ldscripts/rp2040.ld.
 * Linker symbols have no storage of their own: only their addresses mean
 * anything, so they are declared as arrays and used by name (`_estack` is the
 * address of the top of the interrupt stack, not a value stored there).
 */
#ifndef VECTORS_CORTEXM_H
#define VECTORS_CORTEXM_H

#include <stdint.h>

#include "cpu_conf.h"

#ifdef __cplusplus
extern "C" {
#endif

/** Size of the main (interrupt) stack `isr_stack` at the start of RAM. */
#ifndef ISR_STACKSIZE
#define ISR_STACKSIZE (512U)
#endif

/** Pattern filled into the unused interrupt stack at reset ("b ." twice). */
#ifndef STACK_CANARY_WORD
#define STACK_CANARY_WORD (0xE7FEE7FEU)
#endif

/** An exception or interrupt handler. */
typedef void (*isr_t)(void);

/** The core's vector table: initial main stack pointer, then the 15 system
 * exception slots (reset to SysTick). */
typedef struct {
    void *_estack;                         /**< initial main stack pointer */
    isr_t vectors[CPU_NONISR_EXCEPTIONS];  /**< exceptions 1 (reset) to 15 (SysTick) */
} cortexm_base_t;

/** The core vector table, at `_isr_vectors` (the start of the firmware). */
extern const cortexm_base_t cortex_vector_base;

/** The chip's table, slot n serving NVIC line n; directly after the core's. */
extern const isr_t vector_cpu[CPU_IRQ_NUMOF];

/** The main stack: every exception and interrupt handler runs on it. */
extern uint32_t isr_stack[ISR_STACKSIZE / sizeof(uint32_t)];

/* Link-time symbols of the memory map. */
extern uint32_t _rom_start_addr[];       /**< start of flash, 0x10000000 */
extern uint32_t _rom_length[];           /**< size of flash (address = value) */
extern uint32_t _erom[];                 /**< end of flash */
extern uint32_t __boot_loader_start__[]; /**< the boot block, 0x10000000 */
extern uint32_t __boot_loader_end__[];   /**< end of the boot block, 0x10000100 */
extern uint32_t _srom[];                 /**< start of the firmware, 0x10000100 */
extern uint32_t _sfixed[];               /**< same as `_srom` */
extern uint32_t _isr_vectors[];          /**< the core vector table, 0x10000100 */
extern uint32_t _rom_offset[];           /**< firmware offset in flash (address = value) */
extern uint32_t _fw_rom_length[];        /**< room for the firmware (address = value) */
extern uint32_t _etext[];                /**< end of code and constants: initial values of .relocate */
extern uint32_t _end_fw[];               /**< end of the stored image */
extern uint32_t _sram[];                 /**< start of RAM, 0x20000000 */
extern uint32_t _ram_start_addr[];       /**< same as `_sram` */
extern uint32_t _ram_length[];           /**< size of RAM (address = value) */
extern uint32_t _eram[];                 /**< end of RAM, 0x20042000 */
extern uint32_t _sstack[];               /**< bottom of `isr_stack` */
extern uint32_t _estack[];               /**< top of `isr_stack` */
extern uint32_t _srelocate[];            /**< start of initialised data in RAM */
extern uint32_t _erelocate[];            /**< end of initialised data in RAM */
extern uint32_t _sbss[];                 /**< start of zeroed data */
extern uint32_t _szero[];                /**< same as `_sbss` */
extern uint32_t _ebss[];                 /**< end of zeroed data */
extern uint32_t _ezero[];                /**< same as `_ebss` */
extern uint32_t __noinit_start[];        /**< data not cleared at reset */
extern uint32_t _sheap[];                /**< start of the heap */
extern uint32_t _eheap[];                /**< end of the heap, `_eram` */
extern uint32_t _pico_debug_start[];     /**< 16 KiB reserved for a debugger, 0x2003C000 */
extern uint32_t _pico_debug_length[];    /**< its size (address = value) */

/** The image's entry point: prepares RAM, runs the start-up hooks and hands
 * over to the kernel. Never returns. */
void reset_handler_default(void);

/** Start-up hooks, weak and empty by default. `pre_startup` runs before the
 * initialised and zeroed data are ready and must not rely on them. */
void pre_startup(void);
void post_startup(void);

/** The board's initialisation hook, called after `cpu_init`; weak, empty. */
void board_init(void);

/** Core exception handlers bound in `cortex_vector_base`. */
void nmi_handler(void);
void hard_fault_default(void);
void isr_svc(void);
void isr_pendsv(void);
void isr_systick(void);

/** Default handler of every exception without a handler of its own: panics. */
void dummy_handler_default(void);

/** Default of every chip interrupt line no driver binds: calls
 * `dummy_handler_default`. */
void dummy_handler(void);

#ifdef __cplusplus
}
#endif

#endif /* VECTORS_CORTEXM_H */
