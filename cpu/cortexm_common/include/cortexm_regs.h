/*
 * Register blocks of the Cortex-M0+ core (system control block and NVIC) and
 * the core's exception facts: exception numbers, EXC_RETURN values, xPSR bits.
 *
 * Only the registers this system touches are named; the layout follows the
 * ARMv6-M architecture (system control space at 0xE000E000). The plain
 * numbers below the register blocks are usable from assembly sources too.
 */
#ifndef CORTEXM_REGS_H
#define CORTEXM_REGS_H

/* ---- Exception facts (plain numbers: assembly sources paste them) ---- */

/** IPSR and ICSR.VECTACTIVE hold the active exception number in bits 5..0
 *  (ARMv6-M); 0 in thread mode. */
#define CORTEXM_EXCEPTION_NUMBER_Msk 0x3F
/** Exception numbers below 16 are the core's own; chip line n is 16 + n. */
#define CORTEXM_EXCEPTION_IRQ_OFFSET 16
/** Exception number of the hard fault. */
#define CORTEXM_EXCEPTION_HARD_FAULT 3

/** EXC_RETURN bit 2: the exception frame is on the process stack. */
#define EXC_RETURN_PROCESS_STACK_Pos 2
/** EXC_RETURN bit 3: the exception returns to thread mode. */
#define EXC_RETURN_THREAD_MODE_Pos   3
/** EXC_RETURN back to thread mode on the process stack. */
#define EXC_RETURN_THREAD_PSP        0xFFFFFFFD

/** Stacked xPSR bit 9: the core put one alignment word above the frame. */
#define XPSR_STACK_ALIGNED_Pos       9
/** xPSR bit 24: Thumb state; the only bit a new thread starts with. */
#define XPSR_THUMB_Pos               24

/** Words of the exception frame the core pushes: r0-r3, r12, lr, pc, xPSR. */
#define CORTEXM_EXCEPTION_FRAME_WORDS 8

/* ---- System control space (plain numbers as well) ---- */
#define SCS_BASE  0xE000E000
#define NVIC_BASE (SCS_BASE + 0x0100)
#define SCB_BASE  (SCS_BASE + 0x0D00)

/** ICSR: its offset in the SCB and the PendSV bits. */
#define SCB_ICSR_OFFSET          0x04
#define SCB_ICSR_PENDSVSET_Pos   28
#define SCB_ICSR_PENDSVCLR_Pos   27

#ifndef __ASSEMBLER__

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** System control block, 0xE000ED00. */
typedef struct {
    volatile const uint32_t CPUID; /**< 0x00 CPU identification */
    volatile uint32_t ICSR;        /**< 0x04 interrupt control and state */
    volatile uint32_t VTOR;        /**< 0x08 vector table offset */
    volatile uint32_t AIRCR;       /**< 0x0C application interrupt and reset control */
    volatile uint32_t SCR;         /**< 0x10 system control */
    volatile uint32_t CCR;         /**< 0x14 configuration and control */
    uint32_t RESERVED0;            /**< 0x18 */
    volatile uint32_t SHP[2];      /**< 0x1C SHPR2 (SVCall), 0x20 SHPR3 (PendSV, SysTick) */
    volatile uint32_t SHCSR;       /**< 0x24 system handler control and state */
} SCB_Type;

/** Nested vectored interrupt controller, 0xE000E100 (32 lines on this core). */
typedef struct {
    volatile uint32_t ISER[1];     /**< 0x000 set-enable */
    uint32_t RESERVED0[31];
    volatile uint32_t ICER[1];     /**< 0x080 clear-enable */
    uint32_t RESERVED1[31];
    volatile uint32_t ISPR[1];     /**< 0x100 set-pending */
    uint32_t RESERVED2[31];
    volatile uint32_t ICPR[1];     /**< 0x180 clear-pending */
    uint32_t RESERVED3[31];
    uint32_t RESERVED4[64];
    volatile uint32_t IP[8];       /**< 0x300 priority, one byte per line */
} NVIC_Type;

#define SCB  ((SCB_Type *)SCB_BASE)
#define NVIC ((NVIC_Type *)NVIC_BASE)

/* ICSR */
#define SCB_ICSR_NMIPENDSET_Msk   (1UL << 31)
#define SCB_ICSR_PENDSVSET_Msk    (1UL << SCB_ICSR_PENDSVSET_Pos)
#define SCB_ICSR_PENDSVCLR_Msk    (1UL << SCB_ICSR_PENDSVCLR_Pos)
#define SCB_ICSR_PENDSTSET_Msk    (1UL << 26)
#define SCB_ICSR_PENDSTCLR_Msk    (1UL << 25)
#define SCB_ICSR_VECTACTIVE_Msk   ((uint32_t)CORTEXM_EXCEPTION_NUMBER_Msk)

/* SCR */
#define SCB_SCR_SLEEPONEXIT_Msk   (1UL << 1)
#define SCB_SCR_SLEEPDEEP_Msk     (1UL << 2)
#define SCB_SCR_SEVONPEND_Msk     (1UL << 4)

/* CCR */
#define SCB_CCR_UNALIGN_TRP_Msk   (1UL << 3)
#define SCB_CCR_STKALIGN_Msk      (1UL << 9)

/* SHPR2 / SHPR3 fields (word index into SHP[] and bit position) */
#define SCB_SHP_SVCALL_WORD       0
#define SCB_SHP_SVCALL_Pos        24
#define SCB_SHP_PENDSV_WORD       1
#define SCB_SHP_PENDSV_Pos        16
#define SCB_SHP_SYSTICK_Pos       24

/** Number of NVIC lines on this core. */
#define NVIC_LINES 32U

/** Enable NVIC line `irqn` (0..31); the one way the system enables a line. */
static inline __attribute__((always_inline)) void nvic_enable_irq(unsigned irqn)
{
    NVIC->ISER[0] = 1UL << (irqn % NVIC_LINES);
}

#ifdef __cplusplus
}
#endif

#endif /* !__ASSEMBLER__ */

#endif /* CORTEXM_REGS_H */
