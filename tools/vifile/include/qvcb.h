/* Compiled-code chunks in C, for the engine's tests.
 *
 * Compile with
 *   gcc -m32 -c -O2 -fno-pic -ffreestanding -fno-stack-protector
 *       -fno-asynchronous-unwind-tables -fcf-protection=none
 *       -mincoming-stack-boundary=2 -I tools/vifile/include chunk.c
 * and turn the object into a code block with `python3 tools/vifile
 * codeblock`. The engine enters a chunk as
 *   uint32_t chunk(QElement *qe, int32_t one, int32_t zero, VIDataSpace *ds)
 * and resumes the queue element at the address it returns (0: finished).
 *
 * A callback slot is an undefined symbol qvcb_N: a call through it becomes
 * a callback record the binder patches with the slot's routine. Only a
 * direct call, a jump or a move to a register may refer to a slot; the
 * tool refuses anything else (a slot address pushed or stored, memcpy, TLS),
 * because the binder would patch it wrongly. */
#ifndef VIFILE_QVCB_H
#define VIFILE_QVCB_H

typedef unsigned int qv_u32;
typedef int qv_i32;

/* The records the engine passes; code reaches their fields by offset. */
typedef struct QElement QElement;
typedef struct VIDataSpace VIDataSpace;

/* The entries. qv_main is the main entry (procedure header +0x44) and the
 * code start the default init entry stores; qv_alt the second entry
 * (+0x40); qv_subvi the subVI entry (+0x3C). An entry a chunk does not
 * define becomes a stub that reports a code failure (slot 440) with its
 * line. qv_init, when defined, is the init entry: a cdecl
 * void qv_init(VIDataSpace *) that keeps EBX, ESI, EDI and EBP. */
qv_u32 qv_main(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds);
qv_u32 qv_alt(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds);
qv_u32 qv_subvi(QElement *qe, qv_i32 one, qv_i32 zero, VIDataSpace *ds);
void qv_init(VIDataSpace *ds);

/* QVCB_CALL(486, void *, (qv_u32), 16): calls slot 486 with the arguments
 * (cdecl) and gives its result. The call is a direct `call rel32`. */
#define QVCB_SLOT(n) qvcb_##n
#define QVCB_CALL(n, ret, params, ...) \
  (((ret(*) params)QVCB_SLOT(n))(__VA_ARGS__))

/* QVCB_ADDR(490): the address of slot 490's routine, loaded by a
 * `mov $qvcb_490, %reg`, the one form that takes the routine's address. */
#define QVCB_ADDR(n)                                              \
  ({                                                              \
    void *qvcb_addr_;                                             \
    __asm__ volatile("movl $qvcb_" #n ", %0" : "=r"(qvcb_addr_)); \
    qvcb_addr_;                                                   \
  })

/* Declares slot n for QVCB_CALL: use once per slot, at file scope. */
#define QVCB_DECLARE(n) extern char QVCB_SLOT(n)[]

#endif
