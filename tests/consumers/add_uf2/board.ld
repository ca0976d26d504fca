/* A board with its application at 0x4000 (after a 16 KiB bootloader) and its
   initialised data copied from flash to RAM. */
MEMORY {
  FLASH (rx) : ORIGIN = 0x4000, LENGTH = 240K
  RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 32K
}
ENTRY(reset)
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > FLASH
  .data : { *(.data*) } > RAM AT > FLASH
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } > RAM
}
