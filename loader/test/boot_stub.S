/* Stand-in boot loader for the emulator: known words in a0 to a3, garbage
 * where the loader's variables will lie, then a jump to ENTRY. */
#define GARBAGE_START 0x82080000 /* above every test image's raw end */
#define GARBAGE_END   0x82100000
    .set noreorder
    .text
    .globl _start
_start:
    b       1f          /* qemu writes the board id at offset 0x10 */
    nop
    .org    0x40
1:  li      $t0, GARBAGE_START
    li      $t1, GARBAGE_END
    li      $t2, 0xA5C3E187
2:  sw      $t2, 0($t0)
    addiu   $t0, $t0, 4
    bne     $t0, $t1, 2b
    nop
    li      $a0, 0x00000002
    li      $a1, 0x8F00A55A
    li      $a2, 0xFFFFFFFF
    li      $a3, 0x13579BDF
    li      $t9, ENTRY
    jr      $t9
    nop
