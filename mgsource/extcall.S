// ExtCall (see extcall.h). The frame: EBP, then EBX, ESI, EDI saved below
// it; ESI keeps the stack pointer across the call, so the callee may pop
// its arguments or not; EBP is rebuilt from ESI afterwards, so a callee
// that broke the convention on EBP still returns into a whole frame.

        .text
        .globl  ExtCall
        .type   ExtCall, @function
        .p2align 4
ExtCall:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    16(%ebp), %ecx          // count
        cmpl    $1024, %ecx
        ja      .Lrefuse                // negative counts too (unsigned)
        movl    %esp, %esi
        leal    0(,%ecx,4), %eax
        subl    %eax, %esp
        andl    $-16, %esp              // the callee's first argument at a 16-byte boundary
        movl    12(%ebp), %edx          // the words
        xorl    %ebx, %ebx
.Lcopy:
        cmpl    %ecx, %ebx
        jae     .Lcall
        movl    (%edx,%ebx,4), %eax
        movl    %eax, (%esp,%ebx,4)
        incl    %ebx
        jmp     .Lcopy
.Lcall:
        movl    8(%ebp), %eax
        cld
        call    *%eax
        movl    %esi, %esp
        leal    12(%esi), %ebp
        cld
        movl    %eax, %ebx              // EAX and EDX wait in EBX and EDI
        movl    %edx, %edi
        movl    20(%ebp), %ecx          // out
        testl   %ecx, %ecx
        jz      .Lcheck
        movl    %eax, 0(%ecx)
        movl    %edx, 4(%ecx)
        cmpw    $0, 18(%ecx)
        je      .Lcheck
        fstpt   8(%ecx)
.Lcheck:
        // The cheap test first: control word, ST0 empty (fxam: C3 and C0
        // set, C2 clear) and the stack top back at 0.
        fxam
        fnstsw  %ax
        movzwl  %ax, %edx
        subl    $4, %esp
        fnstcw  (%esp)
        movzwl  (%esp), %eax
        addl    $4, %esp
        andl    $0x7D00, %edx           // C3, TOP, C2, C0
        cmpl    $0x4100, %edx
        jne     .Lbroken
        cmpl    $0x37F, %eax
        jne     .Lbroken
        testl   %ecx, %ecx
        jz      .Ldone
        movw    %ax, 20(%ecx)
        movw    $0xFFFF, 22(%ecx)
        jmp     .Ldone
.Lbroken:
        subl    $28, %esp               // the whole environment, for the tags
        fnstenv (%esp)
        fldenv  (%esp)                  // fnstenv masked every exception: put them back
        movzwl  0(%esp), %eax           // control word
        movzwl  8(%esp), %edx           // tag word
        addl    $28, %esp
        testl   %ecx, %ecx
        jz      1f
        movw    %ax, 20(%ecx)
        movw    %dx, 22(%ecx)
1:
        cmpl    $0x37F, %eax
        jne     .Lreset
        cmpl    $0xFFFF, %edx
        je      .Ldone
.Lreset:
        pushl   %edx
        pushl   %eax
        pushl   8(%ebp)
        call    ExtCallResetFPU
        addl    $12, %esp
.Ldone:
        movl    %ebx, %eax
        movl    %edi, %edx
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
.Lrefuse:
        xorl    %eax, %eax
        xorl    %edx, %edx
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   ExtCall, .-ExtCall

        .section .note.GNU-stack,"",@progbits
