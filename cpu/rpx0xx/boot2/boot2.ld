/*
 * Links the boot block on its own at address 0. The code is position
 * independent; the boot ROM runs it from its copy in SRAM. The last four of
 * the 256 bytes are the checksum the build appends, so the linked code and
 * literals may take at most 252.
 */
MEMORY
{
    boot2 (rx) : ORIGIN = 0, LENGTH = 252
}

ENTRY(boot2_entry)

SECTIONS
{
    .text : { KEEP(*(.text.boot2)) *(.text*) } > boot2
    .data : { *(.data*) } > boot2
    .bss : { *(.bss*) } > boot2
    ASSERT(SIZEOF(.data) == 0 && SIZEOF(.bss) == 0,
           "the boot block must not use data or bss: it runs from a copy in SRAM")
}
