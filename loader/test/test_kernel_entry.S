/* Test kernel entry: keeps a0 to a3, the stack pointer and Status exactly as
 * received, then reports them from C. The word at offset 8 is the length of
 * the whole kernel image, filled in by the test that appends its payload. */
    .set noreorder
    .section .text.entry, "ax", @progbits
    .globl kernel_entry
kernel_entry:
    b       1f
    nop
    .globl kernel_image_length
kernel_image_length:
    .word   0
1:  move    $t0, $sp
    addiu   $sp, $sp, -48
    sw      $a0, 16($sp)
    sw      $a1, 20($sp)
    sw      $a2, 24($sp)
    sw      $a3, 28($sp)
    sw      $t0, 32($sp)
    mfc0    $t1, $12
    sw      $t1, 36($sp)
    jal     kernel_report
    addiu   $a0, $sp, 16
2:  b       2b
    nop
