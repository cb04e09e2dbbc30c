// The external call's stub (see extcallstub.h). Every data-space operand
// is [ebp + disp32]; the loads and stores the emitter has no form for are
// written here from their opcodes.
#include "tests/codegen/extcallstub.h"

namespace codegen {

namespace {

// op reg, [ebp + disp32]: ModRM mod 10, r/m 101.
void EbpForm(Emitter& e, std::initializer_list<uint8_t> opcode, Reg reg, int32_t disp) {
    e.Opcode(opcode);
    // The register number goes in bits 3 to 5, so register 0 gives 0x85 and register 2 gives 0x95.
    e.Byte(static_cast<uint8_t>(0x85 | (static_cast<uint8_t>(reg) << 3)));
    e.Dword(static_cast<uint32_t>(disp));
}

Mem At(int32_t disp) { return Mem::At(Reg::ebp, disp).Disp32(); }

// Pushes one argument as whole dwords, using EAX as the only scratch register. The number of
// dwords must agree with XKindWords, because ExternalCallStub computes its alignment padding from
// that count before anything is pushed.
void PushValue(Emitter& e, const XValue& v) {
    switch (v.kind) {
        case XKind::i8: EbpForm(e, {0x0F, 0xBE}, Reg::eax, v.dsOffset); e.Push(Reg::eax); break;  // movsx
        case XKind::u8:
        case XKind::boolean: EbpForm(e, {0x0F, 0xB6}, Reg::eax, v.dsOffset); e.Push(Reg::eax); break;  // movzx
        case XKind::i16: EbpForm(e, {0x0F, 0xBF}, Reg::eax, v.dsOffset); e.Push(Reg::eax); break;
        case XKind::u16: EbpForm(e, {0x0F, 0xB7}, Reg::eax, v.dsOffset); e.Push(Reg::eax); break;
        case XKind::i32:
        case XKind::u32:
        case XKind::sgl:
        case XKind::pointer: e.PushMem(At(v.dsOffset)); break;
        case XKind::i64:
        case XKind::u64:
        case XKind::dbl:  // the low word ends up first, nearest the callee
            e.PushMem(At(v.dsOffset + 4));
            e.PushMem(At(v.dsOffset));
            break;
        case XKind::ext:
            // The ten-byte value takes three dwords. Its last two bytes are zero-extended, so the
            // load doesn't read past the value.
            EbpForm(e, {0x0F, 0xB7}, Reg::eax, v.dsOffset + 8);
            e.Push(Reg::eax);
            e.PushMem(At(v.dsOffset + 4));
            e.PushMem(At(v.dsOffset));
            break;
        case XKind::address:
            e.Lea(Reg::eax, At(v.dsOffset));
            e.Push(Reg::eax);
            break;
        // Follows the handle to its block and passes the address four bytes in. A null handle
        // skips both steps and is pushed as 0, since EAX is already zero at the jump.
        case XKind::handleData: {
            Label none = e.NewLabel();
            e.Load(Reg::eax, At(v.dsOffset));
            e.Test(Reg::eax, Reg::eax);
            e.JccShort(Cond::e, none);
            e.Load(Reg::eax, Mem::At(Reg::eax));
            e.AluRI(Alu::add, Reg::eax, 4);
            e.Bind(none);
            e.Push(Reg::eax);
            break;
        }
        case XKind::void_: throw CodegenError("a void argument");
    }
}

// Runs straight after the call, while the result is still in EAX, EDX:EAX or on top of the x87
// stack.
void StoreResult(Emitter& e, const XValue& r) {
    switch (r.kind) {
        case XKind::void_: break;
        case XKind::i8:
        case XKind::u8:
        case XKind::boolean: e.StoreByteReg(At(r.dsOffset), Reg::eax); break;
        case XKind::i16:
        // The 0x66 prefix narrows the store to 16 bits, leaving the two bytes after the result
        // untouched.
        case XKind::u16: EbpForm(e, {0x66, 0x89}, Reg::eax, r.dsOffset); break;
        case XKind::i32:
        case XKind::u32:
        case XKind::pointer: e.Store(At(r.dsOffset), Reg::eax); break;
        case XKind::i64:
        case XKind::u64:
            e.Store(At(r.dsOffset), Reg::eax);
            e.Store(At(r.dsOffset + 4), Reg::edx);
            break;
        case XKind::sgl: e.Fstp(At(r.dsOffset), FpSize::f32); break;
        case XKind::dbl: e.Fstp(At(r.dsOffset), FpSize::f64); break;
        case XKind::ext: e.Fstp(At(r.dsOffset), FpSize::f80); break;
        case XKind::address:
        case XKind::handleData: throw CodegenError("not a result kind");
    }
}

}  // namespace

int32_t XKindWords(XKind k) {
    switch (k) {
        case XKind::void_: return 0;
        case XKind::i64:
        case XKind::u64:
        case XKind::dbl: return 2;
        case XKind::ext: return 3;
        default: return 1;
    }
}

void ExternalCallStub(Emitter& e, Label entry, const ExternalCall& call) {
    e.Bind(entry);
    e.Push(Reg::ebp);
    e.Push(Reg::esi);
    e.Push(Reg::edi);
    e.Push(Reg::ebx);
    // Four saved registers and the return address make 20 bytes, so this reads the stub's own
    // first argument.
    e.Load(Reg::ebp, Mem::At(Reg::esp, 20));  // base
    // The callee preserves ESI, so restoring ESP from it drops alignment, padding and arguments
    // together, whether or not the callee popped its arguments.
    e.Mov(Reg::esi, Reg::esp);                // ESP in ESI
    int32_t words = 0;
    for (const XValue& a : call.args) words += XKindWords(a.kind);
    // The first argument at a 16-byte boundary once all are pushed.
    e.AluRI(Alu::and_, Reg::esp, -16);
    // Three words are 12 bytes and need 4 of padding; four words need none.
    int32_t pad = (16 - (words * 4) % 16) % 16;
    if (pad) e.AluRI(Alu::sub, Reg::esp, pad);
    // Pushed last to first, so the first argument ends at the lowest address.
    for (auto a = call.args.rbegin(); a != call.args.rend(); ++a) PushValue(e, *a);
    e.CallMem(At(call.functionSlot));
    e.Mov(Reg::esp, Reg::esi);
    StoreResult(e, call.result);
    e.Pop(Reg::ebx);
    e.Pop(Reg::edi);
    e.Pop(Reg::esi);
    e.Pop(Reg::ebp);
    e.Ret();
}

}  // namespace codegen
