/*
 * Configuration of the RP2040's Cortex-M0+ core as this system uses it.
 */
#ifndef CPU_CONF_H
#define CPU_CONF_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Interrupt lines of the RP2040 (NVIC numbers); core exceptions are
 * negative. Stored in one signed byte, as the board tables keep it. */
#ifdef __cplusplus
typedef enum : int8_t {
#else
typedef enum {
#endif
    NonMaskableInt_IRQn = -14,
    HardFault_IRQn      = -13,
    SVCall_IRQn         = -5,
    PendSV_IRQn         = -2,
    SysTick_IRQn        = -1,
    TIMER_IRQ_0_IRQn    = 0,
    TIMER_IRQ_1_IRQn    = 1,
    TIMER_IRQ_2_IRQn    = 2,
    TIMER_IRQ_3_IRQn    = 3,
    PWM_IRQ_WRAP_IRQn   = 4,
    USBCTRL_IRQ_IRQn    = 5,
    XIP_IRQ_IRQn        = 6,
    PIO0_IRQ_0_IRQn     = 7,
    PIO0_IRQ_1_IRQn     = 8,
    PIO1_IRQ_0_IRQn     = 9,
    PIO1_IRQ_1_IRQn     = 10,
    DMA_IRQ_0_IRQn      = 11,
    DMA_IRQ_1_IRQn      = 12,
    IO_IRQ_BANK0_IRQn   = 13,
    IO_IRQ_QSPI_IRQn    = 14,
    SIO_IRQ_PROC0_IRQn  = 15,
    SIO_IRQ_PROC1_IRQn  = 16,
    CLOCKS_IRQ_IRQn     = 17,
    SPI0_IRQ_IRQn       = 18,
    SPI1_IRQ_IRQn       = 19,
    UART0_IRQ_IRQn      = 20,
    UART1_IRQ_IRQn      = 21,
    ADC_IRQ_FIFO_IRQn   = 22,
    I2C0_IRQ_IRQn       = 23,
    I2C1_IRQ_IRQn       = 24,
    RTC_IRQ_IRQn        = 25,
} IRQn_Type;

/** Implemented priority bits: priority p lives in its byte as (p << 6). */
#define __NVIC_PRIO_BITS             2
/** Priority of SVCall and of every device interrupt (field value 0x40). */
#define CPU_DEFAULT_IRQ_PRIO         1U
/** Priority of PendSV, the lowest level (field value 0xC0). */
#define CPU_CORTEXM_PENDSV_IRQ_PRIO  (UINT8_MAX)
/** Device interrupt lines that receive a priority. */
#define CPU_IRQ_NUMOF                32U
/** Core exception slots after the initial stack pointer. */
#define CPU_NONISR_EXCEPTIONS        15U
/** The Cortex-M0+ has no fault status registers. */
#define CPU_HAS_EXTENDED_FAULT_REGISTERS 0

#ifdef __cplusplus
}
#endif

#endif /* CPU_CONF_H */
