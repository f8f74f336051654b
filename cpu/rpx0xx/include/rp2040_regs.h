/*
 * Register blocks of the RP2040 peripherals this system drives.
 *
 * Written from the RP2040 datasheet: register and field names follow the
 * datasheet, offsets are checked by the static_asserts at the end. Every
 * APB/AHB register has three aliases: base + 0x1000 XORs the written bits,
 * + 0x2000 sets them and + 0x3000 clears them, each in one bus write. The SIO
 * block has no aliases; it has separate set/clear/xor registers instead.
 */
#ifndef RP2040_REGS_H
#define RP2040_REGS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Atomic register aliases ------------------------------------------------- */

#define REG_ALIAS_XOR_BITS (0x1000UL)
#define REG_ALIAS_SET_BITS (0x2000UL)
#define REG_ALIAS_CLR_BITS (0x3000UL)

/** The alias of @p reg at @p alias (one of the REG_ALIAS_ offsets). */
static inline volatile uint32_t *io_reg_alias(volatile uint32_t *reg, uintptr_t alias)
{
    return (volatile uint32_t *)((uintptr_t)reg + alias);
}

/** Sets the bits of @p mask in @p reg with one write to its set alias. */
static inline void io_reg_atomic_set(volatile uint32_t *reg, uint32_t mask)
{
    *io_reg_alias(reg, REG_ALIAS_SET_BITS) = mask;
}

/** Clears the bits of @p mask in @p reg with one write to its clear alias. */
static inline void io_reg_atomic_clear(volatile uint32_t *reg, uint32_t mask)
{
    *io_reg_alias(reg, REG_ALIAS_CLR_BITS) = mask;
}

/** Toggles the bits of @p mask in @p reg with one write to its XOR alias. */
static inline void io_reg_atomic_xor(volatile uint32_t *reg, uint32_t mask)
{
    *io_reg_alias(reg, REG_ALIAS_XOR_BITS) = mask;
}

/**
 * Replaces the bits of @p mask in @p reg by those of @p value (already shifted
 * into place), keeping all other bits. A plain read-modify-write: not atomic
 * against interrupts that write the same register.
 */
static inline void io_reg_write_dont_corrupt(volatile uint32_t *reg, uint32_t value,
                                             uint32_t mask)
{
    *reg = (*reg & ~mask) | (value & mask);
}

/* RESETS, 0x4000C000 ------------------------------------------------------- */

typedef struct {
    volatile uint32_t RESET;            /**< 0x00 1: block held in reset */
    volatile uint32_t WDSEL;            /**< 0x04 blocks reset by the watchdog */
    volatile const uint32_t RESET_DONE; /**< 0x08 1: block out of reset and usable */
} RESETS_Type;

#define RESETS_BASE (0x4000C000UL)
#define RESETS      ((RESETS_Type *)RESETS_BASE)

#define RESETS_RESET_adc_Msk        (1UL << 0)
#define RESETS_RESET_busctrl_Msk    (1UL << 1)
#define RESETS_RESET_dma_Msk        (1UL << 2)
#define RESETS_RESET_i2c0_Msk       (1UL << 3)
#define RESETS_RESET_i2c1_Msk       (1UL << 4)
#define RESETS_RESET_io_bank0_Msk   (1UL << 5)
#define RESETS_RESET_io_qspi_Msk    (1UL << 6)
#define RESETS_RESET_jtag_Msk       (1UL << 7)
#define RESETS_RESET_pads_bank0_Msk (1UL << 8)
#define RESETS_RESET_pads_qspi_Msk  (1UL << 9)
#define RESETS_RESET_pio0_Msk       (1UL << 10)
#define RESETS_RESET_pio1_Msk       (1UL << 11)
#define RESETS_RESET_pll_sys_Msk    (1UL << 12)
#define RESETS_RESET_pll_usb_Msk    (1UL << 13)
#define RESETS_RESET_pwm_Msk        (1UL << 14)
#define RESETS_RESET_rtc_Msk        (1UL << 15)
#define RESETS_RESET_spi0_Msk       (1UL << 16)
#define RESETS_RESET_spi1_Msk       (1UL << 17)
#define RESETS_RESET_syscfg_Msk     (1UL << 18)
#define RESETS_RESET_sysinfo_Msk    (1UL << 19)
#define RESETS_RESET_tbman_Msk      (1UL << 20)
#define RESETS_RESET_timer_Msk      (1UL << 21)
#define RESETS_RESET_uart0_Msk      (1UL << 22)
#define RESETS_RESET_uart1_Msk      (1UL << 23)
#define RESETS_RESET_usbctrl_Msk    (1UL << 24)

/** Holds the blocks of @p components in reset (set alias of RESET). */
static inline void periph_reset(uint32_t components)
{
    io_reg_atomic_set(&RESETS->RESET, components);
}

/** Releases the blocks of @p components and waits until all report done. */
static inline void periph_reset_done(uint32_t components)
{
    io_reg_atomic_clear(&RESETS->RESET, components);
    while ((RESETS->RESET_DONE & components) != components) {
    }
}

/* CLOCKS, 0x40008000 ------------------------------------------------------- */

/** One clock generator: control, divider and (read-only) selected source. */
typedef struct {
    volatile uint32_t CTRL;
    volatile uint32_t DIV;
    volatile const uint32_t SELECTED;
} CLOCKS_generator_Type;

typedef struct {
    CLOCKS_generator_Type CLK_GPOUT[4];  /**< 0x00 .. 0x2C */
    volatile uint32_t CLK_REF_CTRL;      /**< 0x30 */
    volatile uint32_t CLK_REF_DIV;       /**< 0x34 */
    volatile const uint32_t CLK_REF_SELECTED; /**< 0x38 */
    volatile uint32_t CLK_SYS_CTRL;      /**< 0x3C */
    volatile uint32_t CLK_SYS_DIV;       /**< 0x40 */
    volatile const uint32_t CLK_SYS_SELECTED; /**< 0x44 */
    volatile uint32_t CLK_PERI_CTRL;     /**< 0x48 */
    uint32_t RESERVED0;                  /**< 0x4C clk_peri has no divider */
    volatile const uint32_t CLK_PERI_SELECTED; /**< 0x50 */
    CLOCKS_generator_Type CLK_USB;       /**< 0x54 */
    CLOCKS_generator_Type CLK_ADC;       /**< 0x60 */
    CLOCKS_generator_Type CLK_RTC;       /**< 0x6C */
    volatile uint32_t CLK_SYS_RESUS_CTRL;   /**< 0x78 */
    volatile const uint32_t CLK_SYS_RESUS_STATUS; /**< 0x7C */
} CLOCKS_Type;

#define CLOCKS_BASE (0x40008000UL)
#define CLOCKS      ((CLOCKS_Type *)CLOCKS_BASE)

#define CLOCKS_CLK_REF_CTRL_SRC_Pos     (0U)
#define CLOCKS_CLK_REF_CTRL_SRC_Msk     (0x3UL << CLOCKS_CLK_REF_CTRL_SRC_Pos)
#define CLOCKS_CLK_REF_CTRL_AUXSRC_Pos  (5U)
#define CLOCKS_CLK_REF_CTRL_AUXSRC_Msk  (0x3UL << CLOCKS_CLK_REF_CTRL_AUXSRC_Pos)
#define CLOCKS_CLK_REF_DIV_INT_Pos      (8U)
#define CLOCKS_CLK_REF_DIV_INT_Msk      (0x3UL << CLOCKS_CLK_REF_DIV_INT_Pos)
#define CLOCKS_CLK_SYS_CTRL_SRC_Pos     (0U)
#define CLOCKS_CLK_SYS_CTRL_SRC_Msk     (0x1UL << CLOCKS_CLK_SYS_CTRL_SRC_Pos)
#define CLOCKS_CLK_SYS_CTRL_AUXSRC_Pos  (5U)
#define CLOCKS_CLK_SYS_CTRL_AUXSRC_Msk  (0x7UL << CLOCKS_CLK_SYS_CTRL_AUXSRC_Pos)
#define CLOCKS_CLK_SYS_DIV_FRAC_Pos     (0U)
#define CLOCKS_CLK_SYS_DIV_FRAC_Msk     (0xFFUL << CLOCKS_CLK_SYS_DIV_FRAC_Pos)
#define CLOCKS_CLK_SYS_DIV_INT_Pos      (8U)
#define CLOCKS_CLK_SYS_DIV_INT_Msk      (0xFFFFFFUL << CLOCKS_CLK_SYS_DIV_INT_Pos)
#define CLOCKS_CLK_PERI_CTRL_AUXSRC_Pos (5U)
#define CLOCKS_CLK_PERI_CTRL_AUXSRC_Msk (0x7UL << CLOCKS_CLK_PERI_CTRL_AUXSRC_Pos)
#define CLOCKS_CLK_PERI_CTRL_KILL_Msk   (1UL << 10)
#define CLOCKS_CLK_PERI_CTRL_ENABLE_Msk (1UL << 11)
#define CLOCKS_CLK_USB_CTRL_AUXSRC_Pos  (5U)
#define CLOCKS_CLK_USB_CTRL_AUXSRC_Msk  (0x7UL << CLOCKS_CLK_USB_CTRL_AUXSRC_Pos)
#define CLOCKS_CLK_USB_CTRL_AUXSRC_clksrc_pll_usb (0U)
#define CLOCKS_CLK_USB_CTRL_KILL_Msk    (1UL << 10)
#define CLOCKS_CLK_USB_CTRL_ENABLE_Msk  (1UL << 11)
#define CLOCKS_CLK_USB_DIV_INT_Pos      (8U)

/** Sources of the glitch-free clk_ref mux (CLK_REF_CTRL.SRC). */
typedef enum : uint8_t {
    CLOCKS_CLK_REF_CTRL_SRC_rosc_clksrc_ph = 0,
    CLOCKS_CLK_REF_CTRL_SRC_clksrc_clk_ref_aux = 1,
    CLOCKS_CLK_REF_CTRL_SRC_xosc_clksrc = 2,
} CLOCKS_CLK_REF_CTRL_SRC_Enum;

/** Sources of the glitch-free clk_sys mux (CLK_SYS_CTRL.SRC). */
typedef enum : uint8_t {
    CLOCKS_CLK_SYS_CTRL_SRC_clk_ref = 0,
    CLOCKS_CLK_SYS_CTRL_SRC_clksrc_clk_sys_aux = 1,
} CLOCKS_CLK_SYS_CTRL_SRC_Enum;

/** Auxiliary sources of clk_sys (CLK_SYS_CTRL.AUXSRC). */
typedef enum : uint8_t {
    CLOCKS_CLK_SYS_CTRL_AUXSRC_clksrc_pll_sys = 0,
    CLOCKS_CLK_SYS_CTRL_AUXSRC_clksrc_pll_usb = 1,
    CLOCKS_CLK_SYS_CTRL_AUXSRC_rosc_clksrc = 2,
    CLOCKS_CLK_SYS_CTRL_AUXSRC_xosc_clksrc = 3,
    CLOCKS_CLK_SYS_CTRL_AUXSRC_clksrc_gpin0 = 4,
    CLOCKS_CLK_SYS_CTRL_AUXSRC_clksrc_gpin1 = 5,
} CLOCKS_CLK_SYS_CTRL_AUXSRC_Enum;

/** Sources of clk_peri (CLK_PERI_CTRL.AUXSRC). */
typedef enum : uint8_t {
    CLOCKS_CLK_PERI_CTRL_AUXSRC_clk_sys = 0,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_clksrc_pll_sys = 1,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_clksrc_pll_usb = 2,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_rosc_clksrc_ph = 3,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_xosc_clksrc = 4,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_clksrc_gpin0 = 5,
    CLOCKS_CLK_PERI_CTRL_AUXSRC_clksrc_gpin1 = 6,
} CLOCKS_CLK_PERI_CTRL_AUXSRC_Enum;

/* XOSC, 0x40024000 --------------------------------------------------------- */

typedef struct {
    volatile uint32_t CTRL;    /**< 0x00 */
    volatile uint32_t STATUS;  /**< 0x04 */
    volatile uint32_t DORMANT; /**< 0x08 */
    volatile uint32_t STARTUP; /**< 0x0C */
    uint32_t RESERVED0[3];
    volatile uint32_t COUNT;   /**< 0x1C */
} XOSC_Type;

#define XOSC_BASE (0x40024000UL)
#define XOSC      ((XOSC_Type *)XOSC_BASE)

#define XOSC_CTRL_FREQ_RANGE_Pos  (0U)
#define XOSC_CTRL_FREQ_RANGE_Msk  (0xFFFUL << XOSC_CTRL_FREQ_RANGE_Pos)
#define XOSC_CTRL_ENABLE_Pos      (12U)
#define XOSC_CTRL_ENABLE_Msk      (0xFFFUL << XOSC_CTRL_ENABLE_Pos)
#define XOSC_CTRL_ENABLE_ENABLE   (0xFABUL)
#define XOSC_CTRL_ENABLE_DISABLE  (0xD1EUL)
#define XOSC_STATUS_ENABLED_Msk   (1UL << 12)
#define XOSC_STATUS_BADWRITE_Msk  (1UL << 24)
#define XOSC_STATUS_STABLE_Msk    (1UL << 31)
#define XOSC_STARTUP_DELAY_Pos    (0U)
#define XOSC_STARTUP_DELAY_Msk    (0x3FFFUL << XOSC_STARTUP_DELAY_Pos)
#define XOSC_STARTUP_X4_Msk       (1UL << 20)

/* PLL_SYS 0x40028000, PLL_USB 0x4002C000 (same layout) ----------------------- */

typedef struct {
    volatile uint32_t CS;        /**< 0x00 */
    volatile uint32_t PWR;       /**< 0x04 */
    volatile uint32_t FBDIV_INT; /**< 0x08 */
    volatile uint32_t PRIM;      /**< 0x0C */
} PLL_SYS_Type;

#define PLL_SYS_BASE (0x40028000UL)
#define PLL_USB_BASE (0x4002C000UL)
#define PLL_SYS      ((PLL_SYS_Type *)PLL_SYS_BASE)
#define PLL_USB      ((PLL_SYS_Type *)PLL_USB_BASE)

#define PLL_SYS_CS_REFDIV_Pos          (0U)
#define PLL_SYS_CS_REFDIV_Msk          (0x3FUL << PLL_SYS_CS_REFDIV_Pos)
#define PLL_SYS_CS_BYPASS_Msk          (1UL << 8)
#define PLL_SYS_CS_LOCK_Msk            (1UL << 31)
#define PLL_SYS_PWR_PD_Msk             (1UL << 0)
#define PLL_SYS_PWR_DSMPD_Msk          (1UL << 2)
#define PLL_SYS_PWR_POSTDIVPD_Msk      (1UL << 3)
#define PLL_SYS_PWR_VCOPD_Msk          (1UL << 5)
#define PLL_SYS_FBDIV_INT_FBDIV_INT_Pos (0U)
#define PLL_SYS_FBDIV_INT_FBDIV_INT_Msk (0xFFFUL << PLL_SYS_FBDIV_INT_FBDIV_INT_Pos)
#define PLL_SYS_PRIM_POSTDIV2_Pos      (12U)
#define PLL_SYS_PRIM_POSTDIV2_Msk      (0x7UL << PLL_SYS_PRIM_POSTDIV2_Pos)
#define PLL_SYS_PRIM_POSTDIV1_Pos      (16U)
#define PLL_SYS_PRIM_POSTDIV1_Msk      (0x7UL << PLL_SYS_PRIM_POSTDIV1_Pos)

/* PSM, 0x40010000 ---------------------------------------------------------- */

typedef struct {
    volatile uint32_t FRCE_ON;  /**< 0x00 */
    volatile uint32_t FRCE_OFF; /**< 0x04 */
    volatile uint32_t WDSEL;    /**< 0x08 domains a watchdog reset resets */
    volatile const uint32_t DONE; /**< 0x0C */
} PSM_Type;

#define PSM_BASE (0x40010000UL)
#define PSM      ((PSM_Type *)PSM_BASE)

#define PSM_ROSC_Msk  (1UL << 0)
#define PSM_XOSC_Msk  (1UL << 1)
#define PSM_PROC1_Msk (1UL << 16) /**< core 1: forced off, it is held in reset */
#define PSM_ALL_Msk   (0x1FFFFUL) /**< rosc .. proc1 */

/* WATCHDOG, 0x40058000 ----------------------------------------------------- */

typedef struct {
    volatile uint32_t CTRL;        /**< 0x00 */
    volatile uint32_t LOAD;        /**< 0x04 */
    volatile const uint32_t REASON; /**< 0x08 */
    volatile uint32_t SCRATCH[8];  /**< 0x0C .. 0x28 */
    volatile uint32_t TICK;        /**< 0x2C tick generator of the timer */
} WATCHDOG_Type;

#define WATCHDOG_BASE (0x40058000UL)
#define WATCHDOG      ((WATCHDOG_Type *)WATCHDOG_BASE)

#define WATCHDOG_CTRL_ENABLE_Msk  (1UL << 30)
#define WATCHDOG_LOAD_Msk         (0xFFFFFFUL)
#define WATCHDOG_REASON_TIMER_Msk (1UL << 0)
#define WATCHDOG_REASON_FORCE_Msk (1UL << 1)
#define WATCHDOG_TICK_CYCLES_Pos  (0U)
#define WATCHDOG_TICK_CYCLES_Msk  (0x1FFUL << WATCHDOG_TICK_CYCLES_Pos)
#define WATCHDOG_TICK_ENABLE_Msk  (1UL << 9)
#define WATCHDOG_TICK_RUNNING_Msk (1UL << 10)

/* TIMER, 0x40054000 -------------------------------------------------------- */

typedef struct {
    volatile uint32_t TIMEHW;       /**< 0x00 write high word, commits TIMELW */
    volatile uint32_t TIMELW;       /**< 0x04 write low word, held until TIMEHW */
    volatile const uint32_t TIMEHR; /**< 0x08 */
    volatile const uint32_t TIMELR; /**< 0x0C */
    volatile uint32_t ALARM[4];     /**< 0x10 .. 0x1C, a write arms the alarm */
    volatile uint32_t ARMED;        /**< 0x20 */
    volatile const uint32_t TIMERAWH; /**< 0x24 */
    volatile const uint32_t TIMERAWL; /**< 0x28 */
    volatile uint32_t DBGPAUSE;     /**< 0x2C */
    volatile uint32_t PAUSE;        /**< 0x30 */
    volatile uint32_t INTR;         /**< 0x34 raw, write 1 to clear */
    volatile uint32_t INTE;         /**< 0x38 */
    volatile uint32_t INTF;         /**< 0x3C force */
    volatile const uint32_t INTS;   /**< 0x40 */
} TIMER_Type;

#define TIMER_BASE (0x40054000UL)
#define TIMER      ((TIMER_Type *)TIMER_BASE)

#define TIMER_ALARM_NUMOF   (4U)
#define TIMER_PAUSE_PAUSE_Msk (1UL << 0)

/* USBCTRL_REGS 0x50110000, USBCTRL_DPRAM 0x50100000 (device mode) ----------- */

typedef struct {
    volatile uint32_t ADDR_ENDP;          /**< 0x00 device address */
    volatile uint32_t ADDR_ENDP_HOST[15]; /**< 0x04 .. 0x3C host interrupt endpoints */
    volatile uint32_t MAIN_CTRL;          /**< 0x40 */
    volatile uint32_t SOF_WR;             /**< 0x44 */
    volatile const uint32_t SOF_RD;       /**< 0x48 */
    volatile uint32_t SIE_CTRL;           /**< 0x4C */
    volatile uint32_t SIE_STATUS;         /**< 0x50 write 1 to clear the event bits */
    volatile uint32_t INT_EP_CTRL;        /**< 0x54 */
    volatile uint32_t BUFF_STATUS;        /**< 0x58 write 1 to clear */
    volatile const uint32_t BUFF_CPU_SHOULD_HANDLE; /**< 0x5C */
    volatile uint32_t EP_ABORT;           /**< 0x60 */
    volatile uint32_t EP_ABORT_DONE;      /**< 0x64 write 1 to clear */
    volatile uint32_t EP_STALL_ARM;       /**< 0x68 */
    volatile uint32_t NAK_POLL;           /**< 0x6C */
    volatile uint32_t EP_STATUS_STALL_NAK; /**< 0x70 write 1 to clear */
    volatile uint32_t USB_MUXING;         /**< 0x74 */
    volatile uint32_t USB_PWR;            /**< 0x78 */
    volatile uint32_t USBPHY_DIRECT;      /**< 0x7C */
    volatile uint32_t USBPHY_DIRECT_OVERRIDE; /**< 0x80 */
    volatile uint32_t USBPHY_TRIM;        /**< 0x84 */
    uint32_t RESERVED0;                   /**< 0x88 */
    volatile const uint32_t INTR;         /**< 0x8C */
    volatile uint32_t INTE;               /**< 0x90 */
    volatile uint32_t INTF;               /**< 0x94 */
    volatile const uint32_t INTS;         /**< 0x98 */
} USBCTRL_REGS_Type;

#define USBCTRL_REGS_BASE (0x50110000UL)
#define USBCTRL_REGS      ((USBCTRL_REGS_Type *)USBCTRL_REGS_BASE)

#define USBCTRL_MAIN_CTRL_CONTROLLER_EN_Msk (1UL << 0)
#define USBCTRL_SIE_CTRL_RESUME_Msk        (1UL << 12)
#define USBCTRL_SIE_CTRL_PULLUP_EN_Msk     (1UL << 16)
#define USBCTRL_SIE_CTRL_EP0_INT_1BUF_Msk  (1UL << 29)
#define USBCTRL_SIE_STATUS_SUSPENDED_Msk   (1UL << 4)
#define USBCTRL_SIE_STATUS_RESUME_Msk      (1UL << 11)
#define USBCTRL_SIE_STATUS_CONNECTED_Msk   (1UL << 16)
#define USBCTRL_SIE_STATUS_SETUP_REC_Msk   (1UL << 17)
#define USBCTRL_SIE_STATUS_BUS_RESET_Msk   (1UL << 19)
#define USBCTRL_SIE_STATUS_ERRORS_Msk      (0xFF000000UL)
#define USBCTRL_EP_STALL_ARM_EP0_IN_Msk    (1UL << 0)
#define USBCTRL_EP_STALL_ARM_EP0_OUT_Msk   (1UL << 1)
#define USBCTRL_USB_MUXING_TO_PHY_Msk      (1UL << 0)
#define USBCTRL_USB_MUXING_SOFTCON_Msk     (1UL << 3)
#define USBCTRL_USB_PWR_VBUS_DETECT_Msk    (1UL << 2)
#define USBCTRL_USB_PWR_VBUS_DETECT_OVERRIDE_EN_Msk (1UL << 3)
#define USBCTRL_INT_BUFF_STATUS_Msk        (1UL << 4)
#define USBCTRL_INT_BUS_RESET_Msk          (1UL << 12)
#define USBCTRL_INT_DEV_SUSPEND_Msk        (1UL << 14)
#define USBCTRL_INT_DEV_RESUME_FROM_HOST_Msk (1UL << 15)
#define USBCTRL_INT_SETUP_REQ_Msk          (1UL << 16)
/** BUFF_STATUS and EP_ABORT bit of endpoint @p ep, direction IN (0) or OUT (1). */
#define USBCTRL_EP_BIT(ep, out) (1UL << (2U * (ep) + (out)))

/** The controller's 4 KiB RAM: SETUP packet, endpoint and buffer control, buffers. */
typedef struct {
    volatile uint8_t SETUP_PACKET[8];     /**< 0x000 */
    struct {
        volatile uint32_t IN;
        volatile uint32_t OUT;
    } EP_CONTROL[15];                     /**< 0x008 .. 0x07C endpoints 1..15 */
    struct {
        volatile uint32_t IN;
        volatile uint32_t OUT;
    } BUFFER_CONTROL[16];                 /**< 0x080 .. 0x0FC endpoints 0..15 */
    volatile uint8_t EP0_BUFFER[2][64];   /**< 0x100, 0x140 */
    volatile uint8_t DATA[0xE80];         /**< 0x180 .. 0xFFF buffers of the other endpoints */
} USBCTRL_DPRAM_Type;

#define USBCTRL_DPRAM_BASE (0x50100000UL)
#define USBCTRL_DPRAM      ((USBCTRL_DPRAM_Type *)USBCTRL_DPRAM_BASE)

#define USBCTRL_EP_CTRL_ENABLE_Msk            (1UL << 31)
#define USBCTRL_EP_CTRL_DOUBLE_BUFFERED_Msk   (1UL << 30)
#define USBCTRL_EP_CTRL_INT_PER_BUFF_Msk      (1UL << 29)
#define USBCTRL_EP_CTRL_TYPE_Pos              (26U)
#define USBCTRL_EP_CTRL_BUFFER_ADDRESS_Msk    (0xFFFFUL)
/* A buffer control word: buffer 0 in bits 15:0, buffer 1 the same in 31:16. */
#define USBCTRL_BUF_LENGTH_Msk    (0x3FFUL)
#define USBCTRL_BUF_AVAILABLE_Msk (1UL << 10)
#define USBCTRL_BUF_STALL_Msk     (1UL << 11)
#define USBCTRL_BUF_RESET_Msk     (1UL << 12)
#define USBCTRL_BUF_PID_Msk       (1UL << 13)
#define USBCTRL_BUF_LAST_Msk      (1UL << 14)
#define USBCTRL_BUF_FULL_Msk      (1UL << 15)
#define USBCTRL_BUF_HALF_Pos      (16U)

/* The boot ROM's tables (bootrom chapter of the datasheet) ------------------- */

#define BOOTROM_FUNC_TABLE_PTR (0x00000014UL) /**< halfword: the function table */
/** A table code from its two characters. */
#define BOOTROM_TABLE_CODE(c1, c2) ((uint16_t)((c1) | ((c2) << 8)))

/* UART0 0x40034000, UART1 0x40038000 (PL011) -------------------------------- */

typedef struct {
    volatile uint32_t UARTDR;    /**< 0x00 */
    volatile uint32_t UARTRSR;   /**< 0x04 */
    uint32_t RESERVED0[4];
    volatile const uint32_t UARTFR; /**< 0x18 */
    uint32_t RESERVED1;
    volatile uint32_t UARTILPR;  /**< 0x20 */
    volatile uint32_t UARTIBRD;  /**< 0x24 */
    volatile uint32_t UARTFBRD;  /**< 0x28 */
    volatile uint32_t UARTLCR_H; /**< 0x2C */
    volatile uint32_t UARTCR;    /**< 0x30 */
    volatile uint32_t UARTIFLS;  /**< 0x34 */
    volatile uint32_t UARTIMSC;  /**< 0x38 */
    volatile const uint32_t UARTRIS; /**< 0x3C */
    volatile const uint32_t UARTMIS; /**< 0x40 */
    volatile uint32_t UARTICR;   /**< 0x44 */
    volatile uint32_t UARTDMACR; /**< 0x48 */
} UART0_Type;

#define UART0_BASE (0x40034000UL)
#define UART1_BASE (0x40038000UL)
#define UART0      ((UART0_Type *)UART0_BASE)
#define UART1      ((UART0_Type *)UART1_BASE)

#define UART_UARTDR_DATA_Msk    (0xFFUL)
#define UART_UARTDR_FE_Msk      (1UL << 8)
#define UART_UARTDR_PE_Msk      (1UL << 9)
#define UART_UARTDR_BE_Msk      (1UL << 10)
#define UART_UARTDR_OE_Msk      (1UL << 11)
#define UART_UARTFR_BUSY_Msk    (1UL << 3)
#define UART_UARTFR_RXFE_Msk    (1UL << 4)
#define UART_UARTFR_TXFF_Msk    (1UL << 5)
#define UART_UARTFR_TXFE_Msk    (1UL << 7)
#define UART_UARTIBRD_BAUD_DIVINT_Msk  (0xFFFFUL)
#define UART_UARTFBRD_BAUD_DIVFRAC_Msk (0x3FUL)
#define UART_UARTLCR_H_BRK_Msk  (1UL << 0)
#define UART_UARTLCR_H_PEN_Msk  (1UL << 1)
#define UART_UARTLCR_H_EPS_Msk  (1UL << 2)
#define UART_UARTLCR_H_STP2_Msk (1UL << 3)
#define UART_UARTLCR_H_FEN_Msk  (1UL << 4)
#define UART_UARTLCR_H_WLEN_Pos (5U)
#define UART_UARTLCR_H_WLEN_Msk (0x3UL << UART_UARTLCR_H_WLEN_Pos)
#define UART_UARTLCR_H_SPS_Msk  (1UL << 7)
#define UART_UARTCR_UARTEN_Msk  (1UL << 0)
#define UART_UARTCR_TXE_Msk     (1UL << 8)
#define UART_UARTCR_RXE_Msk     (1UL << 9)
#define UART_UARTIMSC_RXIM_Msk  (1UL << 4)
#define UART_UARTIMSC_TXIM_Msk  (1UL << 5)
#define UART_UARTRIS_RXRIS_Msk  (1UL << 4)
#define UART_UARTRIS_TXRIS_Msk  (1UL << 5)
#define UART_UARTMIS_RXMIS_Msk  (1UL << 4)
#define UART_UARTMIS_TXMIS_Msk  (1UL << 5)

/* PADS_BANK0, 0x4001C000 --------------------------------------------------- */

#define GPIO_BANK0_NUMOF (30U)

typedef struct {
    volatile uint32_t VOLTAGE_SELECT;          /**< 0x00 */
    volatile uint32_t GPIO[GPIO_BANK0_NUMOF];  /**< 0x04 + 4 * pin */
    volatile uint32_t SWCLK;                   /**< 0x7C */
    volatile uint32_t SWD;                     /**< 0x80 */
} PADS_BANK0_Type;

#define PADS_BANK0_BASE (0x4001C000UL)
#define PADS_BANK0      ((PADS_BANK0_Type *)PADS_BANK0_BASE)

/* IO_BANK0, 0x40014000 ----------------------------------------------------- */

typedef struct {
    struct {
        volatile const uint32_t STATUS; /**< 0x00 + 8 * pin */
        volatile uint32_t CTRL;         /**< 0x04 + 8 * pin */
    } GPIO[GPIO_BANK0_NUMOF];
    volatile uint32_t INTR[4];          /**< 0xF0 raw events, 8 pins each; edges write 1 to clear */
    volatile uint32_t PROC0_INTE[4];    /**< 0x100 event enables of core 0 */
    volatile uint32_t PROC0_INTF[4];    /**< 0x110 forced events of core 0 */
    volatile const uint32_t PROC0_INTS[4]; /**< 0x120 enabled and raised events of core 0 */
} IO_BANK0_Type;

/** The four events of a pin in INTR and PROC0_INTE/F/S: bits 4 * (pin % 8)
 *  of register pin / 8. */
#define IO_BANK0_EVENT_LEVEL_LOW  (0x1UL)
#define IO_BANK0_EVENT_LEVEL_HIGH (0x2UL)
#define IO_BANK0_EVENT_EDGE_LOW   (0x4UL)
#define IO_BANK0_EVENT_EDGE_HIGH  (0x8UL)
#define IO_BANK0_EVENTS_PER_REG   (8U)

#define IO_BANK0_BASE (0x40014000UL)
#define IO_BANK0      ((IO_BANK0_Type *)IO_BANK0_BASE)

/* SIO, 0xD0000000 (no atomic aliases) --------------------------------------- */

typedef struct {
    volatile const uint32_t CPUID;    /**< 0x00 */
    volatile const uint32_t GPIO_IN;  /**< 0x04 */
    volatile const uint32_t GPIO_HI_IN; /**< 0x08 */
    uint32_t RESERVED0;
    volatile uint32_t GPIO_OUT;       /**< 0x10 */
    volatile uint32_t GPIO_OUT_SET;   /**< 0x14 */
    volatile uint32_t GPIO_OUT_CLR;   /**< 0x18 */
    volatile uint32_t GPIO_OUT_XOR;   /**< 0x1C */
    volatile uint32_t GPIO_OE;        /**< 0x20 */
    volatile uint32_t GPIO_OE_SET;    /**< 0x24 */
    volatile uint32_t GPIO_OE_CLR;    /**< 0x28 */
    volatile uint32_t GPIO_OE_XOR;    /**< 0x2C */
} SIO_Type;

#define SIO_BASE (0xD0000000UL)
#define SIO      ((SIO_Type *)SIO_BASE)

/* SIO inter-core FIFOs and spinlocks, 0xD0000050 and 0xD0000100 ------------- */

/** Each core sees its own side: FIFO_WR pushes into its TX FIFO (the other
 *  core's RX), FIFO_RD pops its RX FIFO, FIFO_ST reports both. */
typedef struct {
    volatile uint32_t FIFO_ST;           /**< 0x50 status; WOF and ROE clear by writing 1 */
    volatile uint32_t FIFO_WR;           /**< 0x54 write-only */
    volatile uint32_t FIFO_RD;           /**< 0x58 read-only: the pop */
    volatile const uint32_t SPINLOCK_ST; /**< 0x5C bit n: spinlock n claimed */
} SIO_FIFO_Type;

#define SIO_FIFO ((SIO_FIFO_Type *)(SIO_BASE + 0x050UL))

#define SIO_FIFO_ST_VLD_Msk (1UL << 0) /**< the RX FIFO holds a word */
#define SIO_FIFO_ST_RDY_Msk (1UL << 1) /**< the TX FIFO has room */
#define SIO_FIFO_ST_WOF_Msk (1UL << 2) /**< a write to the full TX FIFO was lost */
#define SIO_FIFO_ST_ROE_Msk (1UL << 3) /**< a read of the empty RX FIFO */
/** Words each FIFO holds. */
#define SIO_FIFO_DEPTH      (8U)

/** SPINLOCK0..31: a read claims the lock and returns nonzero if it was
 *  free (0 if already claimed); any write releases it. */
#define SIO_SPINLOCK       ((volatile uint32_t *)(SIO_BASE + 0x100UL))
#define SIO_SPINLOCK_NUMOF (32U)

/** CPUID reads 0 on core 0, 1 on core 1. */
#define SIO_CPUID_CORE1 (1UL)

/* SIO interpolators, INTERP0 at 0xD0000080 and INTERP1 at 0xD00000C0 -------- */

typedef struct {
    volatile uint32_t ACCUM[2];     /**< 0x00 */
    volatile uint32_t BASE[3];      /**< 0x08 */
    volatile uint32_t POP[3];       /**< 0x14 lane 0, lane 1, full: a read writes the results back */
    volatile uint32_t PEEK[3];      /**< 0x20 lane 0, lane 1, full */
    volatile uint32_t CTRL[2];      /**< 0x2C */
    volatile uint32_t ACCUM_ADD[2]; /**< 0x34 */
    volatile uint32_t BASE_1AND0;   /**< 0x3C */
} SIO_INTERP_Type;

#define SIO_INTERP0 ((SIO_INTERP_Type *)(SIO_BASE + 0x080UL))
#define SIO_INTERP1 ((SIO_INTERP_Type *)(SIO_BASE + 0x0C0UL))

#define SIO_INTERP_CTRL_SHIFT_Pos       (0U)
#define SIO_INTERP_CTRL_MASK_LSB_Pos    (5U)
#define SIO_INTERP_CTRL_MASK_MSB_Pos    (10U)
#define SIO_INTERP_CTRL_SIGNED_Msk      (1UL << 15)
#define SIO_INTERP_CTRL_CROSS_INPUT_Msk (1UL << 16)
#define SIO_INTERP_CTRL_CROSS_RESULT_Msk (1UL << 17)
#define SIO_INTERP_CTRL_ADD_RAW_Msk     (1UL << 18)
#define SIO_INTERP_CTRL_FORCE_MSB_Pos   (19U)
#define SIO_INTERP_CTRL_BLEND_Msk       (1UL << 21) /**< INTERP0 lane 0 only */
#define SIO_INTERP_CTRL_CLAMP_Msk       (1UL << 22) /**< INTERP1 lane 0 only */

#ifdef __cplusplus
}

#include <cstddef>

static_assert(offsetof(CLOCKS_Type, CLK_REF_CTRL) == 0x30);
static_assert(offsetof(CLOCKS_Type, CLK_SYS_SELECTED) == 0x44);
static_assert(offsetof(CLOCKS_Type, CLK_PERI_CTRL) == 0x48);
static_assert(offsetof(CLOCKS_Type, CLK_PERI_SELECTED) == 0x50);
static_assert(offsetof(CLOCKS_Type, CLK_SYS_RESUS_STATUS) == 0x7C);
static_assert(offsetof(XOSC_Type, STARTUP) == 0x0C);
static_assert(offsetof(XOSC_Type, COUNT) == 0x1C);
static_assert(offsetof(PLL_SYS_Type, PRIM) == 0x0C);
static_assert(offsetof(WATCHDOG_Type, TICK) == 0x2C);
static_assert(offsetof(PSM_Type, WDSEL) == 0x08);
static_assert(offsetof(TIMER_Type, ALARM) == 0x10);
static_assert(offsetof(TIMER_Type, PAUSE) == 0x30);
static_assert(offsetof(TIMER_Type, INTS) == 0x40);
static_assert(offsetof(UART0_Type, UARTFR) == 0x18);
static_assert(offsetof(UART0_Type, UARTIBRD) == 0x24);
static_assert(offsetof(UART0_Type, UARTICR) == 0x44);
static_assert(offsetof(PADS_BANK0_Type, GPIO) == 0x04);
static_assert(offsetof(PADS_BANK0_Type, SWD) == 0x80);
static_assert(offsetof(IO_BANK0_Type, INTR) == 8 * GPIO_BANK0_NUMOF);
static_assert(offsetof(IO_BANK0_Type, INTR) == 0xF0);
static_assert(offsetof(IO_BANK0_Type, PROC0_INTE) == 0x100);
static_assert(offsetof(IO_BANK0_Type, PROC0_INTS) == 0x120);
static_assert(offsetof(SIO_Type, GPIO_OE_CLR) == 0x28);
static_assert(offsetof(SIO_INTERP_Type, CTRL) == 0x2C);
static_assert(offsetof(SIO_FIFO_Type, SPINLOCK_ST) == 0x0C);
static_assert(offsetof(USBCTRL_REGS_Type, MAIN_CTRL) == 0x40);
static_assert(offsetof(USBCTRL_REGS_Type, USB_MUXING) == 0x74);
static_assert(offsetof(USBCTRL_REGS_Type, INTS) == 0x98);
static_assert(offsetof(USBCTRL_DPRAM_Type, BUFFER_CONTROL) == 0x80);
static_assert(offsetof(USBCTRL_DPRAM_Type, EP0_BUFFER) == 0x100);
static_assert(sizeof(USBCTRL_DPRAM_Type) == 0x1000);
static_assert(sizeof(SIO_INTERP_Type) == 0x40);
#endif

#endif /* RP2040_REGS_H */
