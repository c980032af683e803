/* The loader's memory map. The raw image (code, texts, the compressed kernel)
 * runs at 0x82000000; above it, in order: a 512 KiB reserved region, the
 * 32-byte variable area, the 8 KiB stack and the probability area. */
OUTPUT_FORMAT("elf32-tradlittlemips")
OUTPUT_ARCH(mips)
ENTRY(startup)

SECTIONS
{
    . = 0x82000000;
    __run_base = .;

    .text : {
        KEEP(*(.text.startup))
        *(.text .text.*)
    }
    .rodata : ALIGN(4) {
        *(.rodata .rodata.*)
    }
    .kernel_stream : {
        kernel_stream_start = .;
        KEEP(*(.kernel_stream))
        kernel_stream_end = .;
    }
    __raw_image_end = .;

    /* Writable data would have to be in the image or cleared: there is none. */
    .forbidden_data : {
        *(.data .data.* .sdata .sdata.* .bss .bss.* .sbss .sbss.* COMMON)
    }
    ASSERT(SIZEOF(.forbidden_data) == 0, "the loader must not have writable data")

    loader_variables = ALIGN(__raw_image_end, 16) + 0x80000;
    __stack_top = loader_variables + 32 + 0x2000;
    __initial_sp = __stack_top - 16;
    probability_area = __stack_top;

    /DISCARD/ : {
        *(.MIPS.abiflags) *(.reginfo) *(.MIPS.options) *(.pdr) *(.comment)
        *(.gnu.attributes) *(.note*) *(.eh_frame*) *(.mdebug*)
    }
}
