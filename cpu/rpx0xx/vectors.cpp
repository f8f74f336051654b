/*
 * The RP2040's interrupt vector table: slot n serves NVIC line n (exception
 * 16 + n). It directly follows the core's table in flash.
 *
 * Every slot names its own handler. A driver binds a line by defining that
 * name; until then the name is a weak alias of `dummy_handler`, so an
 * interrupt nobody expects ends in the default handler's panic.
 */
#include "cpu_conf.h"
#include "vectors_cortexm.h"

extern "C" {

void dummy_handler(void)
{
    dummy_handler_default();
}

#define WEAK_DEFAULT __attribute__((weak, alias("dummy_handler")))

void isr_timer0(void) WEAK_DEFAULT;
void isr_timer1(void) WEAK_DEFAULT;
void isr_timer2(void) WEAK_DEFAULT;
void isr_timer3(void) WEAK_DEFAULT;
void isr_pwm_wrap(void) WEAK_DEFAULT;
void isr_usbctrl(void) WEAK_DEFAULT;
void isr_xip(void) WEAK_DEFAULT;
void isr_pio00(void) WEAK_DEFAULT;
void isr_pio01(void) WEAK_DEFAULT;
void isr_pio10(void) WEAK_DEFAULT;
void isr_pio11(void) WEAK_DEFAULT;
void isr_dma0(void) WEAK_DEFAULT;
void isr_dma1(void) WEAK_DEFAULT;
void isr_io_bank0(void) WEAK_DEFAULT;
void isr_io_qspi(void) WEAK_DEFAULT;
void isr_sio_proc0(void) WEAK_DEFAULT;
void isr_sio_proc1(void) WEAK_DEFAULT;
void isr_clocks(void) WEAK_DEFAULT;
void isr_spi0(void) WEAK_DEFAULT;
void isr_spi1(void) WEAK_DEFAULT;
void isr_uart0(void) WEAK_DEFAULT;
void isr_uart1(void) WEAK_DEFAULT;
void isr_adc_fifo(void) WEAK_DEFAULT;
void isr_i2c0(void) WEAK_DEFAULT;
void isr_i2c1(void) WEAK_DEFAULT;
void isr_rtc0(void) WEAK_DEFAULT;
/* Lines 26 to 31 have no peripheral: only software pends them. */
void isr_swi0(void) WEAK_DEFAULT;
void isr_swi1(void) WEAK_DEFAULT;
void isr_swi2(void) WEAK_DEFAULT;
void isr_swi3(void) WEAK_DEFAULT;
void isr_swi4(void) WEAK_DEFAULT;
void isr_swi5(void) WEAK_DEFAULT;

__attribute__((section(".vectors.cpu"), used)) const isr_t vector_cpu[CPU_IRQ_NUMOF] = {
    isr_timer0,    /*  0 TIMER_IRQ_0 */
    isr_timer1,    /*  1 TIMER_IRQ_1 */
    isr_timer2,    /*  2 TIMER_IRQ_2 */
    isr_timer3,    /*  3 TIMER_IRQ_3 */
    isr_pwm_wrap,  /*  4 PWM_IRQ_WRAP */
    isr_usbctrl,   /*  5 USBCTRL_IRQ */
    isr_xip,       /*  6 XIP_IRQ */
    isr_pio00,     /*  7 PIO0_IRQ_0 */
    isr_pio01,     /*  8 PIO0_IRQ_1 */
    isr_pio10,     /*  9 PIO1_IRQ_0 */
    isr_pio11,     /* 10 PIO1_IRQ_1 */
    isr_dma0,      /* 11 DMA_IRQ_0 */
    isr_dma1,      /* 12 DMA_IRQ_1 */
    isr_io_bank0,  /* 13 IO_IRQ_BANK0 */
    isr_io_qspi,   /* 14 IO_IRQ_QSPI */
    isr_sio_proc0, /* 15 SIO_IRQ_PROC0 */
    isr_sio_proc1, /* 16 SIO_IRQ_PROC1 */
    isr_clocks,    /* 17 CLOCKS_IRQ */
    isr_spi0,      /* 18 SPI0_IRQ */
    isr_spi1,      /* 19 SPI1_IRQ */
    isr_uart0,     /* 20 UART0_IRQ */
    isr_uart1,     /* 21 UART1_IRQ */
    isr_adc_fifo,  /* 22 ADC_IRQ_FIFO */
    isr_i2c0,      /* 23 I2C0_IRQ */
    isr_i2c1,      /* 24 I2C1_IRQ */
    isr_rtc0,      /* 25 RTC_IRQ */
    isr_swi0,      /* 26 */
    isr_swi1,      /* 27 */
    isr_swi2,      /* 28 */
    isr_swi3,      /* 29 */
    isr_swi4,      /* 30 */
    isr_swi5,      /* 31 */
};

} // extern "C"
