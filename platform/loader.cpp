// The kernel's library loader over dlopen. Every library's bytes are read
// through the loader's file functions into an anonymous memory file, so
// that images held in memory and images on the drive take one road; the
// dynamic loader then maps the memory file.
//
// Libraries the library needs (DT_NEEDED) are found by the loader's own
// search and loaded first; the host's dynamic loader then binds to them
// because their link-map name is set to the name asked for, which is what
// it compares when it resolves a DT_NEEDED entry. A DT_NEEDED entry naming
// one of the engine's modules is turned off in the memory copy: the engine's
// exports are in the global scope already.
//
// A module is listed, as loading, before its own needs are resolved, so
// that a library which needs itself or one further up the chain ends the
// walk there. Such an entry is turned off too. A library that needs itself
// has its own definitions in its scope anyway. In a cycle, the library
// that closes it is opened with lazy binding, since the one it needs is not
// open yet; once that one opens, the dynamic loader adds it to the scope of
// the libraries it needs that were open already, so the deferred calls bind
// there. Its undefined symbols are checked then: one that still resolves
// nowhere fails the whole load, as an unresolved import of any other
// library does. A cycle, once loaded, stays loaded: each member holds a
// user of the next.
#include "platform/loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/dirs.h"
#include "platform/env.h"
#include "platform/files.h"

namespace {

constexpr uint32_t kModuleTag = 0x6C646F4D;  // "Modl"
// A dynamic tag that no dynamic loader reads: a turned-off DT_NEEDED.
constexpr Elf32_Sword kTagOff = 0x6000000F;

const char* const kEngineAliases[] = {
    "RTCORE.EXE",   "ADVAPI32.DLL", "KITFEED.DLL",  "ZELKSOCK.DLL", "ETSAPI.DLL",   "ETSAPPL.DLL",
    "ETSKERN.DLL",  "KERNEL32.DLL", "QUENVO.DLL",   "QUENVO.EXE",   "QVRT.DLL",     "MSVCIRT.DLL",
    "MSVCIRTD.DLL", "MSVCP60.DLL",  "MSVCP60D.DLL", "MSVCRT.DLL",   "MSVCRT20.DLL", "MSVCRT40.DLL",
    "MSVCRTD.DLL",  "USER32.DLL",   "VERSION.DLL",
};

struct Module {
    uint32_t tag = kModuleTag;
    void* dl = nullptr;           // null for the engine
    std::string path;             // the name it was loaded under
    std::string name;             // its file-name part
    std::string linkName;         // what the dynamic loader's link map shows
    struct link_map* map = nullptr;
    char* originalLinkName = nullptr;
    int32_t users = 0;
    int fd = -1;                  // the memory file it was opened from
    std::vector<Module*> needed;  // loaded for its DT_NEEDED entries
    // Listed, not open yet: its needs are being walked. Cleared (after dl
    // is set) by the loading thread; other threads' lookups read it.
    std::atomic<bool> loading{false};
    std::vector<Module*> lateNeeds;     // needed while they were still loading
    std::vector<std::string> imports;   // what it takes from others, kept while lateNeeds is not empty
    // Names looked up and not found: an open library's symbols never
    // change, and a failed dlsym is dear (it formats an error).
    std::mutex missingLock;
    std::set<std::string, std::less<>> missing;
    // Names that GetProcAddress answered with nothing, its retry without
    // the decoration included: asked again for every function bound.
    std::set<std::string, std::less<>> unresolved;
    // Its loadable segments (virtual address, size in memory): a symbol is
    // its own when it lies in one of them, moved by the map's load bias.
    std::vector<std::pair<uint32_t, uint32_t>> segments;
};

Module gEngine;
std::recursive_mutex gLoadLock;  // one load at a time, its dependencies inside it
std::mutex gListLock;            // the module list
std::vector<Module*>& Modules() {
    static auto* v = new std::vector<Module*>;
    return *v;
}

LoaderFileProcs gProcs;
bool gProcsSet = false;
thread_local std::string tLoadFolder;
thread_local std::string tSecondFolder;

const LoaderFileProcs& Procs() {
    static const LoaderFileProcs kernel = {CreateFileA, ReadFile, SetFilePointer, GetFullPathNameA,
                                           GetFileAttributesA, CloseHandle};
    return gProcsSet ? gProcs : kernel;
}

const char* FileNamePartOf(const char* s) {
    const char* p = s;
    for (const char* c = s; *c; ++c)
        if (*c == '\\' || *c == '/' || *c == ':') p = c + 1;
    return p;
}

bool IsBareName(const char* s) { return FileNamePartOf(s) == s; }

Module* AsModule(HMODULE h) {
    if (!h) return nullptr;
    if (h == &gEngine) return &gEngine;
    std::lock_guard<std::mutex> g(gListLock);
    for (Module* m : Modules())
        if (m == h) return m;
    return nullptr;
}

// Loading modules included: they are listed before their needs are walked.
Module* FindLoaded(const char* name) {
    const char* part = FileNamePartOf(name);
    std::lock_guard<std::mutex> g(gListLock);
    for (Module* m : Modules())
        if (strcasecmp(m->name.c_str(), part) == 0) return m;
    return nullptr;
}

void InitEngine() {
    static std::once_flag once;
    std::call_once(once, [] {
        gEngine.path = kEngineModuleFile;
        gEngine.name = FileNamePartOf(kEngineModuleFile);
        gEngine.users = 1;
    });
}

std::string InFolder(std::string folder, const char* name) {
    if (folder.back() != '\\' && folder.back() != '/') folder += '\\';
    return folder + name;
}

// Which candidate the search settles on. A name with a folder is taken
// from there, a bare name from the load's first folder; failing that, from
// the second folder (the engine's), both tested on the drive itself (the
// loader's own attribute call may answer for files it would fetch); then
// from the elements of "PATH"; else the open is left to find the first
// candidate (a memory file, the host).
std::string ChooseFile(const char* name) {
    const LoaderFileProcs& p = Procs();
    bool bare = IsBareName(name);
    const char* part = FileNamePartOf(name);
    std::string first = bare && !tLoadFolder.empty() ? InFolder(tLoadFolder, name) : std::string(name);
    if (GetFileAttributesA(first.c_str()) != INVALID_FILE_ATTRIBUTES) return first;
    if (!tSecondFolder.empty()) {
        std::string second = InFolder(tSecondFolder, part);
        if (GetFileAttributesA(second.c_str()) != INVALID_FILE_ATTRIBUTES) return second;
    }
    if (!bare || p.attributes(first.c_str()) != INVALID_FILE_ATTRIBUTES) return first;
    char path[1024];
    DWORD n = GetEnvironmentVariableA("PATH", path, sizeof path);
    if (n == 0 || n >= sizeof path) return first;
    std::string all(path, n);
    for (size_t start = 0; start <= all.size();) {
        size_t end = all.find(';', start);
        if (end == std::string::npos) end = all.size();
        std::string folder = all.substr(start, end - start);
        start = end + 1;
        if (folder.empty()) continue;
        std::string candidate = InFolder(folder, part);
        if (p.attributes(candidate.c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    }
    return first;
}

bool ReadWhole(const char* name, std::vector<uint8_t>* bytes) {
    const LoaderFileProcs& p = Procs();
    HANDLE h = p.open(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h) return false;
    bool ok = false;
    DWORD size = p.seek(h, 0, nullptr, FILE_END);
    if (size != INVALID_SET_FILE_POINTER && p.seek(h, 0, nullptr, FILE_BEGIN) == 0) {
        bytes->resize(size);
        DWORD got = 0;
        ok = true;
        while (got < size) {
            DWORD n = 0;
            if (!p.read(h, bytes->data() + got, size - got, &n, nullptr) || n == 0) {
                ok = false;
                break;
            }
            got += n;
        }
    }
    p.close(h);
    return ok;
}

// ---- the ELF image ----

struct ElfView {
    std::vector<uint8_t>* bytes;
    const Elf32_Ehdr* eh = nullptr;
    Elf32_Dyn* dyn = nullptr;  // in the copy, so entries can be turned off
    uint32_t dynCount = 0;
    uint32_t strOffset = 0;  // file offset of the dynamic string table
    uint32_t strSize = 0;
};

bool InFile(const std::vector<uint8_t>& b, uint64_t off, uint64_t len) { return off <= b.size() && len <= b.size() - off; }

// File offset of a virtual address, through the loadable segments.
bool VaddrToOffset(const ElfView& v, uint32_t vaddr, uint32_t* off) {
    const std::vector<uint8_t>& b = *v.bytes;
    for (uint32_t i = 0; i < v.eh->e_phnum; ++i) {
        const Elf32_Phdr* ph =
            reinterpret_cast<const Elf32_Phdr*>(b.data() + v.eh->e_phoff + static_cast<uint64_t>(i) * v.eh->e_phentsize);
        if (ph->p_type != PT_LOAD) continue;
        if (vaddr >= ph->p_vaddr && static_cast<uint64_t>(vaddr) < static_cast<uint64_t>(ph->p_vaddr) + ph->p_filesz) {
            *off = ph->p_offset + (vaddr - ph->p_vaddr);
            return true;
        }
    }
    return false;
}

bool ParseElf(ElfView* v) {
    std::vector<uint8_t>& b = *v->bytes;
    if (b.size() < sizeof(Elf32_Ehdr)) return false;
    v->eh = reinterpret_cast<const Elf32_Ehdr*>(b.data());
    const Elf32_Ehdr* eh = v->eh;
    if (memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS32 ||
        eh->e_ident[EI_DATA] != ELFDATA2LSB || eh->e_type != ET_DYN || eh->e_machine != EM_386)
        return false;
    if (eh->e_phentsize != sizeof(Elf32_Phdr) ||
        !InFile(b, eh->e_phoff, static_cast<uint64_t>(eh->e_phnum) * sizeof(Elf32_Phdr)))
        return false;
    for (uint32_t i = 0; i < eh->e_phnum; ++i) {
        const Elf32_Phdr* ph = reinterpret_cast<const Elf32_Phdr*>(b.data() + eh->e_phoff + i * sizeof(Elf32_Phdr));
        if (ph->p_type != PT_DYNAMIC) continue;
        if (ph->p_offset % alignof(Elf32_Dyn) != 0 || !InFile(b, ph->p_offset, ph->p_filesz)) return false;
        v->dyn = reinterpret_cast<Elf32_Dyn*>(b.data() + ph->p_offset);
        v->dynCount = ph->p_filesz / sizeof(Elf32_Dyn);
    }
    if (!v->dyn) return true;  // nothing needed
    uint32_t strAddr = 0;
    bool haveStr = false;
    for (uint32_t i = 0; i < v->dynCount && v->dyn[i].d_tag != DT_NULL; ++i) {
        if (v->dyn[i].d_tag == DT_STRTAB) {
            strAddr = v->dyn[i].d_un.d_ptr;
            haveStr = true;
        } else if (v->dyn[i].d_tag == DT_STRSZ) {
            v->strSize = v->dyn[i].d_un.d_val;
        }
    }
    if (!haveStr) return true;
    if (!VaddrToOffset(*v, strAddr, &v->strOffset) || !InFile(b, v->strOffset, v->strSize)) return false;
    return true;
}

// The DT_NEEDED name of entry i, or null when it does not lie in the table.
const char* NeededName(const ElfView& v, uint32_t i) {
    uint32_t off = v.dyn[i].d_un.d_val;
    if (off >= v.strSize) return nullptr;
    const char* s = reinterpret_cast<const char*>(v.bytes->data() + v.strOffset + off);
    if (!memchr(s, 0, v.strSize - off)) return nullptr;
    return s;
}

// Whether the process has this library already without our loader: the C
// library and the other system libraries that every library names.
bool SystemHasLibrary(const char* name) {
    void* h = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
    if (!h) return false;
    dlclose(h);
    return true;
}

// One call of LoadLibraryA: how deep the walk of needed libraries is, and
// the modules it opened that bind late.
struct LoadWalk {
    int depth = 0;
    std::vector<Module*> late;
};

HMODULE LoadInternal(const char* name, LoadWalk* walk);
void Release(Module* m);
void Unload(Module* m);

void SetLinkName(Module* m, const char* name) {
    if (!m->map) return;
    m->linkName = name;
    m->map->l_name = m->linkName.data();
}

bool LoadNeeded(ElfView* v, Module* owner, LoadWalk* walk) {
    for (uint32_t i = 0; i < v->dynCount && v->dyn[i].d_tag != DT_NULL; ++i) {
        if (v->dyn[i].d_tag != DT_NEEDED) continue;
        const char* need = NeededName(*v, i);
        if (!need) {
            SetLastError(ERROR_BAD_EXE_FORMAT);
            return false;
        }
        if (LoaderIsEngineAlias(need)) {
            v->dyn[i].d_tag = kTagOff;
            continue;
        }
        Module* listed = FindLoaded(need);
        if (listed && listed->loading) {
            // Itself, or one further up whose load led here.
            v->dyn[i].d_tag = kTagOff;
            if (listed != owner) owner->lateNeeds.push_back(listed);
            continue;
        }
        if (!listed && SystemHasLibrary(need)) continue;
        ++walk->depth;
        Module* dep = static_cast<Module*>(LoadInternal(need, walk));
        --walk->depth;
        if (!dep) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return false;
        }
        if (dep == &gEngine) {
            v->dyn[i].d_tag = kTagOff;
            continue;
        }
        owner->needed.push_back(dep);
        SetLinkName(dep, need);
    }
    return true;
}

// The address in the image of n records of the given size at a virtual
// address, or null when they do not lie whole in one loadable segment.
const uint8_t* RecordsAt(const ElfView& v, uint32_t vaddr, uint64_t n, uint32_t size) {
    uint32_t off = 0;
    if (!VaddrToOffset(v, vaddr, &off) || !InFile(*v.bytes, off, n * size)) return nullptr;
    return v.bytes->data() + off;
}

// The names of the symbols that the library's relocations take from other
// objects: undefined and not weak. False when the tables do not lie in the
// image.
bool ImportedNames(const ElfView& v, std::vector<std::string>* out) {
    uint32_t symtab = 0, rel = 0, relSize = 0, jmprel = 0, pltSize = 0;
    for (uint32_t i = 0; v.dyn && i < v.dynCount && v.dyn[i].d_tag != DT_NULL; ++i) {
        uint32_t val = v.dyn[i].d_un.d_val;
        switch (v.dyn[i].d_tag) {
            case DT_SYMTAB: symtab = val; break;
            case DT_REL: rel = val; break;
            case DT_RELSZ: relSize = val; break;
            case DT_JMPREL: jmprel = val; break;
            case DT_PLTRELSZ: pltSize = val; break;
            default: break;
        }
    }
    for (auto [addr, bytes] : {std::pair{rel, relSize}, std::pair{jmprel, pltSize}}) {
        if (!bytes) continue;
        uint64_t count = bytes / sizeof(Elf32_Rel);
        const uint8_t* table = RecordsAt(v, addr, count, sizeof(Elf32_Rel));
        if (!table || !symtab) return false;
        for (uint64_t k = 0; k < count; ++k) {
            Elf32_Rel r;
            memcpy(&r, table + k * sizeof r, sizeof r);
            uint32_t index = ELF32_R_SYM(r.r_info);
            if (index == 0) continue;
            const uint8_t* at = RecordsAt(v, symtab, static_cast<uint64_t>(index) + 1, sizeof(Elf32_Sym));
            if (!at) return false;
            Elf32_Sym sym;
            memcpy(&sym, at + static_cast<uint64_t>(index) * sizeof sym, sizeof sym);
            if (sym.st_shndx != SHN_UNDEF || ELF32_ST_BIND(sym.st_info) == STB_WEAK) continue;
            if (sym.st_name >= v.strSize) return false;
            const char* s = reinterpret_cast<const char*>(v.bytes->data() + v.strOffset + sym.st_name);
            size_t len = strnlen(s, v.strSize - sym.st_name);
            if (len == v.strSize - sym.st_name) return false;
            out->emplace_back(s, len);
        }
    }
    return true;
}

HMODULE OpenImage(std::vector<uint8_t>& bytes, const std::string& path, LoadWalk* walk) {
    ElfView v;
    v.bytes = &bytes;
    if (!ParseElf(&v)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    Module* m = new Module;
    m->path = path;
    m->name = FileNamePartOf(path.c_str());
    for (uint32_t i = 0; i < v.eh->e_phnum; ++i) {
        Elf32_Phdr ph;
        memcpy(&ph, bytes.data() + v.eh->e_phoff + i * sizeof ph, sizeof ph);
        if (ph.p_type == PT_LOAD) m->segments.emplace_back(ph.p_vaddr, ph.p_memsz);
    }
    m->users = 1;
    m->loading = true;
    {
        std::lock_guard<std::mutex> g(gListLock);
        Modules().push_back(m);
    }
    if (!LoadNeeded(&v, m, walk)) {
        Unload(m);
        return nullptr;
    }
    if (!m->lateNeeds.empty() && !ImportedNames(v, &m->imports)) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        Unload(m);
        return nullptr;
    }
    int fd = memfd_create(m->name.c_str(), MFD_CLOEXEC);
    bool written = fd >= 0;
    for (size_t done = 0; written && done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) written = false;
        else done += static_cast<size_t>(n);
    }
    // The dynamic loader knows an object by the name it was opened under,
    // so the memory file's name must not be one a loaded object answers
    // to: the file stays open while the module is loaded, and a number
    // that a lingering object still holds is passed over.
    char fdPath[32];
    std::vector<int> passedOver;
    while (written) {
        snprintf(fdPath, sizeof fdPath, "/proc/self/fd/%d", fd);
        void* other = dlopen(fdPath, RTLD_LAZY | RTLD_NOLOAD);
        if (!other) break;
        dlclose(other);
        passedOver.push_back(fd);
        fd = fcntl(fd, F_DUPFD_CLOEXEC, fd + 1);
        written = fd >= 0;
    }
    for (int old : passedOver) close(old);
    // What a library takes from one still loading cannot bind yet.
    if (written) m->dl = dlopen(fdPath, (m->lateNeeds.empty() ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (m->dl) {
        m->fd = fd;
    } else if (fd >= 0) {
        close(fd);
    }
    if (!m->dl) {
        SetLastError(written ? ERROR_MOD_NOT_FOUND : ERROR_NOT_ENOUGH_MEMORY);
        Unload(m);
        return nullptr;
    }
    if (dlinfo(m->dl, RTLD_DI_LINKMAP, &m->map) == 0 && m->map) {
        m->originalLinkName = m->map->l_name;
        SetLinkName(m, m->name.c_str());
    }
    // A cycle keeps itself loaded: the library that closes it holds a user
    // of each it binds to late, so none of those goes while calls may still
    // bind into it.
    for (Module* t : m->lateNeeds) {
        ++t->users;
        m->needed.push_back(t);
    }
    if (!m->lateNeeds.empty()) walk->late.push_back(m);
    m->loading = false;
    return m;
}

HMODULE LoadInternal(const char* name, LoadWalk* walk) {
    InitEngine();
    if (LoaderIsEngineAlias(name)) return &gEngine;
    // A module still loading is found too: a library's start-up code may
    // load it by name.
    if (Module* m = FindLoaded(name)) {
        ++m->users;
        return m;
    }
    if (walk->depth > kLoaderMaxNeedDepth) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::string file = ChooseFile(name);
    // The full name first: a memory file is gone once it is closed.
    char full[MAX_PATH];
    LPSTR part = nullptr;
    DWORD n = Procs().fullPath(file.c_str(), sizeof full, full, &part);
    std::string path = n > 0 && n < sizeof full ? std::string(full, n) : file;
    std::vector<uint8_t> bytes;
    if (!ReadWhole(file.c_str(), &bytes)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return OpenImage(bytes, path, walk);
}

// Whether every import of the walk's late-binding modules now resolves:
// in what the module needs, in the modules it needed while they loaded
// (their scope is its scope now), or in the global scope.
bool LateImportsBound(LoadWalk* walk) {
    for (Module* m : walk->late) {
        for (const std::string& name : m->imports) {
            bool found = dlsym(m->dl, name.c_str()) != nullptr;
            for (Module* t : m->lateNeeds)
                if (!found && !t->loading && t->dl) found = dlsym(t->dl, name.c_str()) != nullptr;
            if (!found) found = dlsym(RTLD_DEFAULT, name.c_str()) != nullptr;
            if (!found) return false;
        }
        m->imports.clear();
        m->lateNeeds.clear();
    }
    return true;
}

// Drops one user; the last one unloads the module and what it needed.
void Release(Module* m) {
    if (m == &gEngine || m->users == 0) return;  // 0: being unloaded, a cycle came back to it
    if (m->users > 1) {
        --m->users;
        return;
    }
    Unload(m);
}

// Unloads the module whatever its users (a load that failed), and drops
// its users of what it needed.
void Unload(Module* m) {
    m->users = 0;
    {
        std::lock_guard<std::mutex> g(gListLock);
        auto& list = Modules();
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == m) {
                list.erase(it);
                break;
            }
    }
    if (m->dl) {
        // The dynamic loader frees its own name when it unloads.
        if (m->map) m->map->l_name = m->originalLinkName;
        dlclose(m->dl);
    }
    if (m->fd >= 0) close(m->fd);
    for (Module* d : m->needed) Release(d);
    m->tag = 0;
    delete m;
}

// "_Name@12" as "Name"; false when the name has no such decoration.
bool PlainName(const char* name, std::string* out) {
    const char* at = strrchr(name, '@');
    if (!at || !at[1]) return false;
    for (const char* c = at + 1; *c; ++c)
        if (*c < '0' || *c > '9') return false;
    const char* start = name[0] == '_' ? name + 1 : name;
    if (at <= start) return false;
    out->assign(start, at);
    return true;
}

// The library's own definition only, as its export table would give it.
void* OwnSymbol(Module* m, const char* name) {
    if (m->loading) return nullptr;  // not open yet: dl would be the global scope
    {
        std::lock_guard<std::mutex> g(m->missingLock);
        if (m->missing.find(std::string_view(name)) != m->missing.end()) return nullptr;
    }
    void* p = dlsym(m->dl, name);
    // What the dynamic loader's own address lookup would decide, without
    // its walk of every object and of the symbol table.
    bool own = false;
    if (p && m->map) {
        uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p) - m->map->l_addr);
        for (const auto& [start, size] : m->segments)
            if (at - start < size) own = true;
    }
    if (!own) p = nullptr;
    if (!p) {
        std::lock_guard<std::mutex> g(m->missingLock);
        m->missing.insert(name);
    }
    return p;
}

}  // namespace

bool LoaderIsEngineAlias(const char* name) {
    if (!name) return false;
    const char* part = FileNamePartOf(name);
    for (const char* a : kEngineAliases)
        if (strcasecmp(a, part) == 0) return true;
    return false;
}

void LoaderSetFileProcs(const LoaderFileProcs* procs) {
    std::lock_guard<std::recursive_mutex> g(gLoadLock);
    gProcsSet = procs != nullptr;
    if (procs) gProcs = *procs;
}

void LoaderSetLoadFolder(const char* folder) { LoaderSetLoadFolders(folder, nullptr); }

void LoaderSetLoadFolders(const char* first, const char* second) {
    tLoadFolder = first ? first : "";
    tSecondFolder = second ? second : "";
}

namespace {
void CopyOut(const std::string& s, char* buffer, size_t size) {
    if (!buffer || !size) return;
    size_t n = s.size() < size - 1 ? s.size() : size - 1;
    memcpy(buffer, s.data(), n);
    buffer[n] = 0;
}
}  // namespace

void LoaderGetLoadFolder(char* buffer, size_t size) { CopyOut(tLoadFolder, buffer, size); }
void LoaderGetSecondFolder(char* buffer, size_t size) { CopyOut(tSecondFolder, buffer, size); }

extern "C" HMODULE WINAPI LoadLibraryA(LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(gLoadLock);
    LoadWalk walk;
    HMODULE h = LoadInternal(name, &walk);
    if (h && !LateImportsBound(&walk)) {
        Unload(static_cast<Module*>(h));  // with the users its cycle holds
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return h;
}

extern "C" HMODULE WINAPI LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    (void)file;
    (void)flags;
    return LoadLibraryA(name);
}

extern "C" BOOL WINAPI FreeLibrary(HMODULE module) {
    std::lock_guard<std::recursive_mutex> g(gLoadLock);
    Module* m = AsModule(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    Release(m);
    return TRUE;
}

extern "C" FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    Module* m = AsModule(module);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // A name below 0x10000 is an ordinal, which ELF libraries do not have.
    void* p = nullptr;
    if (reinterpret_cast<uintptr_t>(name) >= 0x10000) {
        if (m == &gEngine) {
            p = const_cast<void*>(EngineExportLookup(name));
        } else {
            // Only an open library's answers are kept: until then a lookup finds nothing.
            bool open = !m->loading;
            bool known = false;
            if (open) {
                std::lock_guard<std::mutex> g(m->missingLock);
                known = m->unresolved.find(std::string_view(name)) != m->unresolved.end();
            }
            if (!known) {
                p = OwnSymbol(m, name);
                std::string plain;
                if (!p && PlainName(name, &plain)) p = OwnSymbol(m, plain.c_str());
                if (!p && open) {
                    std::lock_guard<std::mutex> g(m->missingLock);
                    m->unresolved.insert(name);
                }
            }
        }
    }
    if (!p) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(p);
}

extern "C" HMODULE WINAPI GetModuleHandleA(LPCSTR name) {
    InitEngine();
    if (!name || LoaderIsEngineAlias(name)) return &gEngine;
    Module* m = FindLoaded(name);
    if (!m) SetLastError(ERROR_MOD_NOT_FOUND);
    return m;
}

extern "C" DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    InitEngine();
    std::string path;
    if (!module) {
        path = gEngine.path;
    } else {
        std::lock_guard<std::recursive_mutex> g(gLoadLock);
        Module* m = AsModule(module);
        if (!m) {
            SetLastError(ERROR_INVALID_HANDLE);
            return 0;
        }
        path = m->path;
    }
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (path.size() + 1 > size) {
        memcpy(buffer, path.data(), size - 1);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size - 1;
    }
    memcpy(buffer, path.c_str(), path.size() + 1);
    return static_cast<DWORD>(path.size());
}

extern "C" DWORD WINAPI GetFullPathNameA(LPCSTR name, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_NAME);
        return 0;
    }
    std::string full;
    bool hasDrive = name[0] && name[1] == ':';
    if (hasDrive && (name[2] == '\\' || name[2] == '/'))
        full = name;
    else if (hasDrive)
        full = std::string(name, 2) + "\\" + (name + 2);
    else if (name[0] == '\\' || name[0] == '/')
        full = std::string("C:") + name;
    else
        full = std::string("C:\\") + name;
    if (full.size() + 1 > size || !buffer) return static_cast<DWORD>(full.size() + 1);
    memcpy(buffer, full.c_str(), full.size() + 1);
    if (filePart) *filePart = const_cast<LPSTR>(FileNamePartOf(buffer));
    return static_cast<DWORD>(full.size());
}
