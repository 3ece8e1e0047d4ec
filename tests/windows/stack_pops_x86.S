# uint32_t StackBytesPopped(void* fn, uint32_t n, const uint32_t* args)
#
# Calls fn with the n 32-bit arguments args[0] .. args[n - 1] pushed as a C
# or __stdcall caller pushes them, and returns how many bytes of them fn
# removed from the stack: 4 n for __stdcall, 0 for cdecl. Whatever fn
# removed, the stack is put back as it was.
    .text
    .globl _StackBytesPopped
_StackBytesPopped:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %edi         # n, kept across the call
    movl 16(%ebp), %edx         # args
    movl %esp, %esi             # the stack before the arguments
    movl %edi, %ebx
1:  testl %ebx, %ebx
    jz 2f
    decl %ebx
    pushl (%edx,%ebx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %esp, %eax             # esi - 4 n + popped
    subl %esi, %eax
    leal (%eax,%edi,4), %eax
    movl %esi, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
