// The variant's stdcall table as a library built with another compiler
// reaches it: every slot called through raw pointers with its listed
// arguments and the stack checked after each, values and attributes set
// and read, and every variant released, leaving no block behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "mgsource/memory.h"
#include "qvsource/data/qvvarform.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/data/qvvariantiface.h"
#include "qvsource/data/tblstr.h"
#include "qvsource/exec/gencodecallbacks.h"
#include "tests/testsupport.h"

namespace {

struct Managers {
    UHandle (*newHandle)(int32_t);
    MgErr (*disposeHandle)(UHandle);
};

}  // namespace

TEST(QvVariantIface, EverySlotFromALibrary) {
    void* lib = dlopen(RTCORE_TEST_LIBS "/variantcaller.dll", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    typedef int (*Run)(const void* const*, const Managers*);
    Run run = reinterpret_cast<Run>(dlsym(lib, "RunVariantCases"));
    ASSERT_NE(run, nullptr);
    InitQvVariants();
    const Managers managers = {DSNewHandle, DSDisposeHandle};
    {
        CountedMemory mem;
        EXPECT_EQ(run(gGenCodeCallbacks, &managers), 0);
        EXPECT_EQ(mem.Live(), 0);
    }
    ExitQvVariants();
    dlclose(lib);
}

// SetString into a string with a capacity stores as the data operations
// store into one: the handle keeps its capacity (a preallocated string
// takes up to it, a bounded one exactly it, zero-filled), so that a peer's
// form of the same type still reads into the variant. Before, the handle
// took the source's length, or was disposed for an empty source, and the
// next such form stopped the engine.
TEST(QvVariantIface, SetStringKeepsAFixedStringsCapacity) {
    InitQvVariants();
    ReportRecorder fatal;  // the fatal hook (DBSetFatalHook), counting
    for (uint32_t word : {5u, 0x80000005u}) {
        bool bounded = word & 0x80000000u;
        const uint8_t td[8] = {8, 0, 0x30, 0, static_cast<uint8_t>(word), 0, 0, static_cast<uint8_t>(word >> 24)};
        // The same type's engine form, holding "xy".
        const uint8_t form[] = {0, 0, 0, 0x16, 0, 8, 0, 0x30, static_cast<uint8_t>(word >> 24), 0, 0, 5,
                                0, 0, 0, 2, 'x', 'y', 0, 0, 0, 0};
        for (const std::string text : {"", "abc", "ten bytes!"}) {
            SCOPED_TRACE(std::to_string(word) + " '" + text + "'");
            CountedMemory mem;
            QvVariant* v = NewQvVariant();
            ASSERT_NE(v, nullptr);
            LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHClr(9));
            (*h)->cnt = bounded ? 5 : 0;
            ASSERT_EQ(v->SetData(&h, reinterpret_cast<const TD*>(td), false), noErr);
            DSDisposeHandle(reinterpret_cast<UHandle>(h));
            {
                TBLStr src(text.data(), static_cast<int32_t>(text.size()));
                EXPECT_EQ(v->iface->SetString(v, src.AsStringObject()), noErr);
            }
            LStrHandle held;
            memcpy(&held, v->data, 4);
            ASSERT_NE(held, nullptr);
            EXPECT_EQ(DSGetHandleSize(reinterpret_cast<UHandle>(held)), 9);
            size_t kept = std::min<size_t>(text.size(), 5);
            std::string want = text.substr(0, kept);
            if (bounded) want.resize(5, '\0');
            EXPECT_EQ(std::string(reinterpret_cast<char*>((*held)->str), static_cast<size_t>((*held)->cnt)), want);
            ASSERT_EQ(UnflattenQvVariant(form, &v, sizeof form, 0), static_cast<int32_t>(sizeof form));
            memcpy(&held, v->data, 4);
            EXPECT_EQ(std::string(reinterpret_cast<char*>((*held)->str), 2), "xy");
            DisposeQvVariant(v);
            EXPECT_EQ(mem.Live(), 0);
        }
    }
    EXPECT_EQ(fatal.Reports(), 0);
    ExitQvVariants();
}
