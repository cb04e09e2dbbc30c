/* The stack check of the libraries that call stdcall tables as external
 * code does: one call through a raw pointer with its arguments pushed by
 * hand, and whether the callee popped them all. */
#pragma once
#include <stdint.h>

/* Pushes n words (args[0] last, so it is on top), calls fn, and stores in
 * *same whether the stack pointer after the call is the one before the
 * pushes minus nothing: the callee must have popped every argument. */
uint32_t CallChecked(const void* fn, int32_t n, const uint32_t* args, int32_t* same);
__asm__(
    ".text\n"
    ".globl CallChecked\n"
    ".type CallChecked, @function\n"
    "CallChecked:\n"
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
    "  movl %esp, %edi\n"
    "1:\n"
    "  testl %ecx, %ecx\n"
    "  jz 2f\n"
    "  decl %ecx\n"
    "  pushl (%esi,%ecx,4)\n"
    "  jmp 1b\n"
    "2:\n"
    "  call *8(%ebp)\n"
    "  xorl %ecx, %ecx\n"
    "  cmpl %esp, %edi\n"
    "  sete %cl\n"
    "  movl 20(%ebp), %edx\n"
    "  movl %ecx, (%edx)\n"
    "  leal -12(%ebp), %esp\n"
    "  popl %ebx\n"
    "  popl %edi\n"
    "  popl %esi\n"
    "  popl %ebp\n"
    "  ret\n"
    ".size CallChecked, .-CallChecked\n");
