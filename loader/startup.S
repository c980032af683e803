/* Entry of the boot image: prepares the processor, moves the loader to its
 * link address, clears the variables, sets the stack and continues in
 * decompress_and_boot. Until the final jump only PC-relative branches and
 * absolute data addresses are used; a0 to a3 are never touched. */

#define CP0_WATCHLO $18
#define CP0_WATCHHI $19
#define CP0_CAUSE   $13
#define CP0_STATUS  $12
#define CP0_COUNT   $9
#define CP0_COMPARE $11

#define ST0_CU0_AND_LOW_BITS 0x1000001F

    .set noreorder
    .set noat
    .section .text.startup, "ax", @progbits
    .globl startup
    .ent startup
startup:
    mtc0    $zero, CP0_WATCHLO
    mtc0    $zero, CP0_WATCHHI
    mtc0    $zero, CP0_CAUSE

    /* CU0 on; IE, EXL, ERL and KSU off; everything else as the boot loader left it. */
    mfc0    $t0, CP0_STATUS
    li      $t1, ST0_CU0_AND_LOW_BITS
    or      $t0, $t0, $t1
    xori    $t0, $t0, 0x1F
    mtc0    $t0, CP0_STATUS

    ehb
    mtc0    $zero, CP0_COUNT
    mtc0    $zero, CP0_COMPARE
    ehb

    /* Where are we? Link address of here versus where bal says we run. */
    la      $t0, 1f
    bal     1f
    nop
1:  subu    $t1, $ra, $t0
    beqz    $t1, clear_variables
    nop

    /* Copy everything up to the variable area, word by word, ascending. */
    la      $t2, __run_base
    addu    $t3, $t2, $t1
    la      $t4, loader_variables
2:  lw      $t5, 0($t3)
    addiu   $t3, $t3, 4
    sw      $t5, 0($t2)
    addiu   $t2, $t2, 4
    bne     $t2, $t4, 2b
    nop

    /* Push the copy out of the data cache and drop stale instruction lines,
     * for every line holding a copied byte (a partial last line included). */
    la      $t2, __run_base
    li      $t6, ~31
    and     $t2, $t2, $t6
    la      $t4, loader_variables + 31
    and     $t4, $t4, $t6
3:  cache   0x15, 0($t2)
    cache   0x10, 0($t2)
    addiu   $t2, $t2, 32
    bne     $t2, $t4, 3b
    nop
    sync

clear_variables:
    la      $t2, loader_variables
    sw      $zero, 0($t2)
    sw      $zero, 4($t2)
    sw      $zero, 8($t2)
    sw      $zero, 12($t2)
    sw      $zero, 16($t2)
    sw      $zero, 20($t2)
    sw      $zero, 24($t2)
    sw      $zero, 28($t2)

    la      $sp, __initial_sp

    /* The hazard barrier makes instruction fetch see the invalidated lines. */
    la      $t0, decompress_and_boot
    jr.hb   $t0
    nop
    .end startup

/* enter_kernel(a0, a1, a2, a3, entry): entry is the fifth o32 argument, on
 * the caller's stack. The caller's frame is dropped by going back to the
 * stack pointer startup set; a0 to a3 pass through untouched. */
    .section .text.enter_kernel, "ax", @progbits
    .globl enter_kernel
    .ent enter_kernel
enter_kernel:
    lw      $t0, 16($sp)
    la      $sp, __initial_sp
    jr.hb   $t0
    nop
    .end enter_kernel
