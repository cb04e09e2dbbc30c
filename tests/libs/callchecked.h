/* The stack check of the libraries that call stdcall tables as external
 * code does: one call through a raw pointer with its arguments pushed by
 * hand, and whether the callee popped them all. */
#pragma once
#include <stdint.h>

/* Pushes n words (args[0] on top), calls fn and stores in *popped the
 * bytes the callee took off the stack. */
uint32_t CallMeasured(const void* fn, int32_t n, const uint32_t* args, int32_t* popped);
__asm__(
    ".text\n"
    ".globl CallMeasured\n"
    ".type CallMeasured, @function\n"
    "CallMeasured:\n"
    "  pushl %ebp\n"
    "  movl %esp, %ebp\n"
    "  pushl %esi\n"
    "  pushl %edi\n"
    "  pushl %ebx\n"
    "  movl 12(%ebp), %ecx\n"
    "  movl 16(%ebp), %esi\n"
    "  movl %esp, %eax\n"
    "  leal (,%ecx,4), %edx\n"
    "  subl %edx, %eax\n"
    "  andl $-16, %eax\n"
    "  addl %edx, %eax\n"
    "  movl %eax, %esp\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  movl %esp, %ebx\n"
    "  call *8(%ebp)\n"
    "  movl %esp, %ecx\n"
    "  subl %ebx, %ecx\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size CallMeasured, .-CallMeasured\n");

/* Pushes n words (args[0] last, so it is on top), calls fn, and stores in
 * *same whether the callee popped every argument (stdcall). */
static inline uint32_t CallChecked(const void* fn, int32_t n, const uint32_t* args, int32_t* same) {
    int32_t popped = -1;
    uint32_t r = CallMeasured(fn, n, args, &popped);
    *same = popped == 4 * n;
    return r;
}
