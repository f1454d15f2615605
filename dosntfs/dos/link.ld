/* karvodos.exe: an MZ header, the code segment (both interrupt entries and
   everything they call), then the data segment: constants, initialised
   data and constructors from the file, then zero-initialised data, the near
   heap and HandlerStack up to offset FFFFh, all resident. Both segments
   start at offset 0; the header's SS is the data segment. */
OUTPUT_FORMAT(binary)
ENTRY(_start)

SECTIONS
{
  .header 0 : AT(0) {
    SHORT(0x5A4D)
    SHORT(__file_bytes % 512)
    SHORT((__file_bytes + 511) / 512)
    SHORT(0)                        /* relocations */
    SHORT(__header_bytes / 16)
    SHORT(__min_paragraphs)
    SHORT(__min_paragraphs)
    SHORT(__code_paragraphs)        /* SS: the data segment */
    SHORT(0xFFFE)                   /* SP */
    SHORT(0)                        /* checksum */
    SHORT(_start)                   /* IP */
    SHORT(0)                        /* CS */
    SHORT(0x1C)                     /* relocation table */
    SHORT(0)                        /* overlay */
    . = 0x20;
  }
  __header_bytes = SIZEOF(.header);

  .text 0 : AT(__header_bytes) {
    *(.text.start)
    *(.text .text.*)
    . = ALIGN(16);
  }
  __code_bytes = SIZEOF(.text);
  __code_paragraphs = __code_bytes / 16;

  .data 0 : AT(__header_bytes + __code_bytes) {
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    . = ALIGN(16);
  }
  __data_file_bytes = SIZEOF(.data);
  __file_bytes = __header_bytes + __code_bytes + __data_file_bytes;

  .bss (NOLOAD) : {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    __bss_end = .;
  }

  /* The whole 64 KB data segment, plus the 16 paragraphs the resident-size
     rule adds beyond it, is allocated at load time. */
  __min_paragraphs = 0x1000 + 16 - __data_file_bytes / 16;

  /DISCARD/ : { *(.eh_frame) *(.comment) *(.note*) }
}
