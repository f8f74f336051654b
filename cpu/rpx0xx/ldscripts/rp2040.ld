/*
 * Memory map of the RP2040 image: 2 MiB of flash executed in place at
 * 0x10000000, 264 KiB of RAM at 0x20000000.
 *
 * Flash: the 256-byte boot block, then the firmware from 0x10000100 (core and
 * chip vector tables, code, constants, the auto-init table, the constructor
 * arrays), then the initial values of .relocate.
 * RAM: the interrupt stack, .relocate, .bss, .noinit, then the heap up to the
 * end of RAM. 16 KiB at 0x2003C000 are reserved for an on-chip debugger.
 *
 * The symbols below are part of the image's interface: start-up, fault
 * handling and the heap use them. Every region boundary is word aligned.
 */

MEMORY
{
    rom (rx)  : ORIGIN = 0x10000000, LENGTH = 2048K
    ram (rwx) : ORIGIN = 0x20000000, LENGTH = 264K
}

_rom_start_addr = ORIGIN(rom);
_rom_length = LENGTH(rom);
_erom = ORIGIN(rom) + LENGTH(rom);
_rom_offset = 0x100;
_fw_rom_length = _rom_length - _rom_offset;

_sram = ORIGIN(ram);
_ram_start_addr = ORIGIN(ram);
_ram_length = LENGTH(ram);
_eram = ORIGIN(ram) + LENGTH(ram);

/* Start and size of the region kept free for an on-chip debugger. */
_pico_debug_start = 0x2003C000;
_pico_debug_length = 0x4000;

ENTRY(reset_handler_default)

/* The thread-table description for debuggers: read from outside only, so no
 * code refers to it; naming it here keeps --gc-sections from dropping it. */
EXTERN(max_threads _tcb_name_offset)

SECTIONS
{
    /* The boot ROM loads and checks exactly these 256 bytes. */
    .boot_loader ORIGIN(rom) :
    {
        __boot_loader_start__ = .;
        KEEP(*(.boot_loader))
        __boot_loader_end__ = .;
    } > rom

    .text ORIGIN(rom) + _rom_offset :
    {
        _srom = .;
        _sfixed = .;
        _isr_vectors = .;
        KEEP(*(.vectors))
        KEEP(*(.vectors.cpu))

        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7t) *(.glue_7)
        *(.rodata .rodata.* .gnu.linkonce.r.*)

        /* Cross-file arrays: entries sorted by section name, the name giving
         * the start marker, the entries in priority order and the end marker. */
        . = ALIGN(4);
        KEEP(*(SORT_BY_NAME(.roxfa.*)))

        /* The C library's constructor and destructor arrays. This system has
         * no global constructors; see the checks at the end. */
        . = ALIGN(4);
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array))
        __preinit_array_end = .;
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        . = ALIGN(4);
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > rom

    /* Unwind tables the C runtime library may bring along. */
    .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > rom
    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > rom

    . = ALIGN(4);
    _etext = .;

    /* The main stack, first in RAM: an overflow runs off the start of RAM
     * and faults instead of silently overwriting data. */
    .stack ORIGIN(ram) (NOLOAD) :
    {
        _sstack = .;
        KEEP(*(.stack))
        . = ALIGN(4);
        _estack = .;
    } > ram

    /* Initialised data: stored in flash at _etext, copied here at reset. */
    .relocate : AT(_etext)
    {
        _srelocate = .;
        *(.ramfunc .ramfunc.*)
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _erelocate = .;
    } > ram

    _end_fw = _etext + SIZEOF(.relocate);

    /* Zeroed at reset from _erelocate on, including any alignment gap before
     * the first variable. */
    _sbss = .;
    _szero = .;
    .bss (NOLOAD) :
    {
        *(.bss .bss.* .gnu.linkonce.b.*)
        *(COMMON)
        . = ALIGN(4);
    } > ram
    _ebss = .;
    _ezero = .;

    .noinit (NOLOAD) :
    {
        . = ALIGN(4);
        __noinit_start = .;
        *(.noinit .noinit.*)
        . = ALIGN(4);
        __noinit_end = .;
    } > ram

    _sheap = __noinit_end;
    _eheap = _eram;

    /* Reserved, never touched by the system; it lies inside the heap's range. */
    .pico-debug _pico_debug_start (NOLOAD) :
    {
        . = . + _pico_debug_length;
    } > ram
}

ASSERT(__boot_loader_end__ - __boot_loader_start__ == 256,
       "the boot block must be exactly 256 bytes (252 bytes of code and padding, then its CRC): check the boot2 build")
ASSERT(_srelocate == _estack, "initialised data must start right after the interrupt stack")
ASSERT(_end_fw <= _erom,
       "the image does not fit into the 2 MiB of flash: shrink the code or constant data (see the .map file)")
ASSERT(_sheap <= _pico_debug_start,
       "static RAM (stack, data, bss) reaches into the 16 KiB reserved at 0x2003C000: shrink stacks or buffers (see the .map file)")
ASSERT(__preinit_array_end == __preinit_array_start && __init_array_end == __init_array_start,
       "global constructors found (.init_array not empty): make the objects constexpr or constinit")
ASSERT(__fini_array_end == __fini_array_start,
       "global destructors found (.fini_array not empty): give static objects trivial destructors")
