// CallChunk: the engine's entry into a compiled chunk (see kernel.h).
//
// A chunk may leave ESP anywhere (it returns with `ret` or `ret 16`, and
// compiled code keeps no promise about registers), so the stack pointer of
// the call is kept in a thread-local word and taken back from there. The
// word's previous value is saved on the stack first: a chunk may call a
// routine that enters another chunk, and each return unwinds one level.
// DF is clear at the call, as the calling convention has it at every call;
// the chunk may leave it set, so it is cleared again on the way back.

        .section .tbss,"awT",@nobits
        .p2align 2
        .type   chunk_esp, @object
        .size   chunk_esp, 4
chunk_esp:
        .zero   4

        .text
        .globl  CallChunk
        .type   CallChunk, @function
        .p2align 4
CallChunk:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        pushl   %gs:chunk_esp@ntpoff
        movl    %esp, %gs:chunk_esp@ntpoff
        // Arguments past the return address and the five words pushed.
        movl    24(%esp), %ecx          // code
        movl    28(%esp), %eax          // QE
        movl    32(%esp), %ebp          // data space
        pushl   %ebp
        pushl   $0
        pushl   $1
        pushl   %eax
        call    *%ecx
        movl    %gs:chunk_esp@ntpoff, %esp
        popl    %gs:chunk_esp@ntpoff
        cld
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   CallChunk, . - CallChunk

        .section .note.GNU-stack,"",@progbits
