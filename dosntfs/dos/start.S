# Start-up: DOS enters with CS:IP and SS:SP from the MZ header, DS = ES = the
# PSP. The data segment is the stack segment; clear its zero-initialised part,
# run the static constructors, then the program.
        .code16
        .section .text.start, "ax"
        .globl _start
_start:
        cli
        movw    %ss, %ax
        movw    %ds, %bx                # the PSP
        movw    %ax, %ds
        movw    %ax, %es
        movzwl  %sp, %esp
        sti
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %bx, gProgramPsp
        movw    %ds, %cs:gSlotDataSegment
        xorl    %ebp, %ebp
        movw    $__init_array_start, %si
1:      cmpw    $__init_array_end, %si
        jae     2f
        pushw   %si
        calll   *(%si)
        popw    %si
        addw    $4, %si
        jmp     1b
2:      calll   KarvodosMain
        movb    $0x4C, %ah
        int     $0x21

        .section .bss
        .globl gProgramPsp
        .p2align 1
gProgramPsp:
        .word   0
