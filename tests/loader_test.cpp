// The kernel's library loader: libraries from the drive, the libraries they
// need, the engine's module under its aliases and the export surface that
// libraries bind by name.
#include "platform/loader.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "mgsource/mgstart.h"
#include "platform/env.h"
#include "qvsource/exporttable.h"
#include "tests/testsupport.h"

namespace {

std::string LibBytes(const char* name) { return ReadHostFile(std::string(RTCORE_TEST_LIBS) + "/" + name); }

template <class F>
F Proc(HMODULE m, const char* name) {
    return ProcAs<F>(GetProcAddress(m, name));
}

class LoaderTest : public BoardFolderTest {};

TEST_F(LoaderTest, LibraryFromTheDriveBindsTheEngineByName) {
    Put("addon.dll", LibBytes("addon.dll"));
    HMODULE m = LoadLibraryA("C:\\addon.dll");
    ASSERT_NE(m, nullptr) << GetLastError();
    char name[260] = "";
    EXPECT_EQ(GetModuleFileNameA(m, name, sizeof name), 12u);
    EXPECT_STREQ(name, "C:\\addon.dll");

    auto bind = Proc<int32_t (*)(const char*)>(m, "addon_bind");
    auto exercise = Proc<int32_t (*)()>(m, "addon_exercise");
    auto version = Proc<uint32_t (*)()>(m, "addon_version");
    ASSERT_TRUE(bind && exercise && version);
    // The main module, and rtcore under two of its aliases.
    for (const char* module : {static_cast<const char*>(nullptr), "qvrt.dll", "KERNEL32.DLL"}) {
        SCOPED_TRACE(module ? module : "(main module)");
        EXPECT_EQ(bind(module), 0);
        EXPECT_EQ(exercise(), 0);
        EXPECT_EQ(version(), 0x06108004u);
    }
    // Bound directly through the engine's dynamic symbols.
    EXPECT_EQ(Proc<int32_t (*)()>(m, "addon_direct")(), 4);

    // A second load of the same name, in other letters, is the same module.
    EXPECT_EQ(LoadLibraryA("ADDON.DLL"), m);
    EXPECT_EQ(GetModuleHandleA("Addon.dll"), m);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("addon.dll"), m);
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("addon.dll"), nullptr);
    EXPECT_FALSE(FreeLibrary(m));
}

TEST_F(LoaderTest, LookupsSeeOnlyTheLibrarysOwnNames) {
    Put("addon.dll", LibBytes("addon.dll"));
    HMODULE m = LoadLibraryA("C:\\addon.dll");
    ASSERT_NE(m, nullptr);
    // A decorated name finds the plain definition.
    EXPECT_EQ(GetProcAddress(m, "_PatchQVRTGlobal@4"), GetProcAddress(m, "PatchQVRTGlobal"));
    EXPECT_NE(GetProcAddress(m, "PatchQVRTGlobal"), nullptr);
    struct Case {
        const char* name;
    } missing[] = {{"addon_missing"}, {"malloc"}, {"DSNewHandle"}, {"_addon_bind@"}, {"12"}};
    for (auto& c : missing) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(m, c.name), nullptr) << c.name;
        EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND) << c.name;
    }
    EXPECT_EQ(GetProcAddress(m, reinterpret_cast<LPCSTR>(12)), nullptr);
    FreeLibrary(m);
}

TEST_F(LoaderTest, NeededLibraryIsFoundOnThePathAndLoadedFirst) {
    Put("needer.dll", LibBytes("needer.dll"));
    // Missing everywhere: the load fails and leaves nothing behind.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("C:\\needer.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(GetModuleHandleA("needer.dll"), nullptr);

    Put("bin/Helper.DLL", LibBytes("helper.dll"));
    ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\nothing;C:\\bin"));
    HMODULE m = LoadLibraryA("C:\\needer.dll");
    ASSERT_NE(m, nullptr) << GetLastError();
    HMODULE helper = GetModuleHandleA("helper.dll");
    ASSERT_NE(helper, nullptr);
    char name[260];
    GetModuleFileNameA(helper, name, sizeof name);
    EXPECT_STREQ(name, "C:\\bin\\helper.dll");
    EXPECT_EQ(Proc<int (*)()>(m, "needer_value")(), 1235);
    // The needed library goes with the last user of the one that needed it.
    EXPECT_TRUE(FreeLibrary(m));
    EXPECT_EQ(GetModuleHandleA("helper.dll"), nullptr);
}

TEST_F(LoaderTest, NeedingTheEnginesModuleBindsTheEngine) {
    Put("importer.dll", LibBytes("importer.dll"));
    HMODULE m = LoadLibraryA("C:\\importer.dll");
    ASSERT_NE(m, nullptr) << GetLastError();
    EXPECT_EQ(Proc<int32_t (*)()>(m, "importer_value")(), 6);
    FreeLibrary(m);
}

TEST_F(LoaderTest, LoadFolderIsSearchedBeforeThePath) {
    Put("tb-rt/system/helper.dll", LibBytes("helper.dll"));
    EXPECT_EQ(LoadLibraryA("helper.dll"), nullptr);
    LoaderSetLoadFolder("C:\\tb-rt\\system");
    HMODULE m = LoadLibraryA("helper.dll");
    LoaderSetLoadFolder(nullptr);
    ASSERT_NE(m, nullptr);
    char name[260];
    GetModuleFileNameA(m, name, sizeof name);
    EXPECT_STREQ(name, "C:\\tb-rt\\system\\helper.dll");
    FreeLibrary(m);
}

TEST_F(LoaderTest, NotALibrary) {
    Put("text.dll", "just some text, not a library");
    Put("short.dll", "\x7f" "ELF");
    for (const char* n : {"C:\\text.dll", "C:\\short.dll"}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(n), nullptr) << n;
        EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT) << n;
    }
    SetLastError(0);
    EXPECT_EQ(LoadLibraryA("C:\\absent.dll"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryA(""), nullptr);
}

// The bytes with every copy of one text replaced by another of its length.
std::string Renamed(std::string bytes, const std::string& from, const std::string& to) {
    for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size()))
        bytes.replace(at, from.size(), to);
    return bytes;
}

// The name of link k of a chain.
std::string ChainName(int k) {
    char name[16];
    snprintf(name, sizeof name, "chain%02d.dll", k);
    return name;
}

// Needs that loop once recursed until the stack ran out, so these run in a
// child process, where a crash shows as one; the child reports the first
// check that failed on its error output and in its exit status.
#define CHILD_CHECK(cond)                                                       \
    do {                                                                        \
        if (!(cond)) {                                                          \
            fprintf(stderr, "line %d: %s (last error %lu)\n", __LINE__, #cond, \
                    static_cast<unsigned long>(GetLastError()));                \
            exit(1);                                                            \
        }                                                                       \
    } while (0)

void LoadSelfNeeder() {
    HMODULE self = LoadLibraryA("C:\\self.dll");
    CHILD_CHECK(self != nullptr);
    CHILD_CHECK(Proc<int (*)()>(self, "self_value")() == 7);
    CHILD_CHECK(FreeLibrary(self) && !GetModuleHandleA("self.dll"));
    exit(0);
}

// Either of the pair first: each binds the other's function, and the pair
// holds itself once loaded.
void LoadMutualPair(const char* first) {
    CHILD_CHECK(SetEnvironmentVariableA("PATH", "C:\\"));
    HMODULE m = LoadLibraryA(first);
    CHILD_CHECK(m != nullptr);
    HMODULE a = GetModuleHandleA("mutual_a.dll");
    HMODULE b = GetModuleHandleA("mutual_b.dll");
    CHILD_CHECK(a && b && (m == a || m == b));
    for (int round = 0; round < 2; ++round) {
        CHILD_CHECK(Proc<int (*)()>(a, "mutual_a_value")() == 21);
        CHILD_CHECK(Proc<int (*)()>(b, "mutual_b_value")() == 12);
        if (round == 0) CHILD_CHECK(FreeLibrary(m));
        CHILD_CHECK(GetModuleHandleA("mutual_a.dll") == a && GetModuleHandleA("mutual_b.dll") == b);
    }
    exit(0);
}

// An import that binds nowhere fails the load, as it does without a loop.
void LoadMutualPairWithAGap() {
    CHILD_CHECK(SetEnvironmentVariableA("PATH", "C:\\lacking"));
    SetLastError(0);
    CHILD_CHECK(LoadLibraryA("C:\\lacking\\mutual_a.dll") == nullptr);
    CHILD_CHECK(GetLastError() == ERROR_MOD_NOT_FOUND);
    CHILD_CHECK(!GetModuleHandleA("mutual_a.dll") && !GetModuleHandleA("mutual_b.dll"));
    exit(0);
}

TEST_F(LoaderTest, LibrariesThatNeedThemselvesOrEachOtherLoad) {
    Put("self.dll", LibBytes("self.dll"));
    Put("mutual_a.dll", LibBytes("mutual_a.dll"));
    Put("mutual_b.dll", LibBytes("mutual_b.dll"));
    // mutual_b.dll with a partner that lacks what it takes from it.
    Put("lacking/mutual_a.dll", Renamed(LibBytes("mutual_a.dll"), "mutual_a_base", "mutual_a_bass"));
    Put("lacking/mutual_b.dll", LibBytes("mutual_b.dll"));
    EXPECT_EXIT(LoadSelfNeeder(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LoadMutualPair("C:\\mutual_a.dll"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LoadMutualPair("C:\\mutual_b.dll"), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LoadMutualPairWithAGap(), ::testing::ExitedWithCode(0), "");
}

// A random walk of loads and frees over libraries with needs, loops among
// them, against a model of the users each module has.
struct LoaderModel {
    std::map<std::string, std::vector<std::string>> needs;
    std::map<std::string, int> users;
    std::map<std::string, std::vector<std::string>> held;  // what each one's load took a user of
    std::vector<std::string> loading;

    void Load(const std::string& x) {
        if (users[x] > 0) {
            ++users[x];
            return;
        }
        loading.push_back(x);
        users[x] = 1;
        std::vector<std::string> late;
        for (const std::string& d : needs[x]) {
            if (std::find(loading.begin(), loading.end(), d) != loading.end()) {
                if (d != x) late.push_back(d);
                continue;
            }
            Load(d);
            held[x].push_back(d);
        }
        for (const std::string& d : late) {
            ++users[d];
            held[x].push_back(d);
        }
        loading.pop_back();
    }
    void Free(const std::string& x) {
        if (users[x] == 0) return;
        if (--users[x] > 0) return;
        std::vector<std::string> h;
        h.swap(held[x]);
        for (const std::string& d : h) Free(d);
    }
};

void RandomLoadsAndFrees(uint32_t seed) {
    CHILD_CHECK(SetEnvironmentVariableA("PATH", "C:\\"));
    LoaderModel model;
    model.needs = {{"addon.dll", {}},
                   {"helper.dll", {}},
                   {"needer.dll", {"helper.dll"}},
                   {"self.dll", {"self.dll"}},
                   {"mutual_a.dll", {"mutual_b.dll"}},
                   {"mutual_b.dll", {"mutual_a.dll"}}};
    std::vector<std::string> names;
    for (auto& [n, d] : model.needs) names.push_back(n);
    std::map<std::string, int> mine;  // loads of this walk not yet freed
    srand(seed);
    for (int step = 0; step < 400; ++step) {
        const std::string& x = names[rand() % names.size()];
        if (rand() % 2 == 0) {
            HMODULE m = LoadLibraryA(x.c_str());
            CHILD_CHECK(m != nullptr && m == GetModuleHandleA(x.c_str()));
            model.Load(x);
            ++mine[x];
        } else if (mine[x] > 0) {
            CHILD_CHECK(FreeLibrary(GetModuleHandleA(x.c_str())));
            model.Free(x);
            --mine[x];
        }
        for (const std::string& n : names) {
            HMODULE m = GetModuleHandleA(n.c_str());
            if ((m != nullptr) != (model.users[n] > 0)) {
                fprintf(stderr, "seed %u step %d: %s %s\n", seed, step, n.c_str(), m ? "loaded" : "not loaded");
                exit(1);
            }
        }
        // What is loaded still calls across its needs.
        if (HMODULE m = GetModuleHandleA("needer.dll")) CHILD_CHECK(Proc<int (*)()>(m, "needer_value")() == 1235);
        if (HMODULE m = GetModuleHandleA("mutual_a.dll")) CHILD_CHECK(Proc<int (*)()>(m, "mutual_a_value")() == 21);
        if (HMODULE m = GetModuleHandleA("mutual_b.dll")) CHILD_CHECK(Proc<int (*)()>(m, "mutual_b_value")() == 12);
    }
    exit(0);
}

TEST_F(LoaderTest, RandomLoadsAndFreesMatchAModelOfUsers) {
    for (const char* n : {"addon.dll", "helper.dll", "needer.dll", "self.dll", "mutual_a.dll", "mutual_b.dll"})
        Put(n, LibBytes(n));
    for (uint32_t seed : {1u, 2u, 3u}) EXPECT_EXIT(RandomLoadsAndFrees(seed), ::testing::ExitedWithCode(0), "") << seed;
}

// Links 0 .. n-1 of a chain on the path: the chain fits the bound or not.
void LoadChain(int n) {
    CHILD_CHECK(SetEnvironmentVariableA("PATH", n <= kLoaderMaxNeedDepth + 1 ? "C:\\fits" : "C:\\deep"));
    SetLastError(0);
    HMODULE m = LoadLibraryA("chain00.dll");
    if (n <= kLoaderMaxNeedDepth + 1) {
        CHILD_CHECK(m != nullptr);
        CHILD_CHECK(GetModuleHandleA(ChainName(n - 1).c_str()) != nullptr);
        CHILD_CHECK(Proc<int (*)()>(m, "chain_value")() == 1);
        CHILD_CHECK(FreeLibrary(m));
    } else {
        CHILD_CHECK(m == nullptr);
        CHILD_CHECK(GetLastError() == ERROR_MOD_NOT_FOUND);
    }
    for (int k = 0; k < n; ++k) CHILD_CHECK(!GetModuleHandleA(ChainName(k).c_str()));
    exit(0);
}

TEST_F(LoaderTest, NeedsNestedBeyondTheBoundFailTheLoad) {
    // Each link needs the next; the last needs itself.
    auto putChain = [&](const std::string& folder, int n) {
        std::string bytes = LibBytes("chain.dll");
        for (int k = 0; k < n; ++k)
            Put(folder + "/" + ChainName(k), Renamed(bytes, "chain99.dll", ChainName(k + 1 < n ? k + 1 : k)));
    };
    putChain("fits", kLoaderMaxNeedDepth + 1);
    putChain("deep", kLoaderMaxNeedDepth + 2);
    EXPECT_EXIT(LoadChain(kLoaderMaxNeedDepth + 1), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(LoadChain(kLoaderMaxNeedDepth + 2), ::testing::ExitedWithCode(0), "");
}

TEST(Loader, EngineModuleAndItsAliases) {
    HMODULE engine = GetModuleHandleA(nullptr);
    ASSERT_NE(engine, nullptr);
    for (const char* alias : {"kernel32.dll", "QvRt.DLL", "RTCORE.EXE", "C:\\any\\user32.dll", "VERSION.DLL"})
        EXPECT_EQ(GetModuleHandleA(alias), engine) << alias;
    EXPECT_EQ(LoadLibraryA("Kernel32.dll"), engine);
    EXPECT_TRUE(FreeLibrary(engine));
    EXPECT_EQ(GetModuleHandleA("kernel33.dll"), nullptr);

    char name[260];
    EXPECT_EQ(GetModuleFileNameA(nullptr, name, sizeof name), 26u);
    EXPECT_STREQ(name, "C:\\tb-rt\\system\\rtcore.exe");
    EXPECT_EQ(GetModuleFileNameA(engine, name, 7), 6u);
    EXPECT_STREQ(name, "C:\\tb-");
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    // The export table: plain and decorated names, exact spelling.
    EXPECT_EQ(ProcAs<const void*>(GetProcAddress(engine, "DSNewHandle")), reinterpret_cast<const void*>(&DSNewHandle));
    EXPECT_EQ(GetProcAddress(engine, "Sleep@4"), GetProcAddress(engine, "Sleep"));
    EXPECT_NE(GetProcAddress(engine, "GetDiskFreeSpaceExA"), nullptr);
    EXPECT_EQ(GetProcAddress(engine, "dsnewhandle"), nullptr);
    EXPECT_EQ(GetProcAddress(engine, "malloc"), nullptr);
}

// Every plain name of the table is also the engine's dynamic symbol at the
// same address (the export lists and the table agree), and no name is
// listed twice.
TEST(Loader, ExportTableMatchesTheDynamicSymbols) {
    std::set<std::string> seen;
    int plain = 0;
    for (int32_t s = 0; s < kExportSectionCount; ++s) {
        const ExportSection* sec = kExportSections[s];
        for (int32_t i = 0; i < sec->count; ++i) {
            const ExportEntry& e = sec->entries[i];
            EXPECT_TRUE(seen.insert(e.name).second) << "listed twice: " << e.name;
            EXPECT_NE(e.address, nullptr) << e.name;
            std::string n = e.name;
            // Decorated names, and the one alias without a C name of its own,
            // live in the table only.
            if (n.find('@') != std::string::npos || n == "___p___mb_cur_max") continue;
            ++plain;
            EXPECT_EQ(dlsym(RTLD_DEFAULT, e.name), e.address) << "not exported by that name: " << e.name;
        }
    }
    EXPECT_GT(plain, 400);
}

// The export list the import test checks: each name with its decorated forms.
struct ListedExport {
    std::string name;
    std::vector<std::string> decorated;
};

std::vector<ListedExport> ExportList() {
    std::vector<ListedExport> list;
    std::istringstream in(ReadHostFile(RTCORE_EXPORTED_NAMES));
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        ListedExport e;
        std::string kind, d;
        std::getline(fields, e.name, '\t');
        std::getline(fields, kind, '\t');
        while (std::getline(fields, d, '\t')) e.decorated.push_back(d);
        list.push_back(e);
    }
    return list;
}

// Every listed name binds in a library that imports them all, and the
// engine's module answers each, decorated forms included, at the address
// the library bound.
TEST_F(LoaderTest, EveryListedExportBindsInALibraryAndThroughGetProcAddress) {
    std::vector<ListedExport> list = ExportList();
    ASSERT_GT(list.size(), 500u);
    HMODULE engine = GetModuleHandleA(nullptr);
    for (const ListedExport& e : list) {
        const void* p = ProcAs<const void*>(GetProcAddress(engine, e.name.c_str()));
        EXPECT_NE(p, nullptr) << "not in the export table: " << e.name;
        EXPECT_EQ(dlsym(RTLD_DEFAULT, e.name.c_str()), p) << "not a dynamic symbol: " << e.name;
        for (const std::string& d : e.decorated)
            EXPECT_EQ(ProcAs<const void*>(GetProcAddress(engine, d.c_str())), p) << d;
    }

    Put("exported.dll", LibBytes("exported.dll"));
    HMODULE m = LoadLibraryA("C:\\exported.dll");
    ASSERT_NE(m, nullptr) << "an import did not bind: " << GetLastError();
    auto count = ProcAs<const int*>(GetProcAddress(m, "exported_count"));
    auto names = ProcAs<const char* const*>(GetProcAddress(m, "exported_names"));
    auto addresses = ProcAs<const void* const*>(GetProcAddress(m, "exported_addresses"));
    ASSERT_TRUE(count && names && addresses);
    ASSERT_EQ(*count, static_cast<int>(list.size()));
    for (int i = 0; i < *count; ++i)
        EXPECT_EQ(addresses[i], ProcAs<const void*>(GetProcAddress(engine, names[i]))) << names[i];
    EXPECT_STREQ(Proc<const char* (*)()>(m, "exported_command_line")(), EngineCommandLine());
    EXPECT_TRUE(FreeLibrary(m));
}

}  // namespace
