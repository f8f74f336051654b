/*
 * Second-stage flash boot block for flash chips with the W25Q command set.
 *
 * The boot ROM copies the first 256 bytes of flash into SRAM, checks their
 * CRC and runs them with a return address of zero. This block sets up the
 * QSPI pads, makes sure the chip has quad mode enabled, puts the chip into
 * continuous quad read mode and the SSI into execute-in-place mode, and then
 * starts the firmware through its vector table at 0x10000100. Called with a
 * non-zero return address it returns to its caller instead.
 *
 * Everything is relative to the program counter (literals, calls), so the
 * code runs wherever the ROM has copied it. Layout of the 256 bytes:
 *   0x00  code, at most 204 bytes: main routine, idle wait, status read
 *   0xCC  nine literal words
 *   0xF0  zeros, then the CRC-32 at 0xFC (both added by the build)
 *
 * Register use in the main routine: r3 holds the SSI base throughout, r0 is
 * the status read's command and result.
 */
    .syntax unified
    .cpu cortex-m0plus
    .thumb

/* Block base addresses */
#define PADS_QSPI_BASE             0x40020000
#define XIP_SSI_BASE               0x18000000
#define SCB_VTOR                   0xE000ED08  /* the core's VTOR */
/* Where the firmware's vector table follows this block in flash */
#define FIRMWARE_VECTORS           0x10000100

/* PADS_QSPI registers and pad fields */
#define PADS_QSPI_GPIO_QSPI_SCLK   0x04
#define PADS_QSPI_GPIO_QSPI_SD0    0x08
#define PADS_QSPI_GPIO_QSPI_SD1    0x0C
#define PADS_QSPI_GPIO_QSPI_SD2    0x10
#define PADS_QSPI_GPIO_QSPI_SD3    0x14
#define PADS_SLEWFAST              (1 << 0)
#define PADS_SCHMITT               (1 << 1)
#define PADS_DRIVE_8MA             (2 << 4)

/* XIP_SSI registers and bits */
#define SSI_CTRLR0                 0x00
#define SSI_CTRLR1                 0x04
#define SSI_SSIENR                 0x08
#define SSI_BAUDR                  0x14
#define SSI_SR                     0x28
#define SSI_DR0                    0x60
#define SSI_RX_SAMPLE_DLY          0xF0
#define SSI_SPI_CTRLR0             0xF4
#define SSI_SR_BUSY                (1 << 0)
#define SSI_SR_TFE                 (1 << 2)

/* Serial clock = system clock / 2; sample received data one clock later. */
#define SSI_CLOCK_DIVIDER          2
#define SSI_RX_SAMPLE_DELAY        1

/* Flash commands and status bits */
#define FLASH_CMD_WRITE_STATUS     0x01
#define FLASH_CMD_READ_STATUS1     0x05
#define FLASH_CMD_WRITE_ENABLE     0x06
#define FLASH_CMD_READ_STATUS2     0x35
#define FLASH_CMD_QUAD_IO_READ     0xEB
#define FLASH_STATUS1_BUSY         0x01
#define FLASH_STATUS2_QUAD_ENABLE  0x02
/* Mode bits after the address that keep the chip in continuous read mode */
#define FLASH_MODE_CONTINUOUS      0xA0

    .section .text.boot2, "ax", %progbits
    .p2align 2
    .global boot2_entry
    .type boot2_entry, %function
    .thumb_func
boot2_entry:
    push    {lr}

    /* QSPI pads: clock fast and strong; data pads without Schmitt trigger,
     * the rest of SD0's reset setting copied to all four. */
    ldr     r3, pads_qspi_base
    movs    r0, #(PADS_SLEWFAST | PADS_DRIVE_8MA)
    str     r0, [r3, #PADS_QSPI_GPIO_QSPI_SCLK]
    ldr     r0, [r3, #PADS_QSPI_GPIO_QSPI_SD0]
    movs    r1, #PADS_SCHMITT
    bics    r0, r1
    str     r0, [r3, #PADS_QSPI_GPIO_QSPI_SD0]
    str     r0, [r3, #PADS_QSPI_GPIO_QSPI_SD1]
    str     r0, [r3, #PADS_QSPI_GPIO_QSPI_SD2]
    str     r0, [r3, #PADS_QSPI_GPIO_QSPI_SD3]

    /* SSI for plain SPI commands: 8-bit frames, transmit and receive. */
    ldr     r3, xip_ssi_base
    movs    r1, #0
    str     r1, [r3, #SSI_SSIENR]
    movs    r1, #SSI_CLOCK_DIVIDER
    str     r1, [r3, #SSI_BAUDR]
    movs    r1, #SSI_RX_SAMPLE_DELAY
    movs    r2, #SSI_RX_SAMPLE_DLY
    str     r1, [r3, r2]
    ldr     r1, ctrlr0_spi_8bit
    str     r1, [r3, #SSI_CTRLR0]
    movs    r1, #1
    str     r1, [r3, #SSI_SSIENR]

    /* Quad mode already enabled, and nothing else set: leave the status
     * registers alone (each write wears the chip and takes milliseconds). */
    movs    r0, #FLASH_CMD_READ_STATUS2
    bl      read_flash_status
    cmp     r0, #FLASH_STATUS2_QUAD_ENABLE
    beq     quad_enabled

    movs    r1, #FLASH_CMD_WRITE_ENABLE
    str     r1, [r3, #SSI_DR0]
    bl      wait_ssi_ready
    ldr     r1, [r3, #SSI_DR0]

    /* Status 1 = 0x00, status 2 = quad enable alone, in one command. */
    movs    r1, #FLASH_CMD_WRITE_STATUS
    str     r1, [r3, #SSI_DR0]
    movs    r1, #0
    str     r1, [r3, #SSI_DR0]
    movs    r1, #FLASH_STATUS2_QUAD_ENABLE
    str     r1, [r3, #SSI_DR0]
    bl      wait_ssi_ready
    ldr     r1, [r3, #SSI_DR0]
    ldr     r1, [r3, #SSI_DR0]
    ldr     r1, [r3, #SSI_DR0]

    /* The chip is busy while it writes the status registers. */
wait_flash_idle:
    movs    r0, #FLASH_CMD_READ_STATUS1
    bl      read_flash_status
    movs    r1, #FLASH_STATUS1_BUSY
    tst     r0, r1
    bne     wait_flash_idle

quad_enabled:
    /* SSI for quad reads: 32-bit frames, EEPROM read, one frame each;
     * command on one line, 24 address bits and 8 mode bits on four. */
    movs    r1, #0
    str     r1, [r3, #SSI_SSIENR]
    ldr     r1, ctrlr0_quad_read
    str     r1, [r3, #SSI_CTRLR0]
    movs    r1, #0
    str     r1, [r3, #SSI_CTRLR1]
    ldr     r1, spi_ctrlr0_quad_cmd
    ldr     r0, ssi_spi_ctrlr0
    str     r1, [r0]
    movs    r1, #1
    str     r1, [r3, #SSI_SSIENR]

    /* One quad read at address 0 with the continuous-read mode bits puts the
     * chip into continuous read mode; the data that comes back is not needed. */
    movs    r1, #FLASH_CMD_QUAD_IO_READ
    str     r1, [r3, #SSI_DR0]
    movs    r1, #FLASH_MODE_CONTINUOUS
    str     r1, [r3, #SSI_DR0]
    bl      wait_ssi_ready

    /* Execute in place: no command byte, address and mode bits on four lines. */
    movs    r1, #0
    str     r1, [r3, #SSI_SSIENR]
    ldr     r1, spi_ctrlr0_xip
    str     r1, [r0]
    movs    r1, #1
    str     r1, [r3, #SSI_SSIENR]

    pop     {r0}
    cmp     r0, #0
    beq     start_firmware
    bx      r0

    /* Entered from the boot ROM: start the firmware as the core would after
     * a reset, through the vector table that follows this block. */
start_firmware:
    ldr     r0, firmware_vectors
    ldr     r1, vtor
    str     r0, [r1]
    ldmia   r0, {r0, r1}
    msr     msp, r0
    bx      r1

/* Waits until the transmit FIFO is empty and the SSI is no longer busy, both
 * seen in the same read of SR. In: r3 = SSI base. Preserves every register. */
    .type wait_ssi_ready, %function
    .thumb_func
wait_ssi_ready:
    push    {r0, r1}
1:  ldr     r1, [r3, #SSI_SR]
    movs    r0, #SSI_SR_TFE
    tst     r1, r0
    beq     1b
    movs    r0, #SSI_SR_BUSY
    tst     r1, r0
    bne     1b
    pop     {r0, r1}
    bx      lr

/* Sends the status read command r0 and returns the status byte in r0. The
 * second byte only clocks the reply in; its reply is the status.
 * In: r3 = SSI base. Changes r0 only. */
    .type read_flash_status, %function
    .thumb_func
read_flash_status:
    push    {lr}
    str     r0, [r3, #SSI_DR0]
    str     r0, [r3, #SSI_DR0]
    bl      wait_ssi_ready
    ldr     r0, [r3, #SSI_DR0]
    ldr     r0, [r3, #SSI_DR0]
    pop     {pc}

/* The literal pool starts at 0xCC; .org refuses to assemble if the code
 * above has grown into it. */
    .org    0xCC
pads_qspi_base:      .word PADS_QSPI_BASE
xip_ssi_base:        .word XIP_SSI_BASE
ctrlr0_spi_8bit:     .word 0x00070000  /* DFS_32 7, TMOD 0, SPI_FRF 0, FRF 0 */
ctrlr0_quad_read:    .word 0x005F0300  /* SPI_FRF 2, DFS_32 31, TMOD 3 */
spi_ctrlr0_quad_cmd: .word 0x00002221  /* WAIT_CYCLES 4, INST_L 2, ADDR_L 8, TRANS_TYPE 1 */
ssi_spi_ctrlr0:      .word XIP_SSI_BASE + SSI_SPI_CTRLR0
spi_ctrlr0_xip:      .word 0xA0002022  /* XIP_CMD 0xA0, WAIT_CYCLES 4, INST_L 0, ADDR_L 8, TRANS_TYPE 2 */
firmware_vectors:    .word FIRMWARE_VECTORS
vtor:                .word SCB_VTOR
