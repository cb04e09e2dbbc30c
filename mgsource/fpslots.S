// The x87-stack entry points of the floating-point kernels and the numeric
// kinds. Compiled code calls them with its operands on the register stack
// and may hold values of its own below them, while the C++ routines behind
// them assume an empty stack. So each shim pops its operands into a buffer,
// saves the rest of the unit's state (fnsave, which also empties the stack),
// calls its glue routine with the caller's control word, puts the state back
// with the exception flags the routine raised, and pushes the results.
// EBX, ESI, EDI and EBP come back as they were; EAX carries the glue's result.

        .text

// Frame below the 16-byte aligned stack pointer.
#define ARG0    0       // glue arguments: buffer, shim argument 1, shim argument 2
#define ARG1    4
#define ARG2    8
#define RESULT  12      // the glue's EAX
#define IO      16      // up to 4 operands of 12 bytes, top of stack first
#define SAVE    64      // fnsave area, 108 bytes
#define FRAME   176

.macro ENTRY name
        .globl  \name
        .type   \name, @function
        .p2align 4
\name:
.endm

.macro ENTER
        pushl   %ebp
        movl    %esp, %ebp
        andl    $-16, %esp
        subl    $FRAME, %esp
.endm

.macro EXIT
        movl    RESULT(%esp), %eax
        leave
        ret
.endm

// Pops \n operands, top first, into the buffer.
.macro POPS n
  .if \n >= 1
        fstpt   IO+0(%esp)
  .endif
  .if \n >= 2
        fstpt   IO+12(%esp)
  .endif
  .if \n >= 3
        fstpt   IO+24(%esp)
  .endif
  .if \n >= 4
        fstpt   IO+36(%esp)
  .endif
.endm

// Pushes \n results so that the first of the buffer ends on top.
.macro PUSHES n
  .if \n >= 4
        fldt    IO+36(%esp)
  .endif
  .if \n >= 3
        fldt    IO+24(%esp)
  .endif
  .if \n >= 2
        fldt    IO+12(%esp)
  .endif
  .if \n >= 1
        fldt    IO+0(%esp)
  .endif
.endm

// Calls \glue(buffer, 8(%ebp), 12(%ebp)) on an empty stack. Only the six
// exception flags are carried back into the caller's status word; the
// stack top and condition codes stay the caller's.
.macro CALLGLUE glue
        fnsave  SAVE(%esp)
        fldcw   SAVE(%esp)
        leal    IO(%esp), %eax
        movl    %eax, ARG0(%esp)
        movl    8(%ebp), %eax
        movl    %eax, ARG1(%esp)
        movl    12(%ebp), %eax
        movl    %eax, ARG2(%esp)
        call    \glue
        movl    %eax, RESULT(%esp)
        fnstsw  %ax
        andw    $0x3F, %ax
        orw     %ax, SAVE+4(%esp)
        frstor  SAVE(%esp)
.endm

.macro SHIM name, glue, nin, nout
ENTRY \name
        ENTER
        POPS    \nin
        CALLGLUE \glue
        PUSHES  \nout
        EXIT
        .size   \name, . - \name
.endm

// ---- slots 0-29 ----

        SHIM    X87Sinh, FPGlueSinh, 1, 1
        SHIM    X87Cosh, FPGlueCosh, 1, 1
        SHIM    X87Tanh, FPGlueTanh, 1, 1
        SHIM    X87ASinh, FPGlueASinh, 1, 1
        SHIM    X87ACosh, FPGlueACosh, 1, 1
        SHIM    X87ATanh, FPGlueATanh, 1, 1
        SHIM    X87Ln1P, FPGlueLn1P, 1, 1
        SHIM    X87Power, FPGluePower, 2, 1        // base on top, exponent below
        SHIM    X87Exp2, FPGlueExp2, 1, 1
        SHIM    X87CxACos, FPGlueCxACos, 2, 2
        SHIM    X87CxACosh, FPGlueCxACosh, 2, 2
        SHIM    X87CxASin, FPGlueCxASin, 2, 2
        SHIM    X87CxASinh, FPGlueCxASinh, 2, 2
        SHIM    X87CxATan, FPGlueCxATan, 2, 2
        SHIM    X87CxATanh, FPGlueCxATanh, 2, 2
        SHIM    X87PolarToRect, FPGluePolarToRect, 2, 2
        SHIM    X87RectToPolar, FPGlueCxRectToPolar, 2, 2
        SHIM    X87CxRecip, FPGlueCxRecip, 2, 2
        SHIM    X87CxSinc, FPGlueCxSinc, 2, 2
        SHIM    X87CxCot, FPGlueCxCot, 2, 2
        SHIM    X87CxTan, FPGlueCxTan, 2, 2
        SHIM    X87CxTanh, FPGlueCxTanh, 2, 2
        SHIM    X87CxCos, FPGlueCxCos, 2, 2
        SHIM    X87CxCosh, FPGlueCxCosh, 2, 2
        SHIM    X87CxDiv, FPGlueCxDiv, 4, 2        // divisor on top, dividend below
        SHIM    X87CxFrExp, FPGlueCxFrExp, 2, 4
        SHIM    X87CxSin, FPGlueCxSin, 2, 2
        SHIM    X87SinCos, FPGlueSinCos, 1, 2
        SHIM    X87CxSinh, FPGlueCxSinh, 2, 2

// Slot 9: reads the status word and touches nothing else.
ENTRY CheckFPStat
        fnstsw  %ax
        movzwl  %ax, %eax
        ret
        .size   CheckFPStat, . - CheckFPStat

// ---- store and load kernels: (address) ----

        SHIM    StoreExtI8, FPGlueStoreI8, 1, 0
        SHIM    StoreExtI16, FPGlueStoreI16, 1, 0
        SHIM    StoreExtI32, FPGlueStoreI32, 1, 0
        SHIM    StoreExtU32, FPGlueStoreU32, 1, 0
        SHIM    StoreExtI64, FPGlueStoreI64, 1, 0
        SHIM    StoreExtU64, FPGlueStoreU64, 1, 0
        SHIM    StoreExtSgl, FPGlueStoreSgl, 1, 0
        SHIM    StoreExtDbl, FPGlueStoreDbl, 1, 0
        SHIM    StoreExtExt, FPGlueStoreExt, 1, 0
        SHIM    LoadI8Ext, FPGlueLoadI8, 0, 1
        SHIM    LoadI16Ext, FPGlueLoadI16, 0, 1
        SHIM    LoadI32Ext, FPGlueLoadI32, 0, 1
        SHIM    LoadU32Ext, FPGlueLoadU32, 0, 1
        SHIM    LoadI64Ext, FPGlueLoadI64, 0, 1
        SHIM    LoadU64Ext, FPGlueLoadU64, 0, 1
        SHIM    LoadSglExt, FPGlueLoadSgl, 0, 1
        SHIM    LoadDblExt, FPGlueLoadDbl, 0, 1
        SHIM    LoadExtExt, FPGlueLoadExt, 0, 1

// ---- numeric kinds: (kind, address) ----

// Pushes nothing, one value, or a complex value's imaginary part and then
// its real part, as the glue reports.
ENTRY NumKindLoad
        ENTER
        CALLGLUE NumKindLoadGlue
        movl    RESULT(%esp), %eax
        cmpl    $2, %eax
        jne     1f
        PUSHES  2
        jmp     2f
1:      cmpl    $1, %eax
        jne     2f
        PUSHES  1
2:      leave
        ret
        .size   NumKindLoad, . - NumKindLoad

// Pops one value, or a complex kind's two parts (real on top); kinds 0 and
// 15 leave the stack alone and answer 0.
ENTRY NumKindStore
        movl    4(%esp), %eax
        andl    $15, %eax
        jz      3f
        cmpl    $15, %eax
        je      3f
        ENTER
        cmpl    $12, %eax
        jb      1f
        POPS    2
        jmp     2f
1:      POPS    1
2:      CALLGLUE NumKindStoreGlue
        EXIT
3:      xorl    %eax, %eax
        ret
        .size   NumKindStore, . - NumKindStore

        .section .note.GNU-stack, "", @progbits
