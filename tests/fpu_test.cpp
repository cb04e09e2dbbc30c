// Floating-point kernels: the control state, classification, the flattened
// extended form, the powers-of-ten table, and every x87 entry point called
// the way compiled code calls it, with operands on a register stack that
// also holds values of the caller's own.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <vector>

#include "mgsource/fpu.h"
#include "mgsource/numkind.h"

namespace {

// The reference results are computed in long double, whose 64-bit significand matches the x87
// registers, so the error measured later is the kernels' own and not that of a narrower reference
// type.
typedef std::complex<long double> Cx;
const long double kN = std::numeric_limits<long double>::quiet_NaN();
const long double kI = std::numeric_limits<long double>::infinity();

// ---- the caller ----

// One call of an x87 entry point. The caller fills the stack with guard
// values, then pushes in[nin-1] .. in[0] (in[0] on top), calls fn with arg0
// and arg1 on the machine stack and with marked EBX, ESI, EDI and EBP, and
// then pops nout results into out[] (top first) and the guards.
struct X87Call {
    const void* fn;
    int32_t nin;
    int32_t nout;
    // Number of caller's values kept below the operands. Both nin + guards and nout + guards must
    // stay within 8, the depth of the register stack, or a push overflows and leaves a NaN in
    // place of a value.
    int32_t guards;
    uint32_t arg0;
    uint32_t arg1;
    uint32_t eax;  // as returned
    uint32_t ebx, esi, edi, ebp;
    uint16_t swBefore;  // after the operands were pushed
    uint16_t swAfter;   // right after the call
    uint16_t tagEnd;    // tag word after everything was popped
    // Fills the half word after tagEnd so that in starts at 52, a multiple of 4, as the
    // static_assert below and the assembly expect.
    uint16_t pad;
    long double in[4];
    long double out[4];
    long double guardIn[8];
    long double guardOut[8];  // top first
};
// The assembly reaches the fields by literal offsets and steps through the arrays 12 bytes at a
// time, the i386 size of long double. The arrays follow each other: 52 + 4 * 12 = 100, 100 + 4 *
// 12 = 148 and 148 + 8 * 12 = 244. Moving or adding a field needs the same change in the offsets
// inside RunX87Call.
static_assert(offsetof(X87Call, eax) == 24 && offsetof(X87Call, ebx) == 28 && offsetof(X87Call, ebp) == 40 &&
              offsetof(X87Call, swBefore) == 44 && offsetof(X87Call, swAfter) == 46 &&
              offsetof(X87Call, tagEnd) == 48 && offsetof(X87Call, in) == 52 && offsetof(X87Call, out) == 100 &&
              offsetof(X87Call, guardIn) == 148 && offsetof(X87Call, guardOut) == 244);

// C linkage keeps the symbol unmangled, so that the call binds to the label defined in the
// assembly block below.
extern "C" void RunX87Call(X87Call* call);

// The markers overwrite every callee-saved register, so the record's address and the frame pointer
// wait in static memory during the call; one call at a time can therefore run. FNCLEX comes before
// the loads so that swAfter shows no flags of an earlier call. EAX is moved to ECX before the
// record's address is reloaded over it. The status word is stored before the pops, since these
// move the stack top. At the end FNSTENV supplies the tag word at offset 8 of its 28 bytes, but it
// also masks the exceptions, so FLDCW puts the control word back.
asm(R"(
        .bss
        .p2align 2
x87CallRec:     .long 0
x87SavedEbp:    .long 0
x87SeenEbp:     .long 0
        .text
        .globl  RunX87Call
        .type   RunX87Call, @function
RunX87Call:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    8(%ebp), %eax
        movl    %eax, x87CallRec
        movl    %ebp, x87SavedEbp
        fnclex
        movl    12(%eax), %ecx
        xorl    %edx, %edx
1:      cmpl    %ecx, %edx
        jge     2f
        imull   $12, %edx, %esi
        fldt    148(%eax,%esi)
        incl    %edx
        jmp     1b
2:      movl    4(%eax), %ecx
3:      testl   %ecx, %ecx
        jz      4f
        decl    %ecx
        imull   $12, %ecx, %esi
        fldt    52(%eax,%esi)
        jmp     3b
4:      fnstsw  44(%eax)
        pushl   20(%eax)
        pushl   16(%eax)
        movl    (%eax), %eax
        movl    $0x11111111, %ebx
        movl    $0x22222222, %esi
        movl    $0x33333333, %edi
        movl    $0x44444444, %ebp
        call    *%eax
        movl    %ebp, x87SeenEbp
        movl    x87SavedEbp, %ebp
        addl    $8, %esp
        movl    %eax, %ecx
        movl    x87CallRec, %eax
        movl    %ecx, 24(%eax)
        movl    %ebx, 28(%eax)
        movl    %esi, 32(%eax)
        movl    %edi, 36(%eax)
        movl    x87SeenEbp, %ecx
        movl    %ecx, 40(%eax)
        fnstsw  46(%eax)
        movl    8(%eax), %ecx
        xorl    %edx, %edx
5:      cmpl    %ecx, %edx
        jge     6f
        imull   $12, %edx, %esi
        fstpt   100(%eax,%esi)
        incl    %edx
        jmp     5b
6:      movl    12(%eax), %ecx
        xorl    %edx, %edx
7:      cmpl    %ecx, %edx
        jge     8f
        imull   $12, %edx, %esi
        fstpt   244(%eax,%esi)
        incl    %edx
        jmp     7b
8:      subl    $28, %esp
        fnstenv (%esp)
        movw    8(%esp), %cx
        movw    %cx, 48(%eax)
        fldcw   (%esp)
        addl    $28, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
        .size   RunX87Call, . - RunX87Call
        .text
)");

// Bits 11 to 13 of the x87 status word number the register that is the current top. A push lowers
// the number by one modulo 8, so after a single push onto an empty stack at top 0 it reads 7.
int32_t Top(uint16_t sw) { return (sw >> 11) & 7; }

// Calls fn as compiled code would, with the stack otherwise full of guard
// values, and checks what every x87 entry point must keep: the depth
// changes by exactly nout - nin, the guards and the callee-saved registers
// come back unchanged. Answers the results, top first.
std::vector<long double> CallX87(const void* fn, std::vector<long double> in, int32_t nout, uint32_t arg0 = 0,
                                 uint32_t arg1 = 0, uint32_t* eax = nullptr, uint16_t* sw = nullptr) {
    // Value-initialised, so that unused operands, results and guards are zero. The in and out
    // arrays hold four values each, which limits both in.size() and nout to 4.
    X87Call c{};
    c.fn = fn;
    c.nin = static_cast<int32_t>(in.size());
    c.nout = nout;
    // Sized so that the stack is full at the larger of the two depths. One operand and one result
    // leave 7 guards, so a kernel that needs a scratch register has to save something first; one
    // operand and four results, as for slot 26, leave 4 guards and room for the extra pushes.
    c.guards = 8 - std::max(c.nin, nout);
    c.arg0 = arg0;
    c.arg1 = arg1;
    for (int32_t i = 0; i < c.nin; ++i) c.in[i] = in[i];
    // The guards 1000.25, 1001.25 and so on are distinct and exact in binary, so a swapped,
    // rounded or overwritten register shows up in a plain equality test.
    for (int32_t i = 0; i < c.guards; ++i) c.guardIn[i] = 1000.25L + i;
    RunX87Call(&c);
    EXPECT_EQ(c.ebx, 0x11111111u);
    EXPECT_EQ(c.esi, 0x22222222u);
    EXPECT_EQ(c.edi, 0x33333333u);
    EXPECT_EQ(c.ebp, 0x44444444u);
    // Each pop raises the top by one and each push lowers it, hence + nin - nout. With two
    // operands and one result, six guards and two operands bring the top to 0, and it must be 1
    // after the call. The mask handles the wrap: one operand and four results start at top 3 and
    // end at 3 + 1 - 4 = 0.
    EXPECT_EQ(Top(c.swAfter), (Top(c.swBefore) + c.nin - nout) & 7) << "stack depth";
    // The tag word has two bits per register and 11 means empty, so 0xFFFF says that all eight
    // were released. A register left behind would take a place from the next call's guards.
    EXPECT_EQ(c.tagEnd, 0xFFFF) << "registers left behind";
    // The guards were pushed from guardIn[0] upwards and are popped top first, so they come back
    // in reverse order.
    for (int32_t i = 0; i < c.guards; ++i) EXPECT_EQ(c.guardOut[i], c.guardIn[c.guards - 1 - i]) << "guard " << i;
    if (eax) *eax = c.eax;
    if (sw) *sw = c.swAfter;
    return std::vector<long double>(c.out, c.out + nout);
}

// Makes the 4-byte machine-stack argument that the entry points take for an address. No bits are
// lost, because the assembly and the record layout already require a 32-bit build.
uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- comparing results ----

long double Ulp(long double x) {
    x = std::fabs(x);
    // Zero has no binary exponent for ilogb to report, so it takes the spacing of the denormals,
    // 2^-16445, the smallest positive extended value.
    if (x == 0) return 0x1p-16445L;
    // A 64-bit significand puts the last place 63 binary places under the leading bit. For 1000,
    // ilogb gives 9 and the ulp is 2^-54. The lower limit of -16445 applies to denormals, whose
    // spacing no longer shrinks with the value.
    return std::ldexp(1.0L, std::max(std::ilogb(x) - 63, -16445));
}

// Error in units of the last place of the reference; for a complex result
// the larger error of the two parts over an ulp of the larger part.
long double UlpError(long double got, long double want) {
    // A NaN or infinite reference has no ulp. A match counts as error 0 and anything else as
    // infinity, which exceeds whatever finite bound the caller sets.
    if (std::isnan(want) || std::isinf(want)) return (std::isnan(got) && std::isnan(want)) || got == want ? 0 : kI;
    // When got is a NaN and want is finite the quotient is a NaN too; it compares false with the
    // bound, so EXPECT_LE still fails.
    return std::fabs(got - want) / Ulp(want);
}
long double UlpError(Cx got, Cx want) {
    // Scaling by the larger part keeps a part that nearly cancels from dominating. For a reference
    // near (1, 1E-19), an imaginary part that is off by 1E-19 counts as about 0.9 ulp, since the
    // ulp of 1 is 2^-63, about 1.08E-19.
    long double scale = std::max(std::fabs(want.real()), std::fabs(want.imag()));
    return std::max(std::fabs(got.real() - want.real()), std::fabs(got.imag() - want.imag())) / Ulp(scale);
}

// Bit for bit, with any NaN equal to any NaN.
bool Exactly(long double got, long double want) {
    if (std::isnan(want)) return std::isnan(got);
    // The sign test is needed for zeros, because -0 == +0 holds and the kernels' results are
    // checked for the sign of a zero as well.
    return got == want && std::signbit(got) == std::signbit(want);
}

// ---- set-up and status ----

TEST(FPU, InitSetsControlWordAndMasksDivideByZero) {
    FPUInit();
    uint16_t cw = 0;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    // 0x37F masks all six x87 exceptions, selects the 64-bit significand and rounds to nearest.
    // The extended-precision expectations in these tests depend on that precision setting.
    EXPECT_EQ(cw, 0x37F);
    // The low six bits of the status word are the exception flags. They must be zero here, or the
    // divide-by-zero flag tested below could be an old one.
    EXPECT_EQ(CheckFPStat() & 0x3F, 0);
    // Volatile operands keep the compiler from folding 1 / 0 at compile time; the division has to
    // run on the FPU to raise the flag.
    volatile long double one = 1, zero = 0;
    long double q = one / zero;
    uint16_t sw = CheckFPStat();
    EXPECT_TRUE(std::isinf(q) && q > 0);
    EXPECT_TRUE(sw & kFPStatZeroDivide);
}

TEST(FPU, Classify) {
    // The rows give raw bit patterns, so that signalling NaNs and infinities reach the classifier
    // without passing through floating-point arithmetic. Kind 9 is read as a single, 10 as a
    // double and 11 as an extended value, and hi matters just for the last. The rows with kinds 12
    // and 3 carry patterns that would be special for a single, yet they must answer kFPFinite.
    struct Case {
        int32_t kind;
        uint64_t lo;
        uint16_t hi;  // sign and exponent of an extended value
        int32_t want;
    } cases[] = {
        {9, 0xFF800000u, 0, kFPMinusInf},
        {9, 0x7F800000u, 0, kFPPlusInf},
        {9, 0x7FC00000u, 0, kFPNaN},
        {9, 0xFF800001u, 0, kFPNaN},
        {9, 0x3F800000u, 0, kFPFinite},
        {10, 0x3FF0000000000000ull, 0, kFPFinite},
        {10, 0xFFF0000000000000ull, 0, kFPMinusInf},
        {10, 0x7FF0000000000001ull, 0, kFPNaN},
        {10, 0x0000000000000001ull, 0, kFPFinite},
        {11, 0x8000000000000000ull, 0x7FFF, kFPPlusInf},
        {11, 0x8000000000000000ull, 0xFFFF, kFPMinusInf},
        {11, 0xC000000000000000ull, 0xFFFF, kFPNaN},
        {11, 0x8000000000000001ull, 0x7FFF, kFPNaN},
        {11, 0x8000000000000000ull, 0x3FFF, kFPFinite},
        {0x1A, 0x7FF8000000000000ull, 0, kFPNaN},  // a type code with flags: kind 10
        {12, 0x7F800000u, 0, kFPFinite},           // not a real floating kind
        {3, 0xFFFFFFFFu, 0, kFPFinite},
    };
    for (const Case& c : cases) {
        uint8_t buf[10] = {};
        // On this little-endian machine the copy puts a single in bytes 0 to 3, a double in bytes
        // 0 to 7 and an extended significand in bytes 0 to 7, with its sign and exponent following
        // in bytes 8 and 9.
        std::memcpy(buf, &c.lo, 8);
        std::memcpy(buf + 8, &c.hi, 2);
        EXPECT_EQ(ClassifyFloatNumber(buf, c.kind), c.want) << c.kind << " " << std::hex << c.lo;
    }
    EXPECT_TRUE(IsInf(-HUGE_VAL));
    EXPECT_FALSE(IsInf(1E+308));
    EXPECT_TRUE(IsNaN(std::nan("")));
    EXPECT_FALSE(IsNaN(HUGE_VAL));
}

TEST(FPU, Log1P) {
    // 1 + 1E-20 rounds to 1 in double and in extended precision alike, so taking the logarithm of
    // the sum would give 0. The result must be the argument itself.
    EXPECT_EQ(Log1P(1E-20), 1E-20);
    // The relative bound of 1E-16 is narrower than one step between neighbouring doubles, which is
    // at least 2^-53 or about 1.1E-16 of the value. Two results already rounded to double
    // therefore pass just when they are equal.
    for (double x : {-0.9, -0.3, 1E-10, 0.5, 0.75, 3.0, 1E+10})
        EXPECT_LE(std::fabs(Log1P(x) - std::log1p(x)), 1E-16 * std::fabs(std::log1p(x))) << x;
    EXPECT_TRUE(std::isinf(Log1P(-1.0)));
}

// ---- flattened extended ----

Ext80 MakeExt(uint16_t signExp, uint64_t significand) { return Ext80{significand, signExp}; }

TEST(FPU, FlatExtBytes) {
    // The flat bytes run from the most significant down: sign and exponent, then the significand
    // without its explicit integer bit, moved left by one. For -2.5 the significand 0xA0... loses
    // its top bit, leaving 0x20..., and becomes 0x40.... The denormal rows expect different
    // endings: the positive one keeps its significand unshifted and ends in 0x01, while its
    // negative is shifted and ends in 0x02.
    struct Case {
        Ext80 ext;
        uint8_t flat[10];
    } cases[] = {
        {MakeExt(0x3FFF, 0x8000000000000000ull), {0x3F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},             // 1.0
        {MakeExt(0xC000, 0xA000000000000000ull), {0xC0, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0}},          // -2.5
        {MakeExt(0x0000, 0x0000000000000001ull), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},                 // tiniest denormal
        {MakeExt(0x8000, 0x0000000000000001ull), {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}},              // its negative
        {MakeExt(0x8000, 0), {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}},                                     // -0.0
        {MakeExt(0x7FFF, 0x8000000000000000ull), {0x7F, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}},              // +inf
        {MakeExt(0xFFFF, 0xC000000000000123ull), {0xFF, 0xFF, 0x80, 0, 0, 0, 0, 0, 0x02, 0x46}},    // NaN
    };
    for (const Case& c : cases) {
        uint8_t flat[16];
        // The fill makes the check of bytes 10 to 15 meaningful: they must be zeroed by
        // ExtToFlatExt, which therefore needs a destination of 16 bytes, not 10.
        std::memset(flat, 0xA5, sizeof flat);
        ExtToFlatExt(&c.ext, flat);
        EXPECT_EQ(std::memcmp(flat, c.flat, 10), 0) << std::hex << c.ext.signExp << " " << c.ext.significand;
        for (int32_t i = 10; i < 16; ++i) EXPECT_EQ(flat[i], 0);
    }
    // The flattened form of a normal value is binary128's: 1.0 is 0x3FFF then zeros.
    long double one = 1.0L, back = 0;
    uint8_t flat[16];
    ExtToFlatExt(&one, flat);
    // Both functions take the extended value first and the flat bytes second, so the destination
    // is the second argument of ExtToFlatExt but the first argument here.
    FlatExtToExt(&back, flat);
    EXPECT_EQ(back, 1.0L);
}

TEST(FPU, FlatExtRoundTripsBitForBit) {
    // The samples are kept as integer pairs and compared as bytes, because floating-point equality
    // takes -0 for +0 and finds a NaN unequal even to itself. Both signs of the denormals are
    // present since the two are flattened differently.
    const Ext80 values[] = {
        MakeExt(0x0000, 0),                       // +0
        MakeExt(0x8000, 0),                       // -0
        MakeExt(0x0000, 0x0000000000000001ull),   // denormals, both signs
        MakeExt(0x8000, 0x0000000000000001ull),
        MakeExt(0x0000, 0x7FFFFFFFFFFFFFFFull),
        MakeExt(0x8000, 0x7FFFFFFFFFFFFFFFull),
        MakeExt(0x0001, 0x8000000000000000ull),   // smallest normal
        MakeExt(0x8001, 0x8000000000000001ull),
        MakeExt(0x3FFF, 0xFFFFFFFFFFFFFFFFull),
        MakeExt(0x7FFE, 0xFFFFFFFFFFFFFFFFull),   // largest finite
        MakeExt(0x7FFF, 0x8000000000000000ull),   // infinities
        MakeExt(0xFFFF, 0x8000000000000000ull),
        MakeExt(0x7FFF, 0xC000000000000000ull),   // NaNs with payloads
        MakeExt(0xFFFF, 0xC0000000DEADBEEFull),
        MakeExt(0x7FFF, 0x8000000000000001ull),   // signalling
    };
    for (const Ext80& v : values) {
        uint8_t flat[16], back[12];
        // The destination is filled so that an untouched byte 10 shows that the conversion back
        // stores 10 bytes and not the 12 that a long double occupies in memory.
        std::memset(back, 0xA5, sizeof back);
        ExtToFlatExt(&v, flat);
        FlatExtToExt(back, flat);
        EXPECT_EQ(std::memcmp(back, &v, 10), 0) << std::hex << v.signExp << " " << v.significand;
        EXPECT_EQ(back[10], 0xA5) << "wrote past the 10 bytes";
    }
}

TEST(FPU, Pow10Table) {
    // The table must be built before it is read. Entry 0 is 1, and entry i from 1 upwards holds 10
    // to the power 2^(i-1), so entry 5 is 10^16.
    BuildPow10Table();
    const long double exact[] = {1.0L, 10.0L, 100.0L, 1E+4L, 1E+8L, 1E+16L};
    // These six powers fit the 64-bit significand exactly, as powers of ten do up to 10^27, so
    // strict equality is justified.
    for (int32_t i = 0; i < 6; ++i) EXPECT_EQ(gPow10Table[i], exact[i]) << i;
    // The squares past 10^16 round; they stay within a few hundred ulps.
    const long double near[] = {1E+32L, 1E+64L, 1E+128L, 1E+256L, 1E+512L, 1E+1024L, 1E+2048L, 1E+4096L};
    // Squaring doubles the relative error it inherits and adds its own rounding. Eight squarings
    // lead from 10^16 to 10^4096, and the bound of 512 ulps leaves room for that growth. The
    // reference list has eight values, for entries 6 to 13, so a longer table needs more of them.
    for (int32_t i = 6; i < kPow10Entries; ++i) EXPECT_LE(UlpError(gPow10Table[i], near[i - 6]), 512) << i;
}

// ---- the slots on regular arguments ----

// Stated accuracy against the C library's long double functions.
constexpr long double kRealUlps = 8;
constexpr long double kComplexUlps = 32;

// Returns the routine as a plain address, since the kernels keep their operands on the x87 stack
// and are reached through RunX87Call, not through a C++ prototype.
const void* Slot(int32_t i) { return kFPSlots[i]; }

TEST(FPSlots, RealKernelsMatchTheCLibrary) {
    // One shared sample list serves every kernel, with arg moving a sample into the domain. For
    // atanh x / (1 + |x|) stays inside (-1, 1); for log1p a negative sample becomes x / (1 - x),
    // so -700 gives about -0.9986, just above the pole at -1. For acosh 1 + |x| gives at least 1.
    // The lambdas capture nothing and so convert to function pointers.
    struct Kernel {
        int32_t slot;
        long double (*ref)(long double);
        long double (*arg)(long double);  // maps a sample into the domain
    } kernels[] = {
        {0, [](long double x) { return std::sinh(x); }, [](long double x) { return x; }},
        {1, [](long double x) { return std::cosh(x); }, [](long double x) { return x; }},
        {2, [](long double x) { return std::tanh(x); }, [](long double x) { return x; }},
        {3, [](long double x) { return std::asinh(x); }, [](long double x) { return x; }},
        {4, [](long double x) { return std::acosh(x); }, [](long double x) { return 1 + std::fabs(x); }},
        {5, [](long double x) { return std::atanh(x); }, [](long double x) { return x / (1 + std::fabs(x)); }},
        {6, [](long double x) { return std::log1p(x); }, [](long double x) { return x < 0 ? x / (1 - x) : x; }},
        {8, [](long double x) { return std::exp2(x); }, [](long double x) { return x; }},
    };
    // The ends of the list have a purpose: results for 5000 such as sinh and 2^x lie far beyond
    // the range of a double but inside that of an extended value, and 1E-300 exposes a kernel that
    // loses a tiny argument by adding 1 to it.
    const long double samples[] = {-700.0L, -20.0L, -3.7L, -1.0L, -0.3L, -1E-5L, 1E-10L, 1E-300L,
                                   0.25L,   0.5L,   1.0L,  2.5L,  10.0L, 30.0L,  700.0L, 5000.0L};
    for (const Kernel& k : kernels)
        for (long double s : samples) {
            long double x = k.arg(s);
            long double got = CallX87(Slot(k.slot), {x}, 1)[0];
            EXPECT_LE(UlpError(got, k.ref(x)), kRealUlps) << "slot " << k.slot << " of " << x << " gave " << got;
        }
}

TEST(FPSlots, PowerMatchesTheCLibrary) {
    // The error grows with |y log2 x|: the product carries the rounding.
    const long double cases[][2] = {{2, 0.5L},     {10, -3.3L}, {0.3L, 7.1L},  {123.4L, 2.2L},
                                    {1.5L, -40},   {7, 3},      {-3, 5},       {-0.5L, -6},
                                    {1E+10L, 0.1L}, {2, 1000},   {-8, 3},       {1E-5L, 0.5L}};
    for (auto& c : cases) {
        long double x = c[0], y = c[1];
        long double want = std::pow(x, y);
        long double got = CallX87(Slot(7), {x, y}, 1)[0];
        // For 2 ^ 1000 z is 1000 and the bound 1004 ulps, while for 2 ^ 0.5 it is 4.5. The
        // absolute value lets the negative bases through log2; their exponents in the list are
        // integers, so the power is real.
        long double z = std::fabs(y * std::log2(std::fabs(x)));
        EXPECT_LE(UlpError(got, want), 4 + z) << x << " ^ " << y;
    }
}

TEST(FPSlots, ComplexKernelsMatchTheCLibrary) {
    // Each kernel takes the real part on top and the imaginary part below and leaves its result in
    // the same order. Slot 17 is the exception in meaning: its pair is magnitude and angle, which
    // the reference packs into a Cx so that the same comparison serves.
    struct Kernel {
        int32_t slot;
        Cx (*ref)(Cx);
    } kernels[] = {
        {10, [](Cx z) { return std::acos(z); }},
        {11, [](Cx z) { return std::acosh(z); }},
        {12, [](Cx z) { return std::asin(z); }},
        {13, [](Cx z) { return std::asinh(z); }},
        {14, [](Cx z) { return std::atan(z); }},
        {15, [](Cx z) { return std::atanh(z); }},
        {17, [](Cx z) { return Cx(std::abs(z), std::arg(z)); }},
        {18, [](Cx z) { return 1.0L / z; }},
        {19, [](Cx z) { return std::sin(z) / z; }},
        {20, [](Cx z) { return 1.0L / std::tan(z); }},
        {21, [](Cx z) { return std::tan(z); }},
        {22, [](Cx z) { return std::tanh(z); }},
        {23, [](Cx z) { return std::cos(z); }},
        {24, [](Cx z) { return std::cosh(z); }},
        {27, [](Cx z) { return std::sin(z); }},
        {29, [](Cx z) { return std::sinh(z); }},
    };
    // Neither list contains a zero, which keeps the 42 points off the axes, where branch cuts and
    // signed zeros would decide the answer, and off the poles at the origin of slots 18 and 20.
    // The parts 1E-9 and 2E-10 probe cancellation close to the axes. Zeros and infinities are
    // covered by SpecialValues.
    const long double re[] = {-2.5L, -0.7L, -0.1L, 1E-9L, 0.3L, 1.2L, 3.0L};
    const long double im[] = {-1.9L, -0.4L, 2E-10L, 0.2L, 0.8L, 2.6L};
    for (const Kernel& k : kernels)
        for (long double a : re)
            for (long double b : im) {
                std::vector<long double> r = CallX87(Slot(k.slot), {a, b}, 2);
                Cx want = k.ref(Cx(a, b));
                EXPECT_LE(UlpError(Cx(r[0], r[1]), want), kComplexUlps)
                    << "slot " << k.slot << " of (" << a << ", " << b << ") gave (" << r[0] << ", " << r[1]
                    << "), want " << want;
            }
}

TEST(FPSlots, PairKernelsTakeTheirOperandsInOrder) {
    // Slot 16: magnitude on top, angle below.
    for (long double t : {-2.0L, 0.4L, 3.0L}) {
        std::vector<long double> r = CallX87(Slot(16), {2.5L, t}, 2);
        EXPECT_LE(UlpError(Cx(r[0], r[1]), std::polar(2.5L, t)), kComplexUlps) << t;
    }
    // Slot 25: divisor pair on top, dividend pair below.
    std::vector<long double> q = CallX87(Slot(25), {1.0L, 2.0L, 3.0L, 4.0L}, 2);
    // (3 + 4i) / (1 + 2i) is (11 - 2i) / 5 = 2.2 - 0.4i. With the pairs swapped the result would
    // be 0.44 + 0.08i, so the operand order cannot be mistaken.
    EXPECT_LE(UlpError(Cx(q[0], q[1]), Cx(3, 4) / Cx(1, 2)), 2);
    EXPECT_EQ(q[0], 2.2L);
    // Slot 26: exponents on top, significands below.
    std::vector<long double> f = CallX87(Slot(26), {12.0L, -0.375L}, 4);
    // 12 is 1.5 * 2^3 and -0.375 is -1.5 * 2^-2. Two operands yield four results: the exponents 3
    // and -2 first, then the significands 1.5 and -1.5, each pair in the order of the operands.
    EXPECT_EQ(f[0], 3);
    EXPECT_EQ(f[1], -2);
    EXPECT_EQ(f[2], 1.5L);
    EXPECT_EQ(f[3], -1.5L);
    // 2^-16400 lies under the smallest normal value, 2^-16382. The split must give the true
    // exponent -16400 with a significand of 1, not the fixed exponent with which denormals are
    // stored.
    long double denormal = 0x1p-16400L;
    f = CallX87(Slot(26), {denormal, 1.0L}, 4);
    EXPECT_EQ(f[0], std::logb(denormal));
    EXPECT_EQ(f[2], 1.0L);
    // Slot 28: cosine on top, sine below.
    std::vector<long double> cs = CallX87(Slot(28), {0.7L}, 2);
    EXPECT_EQ(cs[0], std::cos(0.7L));
    EXPECT_EQ(cs[1], std::sin(0.7L));
}

// ---- the values the kernels fix ----

TEST(FPSlots, SpecialValues) {
    const long double pi = std::acos(-1.0L);
    // Operands and results are listed top first, and the length of want tells CallX87 how many
    // results to pop. A row with the wrong length would fail the depth check as well.
    struct Case {
        int32_t slot;
        std::vector<long double> in;
        // The expected values are literals because the kernels differ from the C library here. Its
        // pow answers 1 for 1 ^ NaN and for any base to the power 0, where slot 7 must give NaN
        // for {1, NaN}, {NaN, 0} and {infinity, 0}. Likewise {-0, -3} gives +infinity and {-0, 3}
        // gives +0.
        std::vector<long double> want;
    } cases[] = {
        // Power, base on top: a NaN base wins even over a zero exponent.
        {7, {kN, 0}, {kN}},
        {7, {0, kN}, {1}},
        {7, {0, 0}, {1}},
        {7, {0, -1}, {kI}},
        {7, {-0.0L, -3}, {kI}},
        {7, {-0.0L, 3}, {0}},
        {7, {-8, 3}, {-512}},
        {7, {-8, 1.0L / 3}, {kN}},
        {7, {-2, kI}, {kN}},
        {7, {-2, 0x1p40L}, {kI}},  // an even integer beyond 32 bits
        {7, {-0.5L, 0x1p40L + 1}, {-0.0L}},
        {7, {1, kN}, {kN}},
        {7, {kI, 0}, {kN}},
        {7, {4, 0.5L}, {2}},
        // Signs of zero and the infinities.
        {0, {-0.0L}, {-0.0L}},
        {0, {-kI}, {-kI}},
        {0, {12000}, {kI}},
        {1, {-kI}, {kI}},
        {2, {-kI}, {-1}},
        {2, {6000}, {1}},
        {2, {-0.0L}, {-0.0L}},
        {3, {-0.0L}, {-0.0L}},
        {3, {-kI}, {-kI}},
        {4, {1}, {0}},
        {4, {0.5L}, {kN}},
        {4, {1E+4000L}, {std::log(1E+4000L) + std::log(2.0L)}},
        {5, {1.5L}, {kN}},
        {5, {-1}, {-kI}},
        {5, {-0.0L}, {-0.0L}},
        {6, {-1}, {-kI}},
        {6, {1E-20L}, {1E-20L}},
        {8, {kI}, {kI}},
        {8, {-kI}, {0}},
        {8, {10}, {1024}},
        {8, {-16445}, {0x1p-16445L}},
        // Rectangular to polar: (0, -2), the origin and NaN parts.
        {17, {0, -2}, {2, -pi / 2}},
        {17, {-0.0L, 0}, {0, 0}},
        {17, {0, -0.0L}, {0, 0}},
        {17, {kN, 1}, {kN, kN}},
        {17, {kI, kN}, {kN, kN}},
        // Polar to rectangular with an infinite magnitude.
        {16, {kI, 0}, {kI, 0}},
        {16, {-kI, 0}, {-kI, -0.0L}},
        // sin z / z at the origin.
        {19, {0, 0}, {1, 0}},
        {19, {-0.0L, -0.0L}, {1, 0}},
        // Splitting a zero part gives the zero for both.
        {26, {-0.0L, 8}, {-0.0L, 3, -0.0L, 1}},
        {26, {0, 0}, {0, 0, 0, 0}},
        // Overflowed hyperbolics: the limits, not NaN.
        {21, {1, 6000}, {0, 1}},
        {21, {-1, -kI}, {-0.0L, -1}},
        {22, {-6000, 1}, {-1, 0}},
        {27, {0, 12000}, {0, kI}},
        {24, {12000, 0}, {kI, 0}},
    };
    // Some rows catch a formula that overflows halfway. For acosh of 1E+4000, squaring the
    // argument would exceed the range, so the row expects ln x + ln 2. For the sine of 12000i,
    // cosh overflows and a plain product with sin 0 would be NaN, while the row wants a real part
    // of 0.
    for (const Case& c : cases) {
        std::vector<long double> got = CallX87(Slot(c.slot), c.in, static_cast<int32_t>(c.want.size()));
        for (size_t i = 0; i < c.want.size(); ++i) {
            // Zeros, infinities and NaNs must match exactly, including the sign of a zero; other
            // finite values may be off by 2 ulps. Excluding zero from the tolerance keeps a tiny
            // nonzero result from passing as 0.
            bool ok = Exactly(got[i], c.want[i]) || (std::isfinite(c.want[i]) && c.want[i] != 0 &&
                                                     UlpError(got[i], c.want[i]) <= 2);
            EXPECT_TRUE(ok) << "slot " << c.slot << " part " << i << " of input " << c.in[0] << ": got " << got[i]
                            << ", want " << c.want[i];
        }
    }
}

TEST(FPSlots, ArcTangentTakesMinusZeroAsZero) {
    // On the imaginary axis beyond +i and -i the arc tangent has its branch cuts, where the sign
    // of a zero real part usually picks the side. The points 2 and -3 lie on the cuts and 0.5 lies
    // between them; at each the kernel must give identical results for both zeros, sign included.
    for (long double b : {2.0L, 0.5L, -3.0L}) {
        std::vector<long double> neg = CallX87(Slot(14), {-0.0L, b}, 2);
        std::vector<long double> pos = CallX87(Slot(14), {0.0L, b}, 2);
        EXPECT_TRUE(Exactly(neg[0], pos[0]) && Exactly(neg[1], pos[1])) << b;
    }
}

TEST(FPSlots, InverseHyperbolicCosineStaysOnThePrincipalBranch) {
    for (long double b : {-1.9L, -0.4L, 0.4L, 1.9L}) {
        std::vector<long double> r = CallX87(Slot(11), {2.0L, b}, 2);
        // If w has the right hyperbolic cosine, so does -w. The positive real part settles which
        // of the two is returned, whatever the sign of the imaginary part.
        EXPECT_GT(r[0], 0) << b;
        EXPECT_LE(UlpError(Cx(r[0], r[1]), std::acosh(Cx(2.0L, b))), kComplexUlps) << b;
    }
}

TEST(FPSlots, StatusFlagsAreTheCallersPlusTheKernels) {
    uint16_t sw = 0;
    CallX87(Slot(5), {1.0L}, 1, 0, 0, nullptr, &sw);  // atanh 1 divides by zero
    EXPECT_TRUE(sw & kFPStatZeroDivide);
    // RunX87Call clears the flags before it loads the operands, so the divide-by-zero flag of the
    // atanh call cannot linger; if it were set now, sinh itself would have raised it.
    CallX87(Slot(0), {1.0L}, 1, 0, 0, nullptr, &sw);
    EXPECT_FALSE(sw & kFPStatZeroDivide);
    // Slot 9 answers the status word with the caller's stack top in it.
    uint32_t eax = 0;
    // With neither operands nor results the helper pushes eight guards, which takes the top once
    // around to 0. Slot 9 answers in EAX instead of on the x87 stack, with the upper 16 bits zero.
    CallX87(Slot(9), {}, 0, 0, 0, &eax, &sw);
    EXPECT_EQ(eax >> 16, 0u);
    EXPECT_EQ(Top(static_cast<uint16_t>(eax)), Top(sw));
    EXPECT_EQ(Top(sw), 0) << "eight guards fill the stack";
}

// ---- store and load kernels through their x87 forms ----

TEST(FPStoreLoad, StoreKernelsPopAndSaturate) {
    // The value is popped from the x87 stack and the destination address comes as a machine-stack
    // argument. The rows pin the rounding, half to even, with -2.5 to -2 (0xFFFE) and 3.5 to 4.
    // They also pin the answer in EAX: the narrower integers saturate and still answer 1, as 300
    // does for I8, while the two 64-bit values out of range store 0x8000000000000000 and answer 0.
    struct Case {
        const void* fn;
        long double value;
        uint64_t bits;
        int32_t size;
        uint32_t ok;
    } cases[] = {
        {reinterpret_cast<const void*>(&StoreExtI8), 300.0L, 0x7F, 1, 1},
        {reinterpret_cast<const void*>(&StoreExtI8), kN, 0x80, 1, 1},
        {reinterpret_cast<const void*>(&StoreExtI16), -2.5L, 0xFFFE, 2, 1},
        {reinterpret_cast<const void*>(&StoreExtI32), 3.5L, 4, 4, 1},
        {reinterpret_cast<const void*>(&StoreExtU32), -7.0L, 0, 4, 1},
        {reinterpret_cast<const void*>(&StoreExtU32), 1E+10L, 0xFFFFFFFF, 4, 1},
        {reinterpret_cast<const void*>(&StoreExtI64), 1E+20L, 0x8000000000000000ull, 8, 0},
        {reinterpret_cast<const void*>(&StoreExtU64), 1.8E+19L, 18000000000000000000ull, 8, 1},
        {reinterpret_cast<const void*>(&StoreExtU64), 0x1p64L, 0x8000000000000000ull, 8, 0},
        {reinterpret_cast<const void*>(&StoreExtSgl), -kI, 0xFF800000u, 4, 1},
        {reinterpret_cast<const void*>(&StoreExtSgl), 1E+4000L, 0x7F800000u, 4, 1},
        {reinterpret_cast<const void*>(&StoreExtDbl), 1.0L, 0x3FF0000000000000ull, 8, 1},
    };
    for (const Case& c : cases) {
        uint8_t dst[16];
        std::memset(dst, 0xA5, sizeof dst);
        uint32_t eax = 9;
        CallX87(c.fn, {c.value}, 0, Addr(dst), 0, &eax);
        uint64_t bits = 0;
        // Copies just the bytes of the stored type into a zeroed integer, so that one 64-bit
        // comparison serves every size. The byte at dst[c.size] then shows whether the kernel
        // wrote too far.
        std::memcpy(&bits, dst, c.size);
        EXPECT_EQ(bits, c.bits) << c.value;
        EXPECT_EQ(eax, c.ok) << c.value;
        EXPECT_EQ(dst[c.size], 0xA5) << c.value;
    }
    uint8_t ext[12];
    std::memset(ext, 0xA5, sizeof ext);
    CallX87(reinterpret_cast<const void*>(&StoreExtExt), {-0.0L}, 0, Addr(ext));
    // In memory order the sign and exponent come last, so -0 is nine zero bytes followed by 0x80.
    // Comparing bytes is what tells it from +0.
    const uint8_t minusZero[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
    EXPECT_EQ(std::memcmp(ext, minusZero, 10), 0);
    EXPECT_EQ(ext[10], 0xA5);
}

TEST(FPStoreLoad, LoadKernelsPushExactValues) {
    int8_t i8 = -128;
    int16_t i16 = -32768;
    int32_t i32 = INT32_MIN;
    uint32_t u32 = 0xFFFFFFFFu;
    int64_t i64 = INT64_MIN;
    // x87 integer loads are signed, so a 64-bit value with its top bit set would arrive negative
    // without a correction. Both samples have that bit set, and both need the lowest bit of the
    // 64-bit significand to come out exact.
    uint64_t u64 = 0xFFFFFFFFFFFFFFFFull, u64b = 0x8000000000000001ull;
    float sgl = -0.0f;
    // The expected value is the double 0.1 widened, not 0.1L. The load has to keep the double's
    // own rounding error.
    double dbl = 0.1;
    Ext80 ext = MakeExt(0xFFFF, 0xC0000000DEADBEEFull);
    struct Case {
        const void* fn;
        const void* src;
        long double want;
    } cases[] = {
        {reinterpret_cast<const void*>(&LoadI8Ext), &i8, -128},
        {reinterpret_cast<const void*>(&LoadI16Ext), &i16, -32768},
        {reinterpret_cast<const void*>(&LoadI32Ext), &i32, -2147483648.0L},
        {reinterpret_cast<const void*>(&LoadU32Ext), &u32, 4294967295.0L},
        {reinterpret_cast<const void*>(&LoadI64Ext), &i64, -0x1p63L},
        {reinterpret_cast<const void*>(&LoadU64Ext), &u64, 0x1p64L - 1},
        {reinterpret_cast<const void*>(&LoadU64Ext), &u64b, 0x1p63L + 1},
        {reinterpret_cast<const void*>(&LoadSglExt), &sgl, -0.0L},
        {reinterpret_cast<const void*>(&LoadDblExt), &dbl, 0.1},
    };
    for (const Case& c : cases) {
        long double got = CallX87(c.fn, {}, 1, Addr(c.src))[0];
        EXPECT_TRUE(Exactly(got, c.want)) << got << " want " << c.want;
    }
    long double nan = CallX87(reinterpret_cast<const void*>(&LoadExtExt), {}, 1, Addr(&ext))[0];
    // Compared as bytes because Exactly accepts any NaN for any other. Ten bytes are compared,
    // since the rest of a long double in memory is padding.
    EXPECT_EQ(std::memcmp(&nan, &ext, 10), 0) << "the payload survives";
}

TEST(FPStoreLoad, NumKindFormsOnTheStack) {
    // A complex load pushes the imaginary part first: the real part is on top.
    double cd[2] = {3.0, 4.0};
    std::vector<long double> r = CallX87(reinterpret_cast<const void*>(&NumKindLoad), {}, 2, kNumCDbl, Addr(cd));
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(r[1], 4);
    uint16_t u16 = 65535;
    // The bit 0x40 above the kind must be ignored, so the value is loaded as a plain unsigned
    // 16-bit number. The kind is the first machine argument and the address the second.
    r = CallX87(reinterpret_cast<const void*>(&NumKindLoad), {}, 1, 0x40 | kNumU16, Addr(&u16));
    EXPECT_EQ(r[0], 65535);
    // Kind 15 loads nothing. Asking for no results makes the depth check in CallX87 fail if the
    // routine pushes anything.
    CallX87(reinterpret_cast<const void*>(&NumKindLoad), {}, 0, 15, Addr(&u16));

    uint8_t u8 = 0;
    uint32_t eax = 9;
    CallX87(reinterpret_cast<const void*>(&NumKindStore), {300.0L}, 0, kNumU8, Addr(&u8), &eax);
    EXPECT_EQ(u8, 255);
    // Unlike StoreExtI8, which answers 1 for the same 300, this form reports a saturated value
    // with 0. The 200 that follows fits and answers 1.
    EXPECT_EQ(eax, 0u);
    CallX87(reinterpret_cast<const void*>(&NumKindStore), {200.0L}, 0, kNumU8, Addr(&u8), &eax);
    EXPECT_EQ(u8, 200);
    EXPECT_EQ(eax, 1u);

    uint8_t cx[24];
    std::memset(cx, 0xA5, sizeof cx);
    CallX87(reinterpret_cast<const void*>(&NumKindStore), {1.5L, -2.0L}, 0, kNumCExt, Addr(cx), &eax);
    long double re = 0, im = 0;
    std::memcpy(&re, cx, 10);
    // The two extended parts lie packed at 10-byte intervals without the padding of a long double:
    // real part in bytes 0 to 9, imaginary part in 10 to 19. Byte 20 must therefore keep its fill.
    std::memcpy(&im, cx + 10, 10);
    EXPECT_EQ(re, 1.5L);
    EXPECT_EQ(im, -2.0L);
    EXPECT_EQ(cx[20], 0xA5);
    EXPECT_EQ(eax, 1u);

    // Kinds without a representation leave the stack and the memory alone.
    uint8_t none = 0x5A;
    // No operand is pushed, so a routine that popped one for an unknown kind would take a guard
    // and fail the depth and guard checks.
    CallX87(reinterpret_cast<const void*>(&NumKindStore), {}, 0, 0, Addr(&none), &eax);
    EXPECT_EQ(eax, 0u);
    CallX87(reinterpret_cast<const void*>(&NumKindStore), {}, 0, 0x2F, Addr(&none), &eax);
    EXPECT_EQ(eax, 0u);
    EXPECT_EQ(none, 0x5A);
}

}  // namespace
