// The variant's stdcall table as a library built with another compiler
// reaches it: every slot called through raw pointers with its listed
// arguments and the stack checked after each, values and attributes set
// and read, and every variant released, leaving no block behind.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "mgsource/memory.h"
#include "qvsource/data/qvvariant.h"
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
