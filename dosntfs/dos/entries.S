# The resident entry points: int 2Fh (RedirectorEntry), int 2Dh (AmisEntry)
# and the USB host driver's callback, and the unloading copy's call into the
# resident one. Each switches to a stack in the driver's data segment with
# interrupts disabled, sets DS = ES = SS to it and calls the C++ part. The
# slots they need before DS is known lie here, in the code segment.
#include "dos/resident_constants.h"

        .code16
        .text

        .globl gSlotDataSegment, gSlotHandlerEsp, gSlotOldInt2F, gSlotOldInt2D
        .globl gSlotMultiplexNumber, gHookList, gSlotCallerEsp, gSlotCallerSs
gSlotDataSegment:       .word 0
gSlotCallerSs:          .word 0
gSlotCallerEsp:         .long 0
gSlotHandlerEsp:        .long 0
gSlotOldInt2F:          .long 0
gSlotOldInt2D:          .long 0
gSlotContinuation:      .word 0
gSlotUsbSs:             .word 0
gSlotUsbEsp:            .long 0
gSlotUnloaded:          .byte 0
gSlotMultiplexNumber:   .byte 0
# The AMIS list of hooked interrupts: number, then the handler's offset in
# this segment.
gHookList:
        .byte   0x2F
        .word   RedirectorEntry
        .byte   0x2D
        .word   AmisEntry

# Switches from the caller's stack to HandlerStack and saves every register
# there: the frame C++ sees as EntryFrame.
.macro ENTER_HANDLER
        movw    %ss, %cs:gSlotCallerSs
        movl    %esp, %cs:gSlotCallerEsp
        movw    %cs:gSlotDataSegment, %ss
        movl    %cs:gSlotHandlerEsp, %esp
        pushfl
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %ss, %bp
        movw    %bp, %ds
        movw    %bp, %es
        cld
.endm

# Puts back the (possibly changed) registers and the caller's stack.
.macro LEAVE_HANDLER
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        popfl
        movw    %cs:gSlotCallerSs, %ss
        movl    %cs:gSlotCallerEsp, %esp
.endm

        .globl RedirectorEntry
RedirectorEntry:
        cmpb    $0x11, %ah
        je      1f
        ljmp    *%cs:gSlotOldInt2F
1:      ENTER_HANDLER
        movzwl  %sp, %eax
        pushl   %eax
        calll   RedirectorCall
        addl    $4, %esp
        movw    $PassOnJump, %cs:gSlotContinuation
        testl   %eax, %eax
        jnz     2f
        movw    $ReturnToCaller, %cs:gSlotContinuation
2:      LEAVE_HANDLER
        # Neither the jump nor the moves before it change the flags.
        jmp     *%cs:gSlotContinuation
PassOnJump:
        ljmp    *%cs:gSlotOldInt2F
ReturnToCaller:
        iret

        .globl AmisEntry
AmisEntry:
        cmpb    %cs:gSlotMultiplexNumber, %ah
        je      1f
        ljmp    *%cs:gSlotOldInt2D
1:      cmpb    $0x00, %al
        je      AmisCheck
        cmpb    $0x02, %al
        je      AmisUninstall
        cmpb    $0x04, %al
        je      AmisHooks
        cmpb    $0x10, %al
        je      AmisFunction10
        movb    $0, %al
        iret
AmisCheck:
        movb    $0xFF, %al
        movw    $1, %cx
        movw    %cs:gSlotDataSegment, %dx
        movw    $SignatureText, %di
        iret
AmisHooks:
        movb    $4, %al
        movw    %cs, %dx
        movw    $gHookList, %bx
        iret
AmisFunction10:
        movb    $1, %ah
        iret
AmisUninstall:
        cmpw    $KARVODOS_UNLOAD_GUARD, %cx
        jne     2f
        ENTER_HANDLER
        movzwl  %sp, %eax
        pushl   %eax
        calll   UnloadResident
        addl    $4, %esp
        movb    %al, %cs:gSlotUnloaded
        LEAVE_HANDLER
        cmpb    $0, %cs:gSlotUnloaded
        je      2f
        # Unhooked: end the resident copy, whose PSP is the current one now.
        # DOS frees its memory and continues at the unloading copy's return
        # point.
        movw    $0x4C00, %ax
        int     $0x21
2:      movb    $0, %al
        iret

# The USB host driver's callback: AX = device address, BX = event. It may
# come while a handler runs, so it has a stack of its own.
        .globl UsbEventEntry
UsbEventEntry:
        pushfw
        cli
        movw    %ss, %cs:gSlotUsbSs
        movl    %esp, %cs:gSlotUsbEsp
        movw    %cs:gSlotDataSegment, %ss
        movl    $gUsbStack + KARVODOS_USB_STACK_BYTES, %esp
        pushal
        pushw   %ds
        pushw   %es
        movw    %ss, %cx
        movw    %cx, %ds
        movw    %cx, %es
        cld
        movzwl  %bx, %ebx
        movzwl  %ax, %eax
        pushl   %ebx
        pushl   %eax
        calll   _ZN2kd8UsbEventEtt
        addl    $8, %esp
        popw    %es
        popw    %ds
        popal
        movw    %cs:gSlotUsbSs, %ss
        movl    %cs:gSlotUsbEsp, %esp
        popfw
        lret

# int UnloadCall(unsigned number): the unloading copy asks the resident one
# to unload (AMIS function 02h). 0 when the interrupt returned (refused);
# 1 when DOS came back through the return point after ending the resident
# copy, with the registers and stack saved here.
        .globl UnloadCall
UnloadCall:
        movl    4(%esp), %eax
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movl    %esp, gUnloadEsp
        movw    %ss, gUnloadSs
        movb    %al, %ah
        movb    $0x02, %al
        movw    $KARVODOS_UNLOAD_GUARD, %cx
        movw    %cs, %bx
        movw    $UnloadReturnPoint, %dx
        int     $0x2D
        movl    $0, gUnloadResult
        jmp     1f
UnloadReturnPoint:
        cli
        movw    %cs:gSlotDataSegment, %ax
        movw    %ax, %ds
        movw    gUnloadSs, %ss
        movl    gUnloadEsp, %esp
        sti
        movl    $1, gUnloadResult
1:      popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        cld
        movl    gUnloadResult, %eax
        retl

        .section .bss
        .p2align 2
gUnloadEsp:     .long 0
gUnloadSs:      .word 0
        .p2align 2
gUnloadResult:  .long 0
        .globl gUsbStack
        .p2align 2
gUsbStack:      .space KARVODOS_USB_STACK_BYTES
