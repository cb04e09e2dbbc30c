// Script nodes (see scriptnode.h). The node record comes from compiled
// data and the server from outside, so before the first server call every
// offset of the record is checked against the data space and its type
// list: a record that does not fit never reaches the server.
#include "qvsource/loader/scriptnode.h"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "mgsource/diag.h"
#include "mgsource/extcall.h"
#include "mgsource/extcode.h"
#include "mgsource/filemgr.h"
#include "mgsource/memory.h"
#include "mgsource/mgerrors.h"
#include "mgsource/pathmgr.h"
#include "mgsource/resource.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/callchain.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/loader/path.h"
#include "qvsource/loader/qvinit.h"

const char* const kScriptEntryNames[kScriptEntryCount] = {
    "qvsnImplementsVersion",   "qvsnInitNew",          "qvsnCleanup",
    "qvsnSetScript",           "qvsnExecute",          "qvsnGetScriptName",
    "qvsnServerSupportTypes",  "qvsnSetQuenvoData",    "qvsnGetQuenvoData",
    "qvsnEditScript",          "qvsnFinishEdit",       "qvsnBringEditWinToFront",
    "qvsnCompile",             "qvsnGetScript",        "qvsnFirstImplementedVersion",
    "qvsnLastImplementedVersion", "qvsnBeginExecute",  "qvsnEndExecute",
};

namespace {

constexpr char kSrc[] = "scriptnode";
constexpr uint8_t kScriptFolder[] = "\6script";
// No compiled node comes near it; it bounds the walk of a damaged record.
constexpr int32_t kScriptMaxTerminals = 4096;

void Report(int32_t line) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "not a script node");
}

uint32_t W(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Every call into a server goes through here: cdecl words in, EAX out.
uint32_t CallServer(void* entry, std::initializer_list<uint32_t> words) {
    return ExtCall(entry, words.begin(), static_cast<int32_t>(words.size()), nullptr);
}

// The script folder's path, or null.
Path ScriptFolderPath() {
    Path p = FEmptyPath(nullptr);
    if (!p) return nullptr;
    if (GetExeDirPath(p) != noErr || FAppendName(p, kScriptFolder) != noErr) {
        FDisposePath(p);
        return nullptr;
    }
    return p;
}

bool PlainFileName(ConstPStr name) {
    if (!name || name[0] == 0) return false;
    if ((name[0] == 1 && name[1] == '.') || (name[0] == 2 && name[1] == '.' && name[2] == '.')) return false;
    for (int32_t i = 1; i <= name[0]; ++i)
        if (name[i] == '\\' || name[i] == '/' || name[i] == ':' || name[i] == 0) return false;
    return true;
}

// The bytes of the data space and of its type list, when both are known.
struct Bounds {
    const uint8_t* ds = nullptr;
    int32_t dsSize = 0;
    const uint8_t* types = nullptr;
    int32_t typesSize = 0;
};

// A data space lies in its own handle (the loader's are FakeHandles); its
// type list in a handle of either zone.
bool ReadBounds(VIDataSpace* ds, Bounds* b) {
    if (!ds || !ds->ownHandle || *ds->ownHandle != ds || !ds->typeDesc || !*ds->typeDesc) return false;
    int64_t dsSize = AnyHandleBytes(reinterpret_cast<UHandle>(ds->ownHandle));
    int64_t typesSize = AnyHandleBytes(ds->typeDesc);
    if (dsSize <= 0 || dsSize > INT32_MAX || typesSize <= 0 || typesSize > INT32_MAX) return false;
    b->ds = reinterpret_cast<const uint8_t*>(ds);
    b->dsSize = static_cast<int32_t>(dsSize);
    b->types = *ds->typeDesc;
    b->typesSize = static_cast<int32_t>(typesSize);
    return true;
}

bool TerminalFits(const Bounds& b, const ScriptTerminal& t) {
    if (t.offset < 0 || t.offset > b.dsSize - 4) return false;
    if (t.tdOffset < 0 || t.tdOffset > b.typesSize - 4) return false;
    int32_t size = TDSize(b.types + t.tdOffset);
    return size >= 4 && size <= b.typesSize - t.tdOffset;
}

bool ScriptFits(const Bounds& b, int32_t offset) {
    return offset >= 0 && offset < b.dsSize && memchr(b.ds + offset, 0, static_cast<size_t>(b.dsSize - offset));
}

// The first terminal that does not fit, or -1; a count out of range is
// terminal 0.
int32_t CheckTerminals(const Bounds& b, const ScriptNode* node) {
    if (node->terminalCount < 0 || node->terminalCount > kScriptMaxTerminals) return 0;
    for (int32_t i = 0; i < node->terminalCount; ++i)
        if (!TerminalFits(b, node->terminals[i])) return i;
    return -1;
}

// The text at the terminal's A, cut at the data space's end.
void TerminalText(const Bounds& b, const ScriptTerminal& t, char* out, size_t size) {
    out[0] = 0;
    if (!b.ds || t.offset < 0 || t.offset >= b.dsSize) return;
    size_t n = strnlen(reinterpret_cast<const char*>(b.ds + t.offset), static_cast<size_t>(b.dsSize - t.offset));
    if (n >= size) n = size - 1;
    memcpy(out, b.ds + t.offset, n);
    out[n] = 0;
}

// One data call (set or get) for every terminal of that direction, in entry
// order; the failing terminal's index, or -1.
int32_t TransferData(VIDataSpace* ds, const Bounds& b, ScriptNode* node, bool outputs) {
    void* entry = node->server->entries[outputs ? kQvsnGetQuenvoData : kQvsnSetQuenvoData];
    for (int32_t i = 0; i < node->terminalCount; ++i) {
        const ScriptTerminal& t = node->terminals[i];
        if (((t.flags & kScriptTerminalOutput) != 0) != outputs) continue;
        if (!entry) return i;
        uint32_t r = CallServer(entry, {W(node->session), W(reinterpret_cast<uint8_t*>(ds) + t.offset), t.wordC,
                                        W(b.types + t.tdOffset)});
        if (r != 1) return i;
    }
    return -1;
}

// The message formats when the resource file has none, or one whose
// directives are not the ones the code fills in.
const char* BuiltInFormat(int32_t code) {
    switch (code) {
        case kScriptNoSession: return "The script node has no session with its script server.";
        case kScriptSetDataFailed: return "The script server did not take the input %s.";
        case kScriptGetDataFailed: return "The script server did not give the output %s.";
        case kScriptSetScriptFailed: return "The script server did not take the script.";
        case kScriptExecuteFailed: return "Error in line %ld, column %ld of the script: %s";
        case kScriptNoServer: return "No script server was found in %s.";
        case kScriptExecuteFailedNoLine: return "Error in the script: %s";
        default: return "";
    }
}

// The directives each message fills in, in order: 's' a text, 'd' a number.
const char* Directives(int32_t code) {
    switch (code) {
        case kScriptSetDataFailed:
        case kScriptGetDataFailed:
        case kScriptNoServer:
        case kScriptExecuteFailedNoLine: return "s";
        case kScriptExecuteFailed: return "dds";
        default: return "";
    }
}

// Appends to out (within size, always terminated).
struct Sink {
    char* out;
    size_t size;
    size_t used = 0;
    void Put(const char* s, size_t n) {
        for (size_t i = 0; i < n && used + 1 < size; ++i) out[used++] = s[i];
        out[used] = 0;
    }
    void Put(const char* s) { Put(s, strlen(s)); }
};

// Walks the format's directives ("%s", "%d", "%ld", "%%"); false when they
// are not exactly `want`. With a sink, writes the text.
bool Expand(const char* format, const char* want, const char* const* texts, const int32_t* numbers, Sink* sink) {
    int32_t ti = 0, ni = 0;
    const char* w = want;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            if (sink) sink->Put(p, 1);
            continue;
        }
        char kind = p[1] == 'l' ? p[2] : p[1];
        size_t len = p[1] == 'l' ? 3 : 2;
        if (p[1] == '%') {
            if (sink) sink->Put("%", 1);
            ++p;
            continue;
        }
        if ((kind == 's' && p[1] == 'l') || (kind != 's' && kind != 'd') || *w != kind) return false;
        ++w;
        if (sink) {
            if (kind == 's') {
                sink->Put(texts[ti++]);
            } else {
                char n[16];
                snprintf(n, sizeof n, "%ld", static_cast<long>(numbers[ni++]));
                sink->Put(n);
            }
        }
        p += len - 1;
    }
    return *w == 0;
}

// String (code - 999) of the engine resource file's list, when its
// directives are the message's.
void MessageFormat(int32_t code, char* out, size_t size) {
    const char* want = Directives(code);
    RsrcRefnum file = EngineRsrcFile();
    uint8_t s[256];
    if (file && RGetIndString(file, s, kScriptMessageList, code - 999) == noErr && s[0]) {
        char text[256];
        memcpy(text, s + 1, s[0]);
        text[s[0]] = 0;
        if (!memchr(text, 0, s[0]) && Expand(text, want, nullptr, nullptr, nullptr)) {
            snprintf(out, size, "%s", text);
            return;
        }
    }
    snprintf(out, size, "%s", BuiltInFormat(code));
}

}  // namespace

MgErr LoadScriptServer(ConstPStr name, HMODULE* module) {
    if (!module) return mgArgErr;
    *module = nullptr;
    if (!PlainFileName(name)) return mgArgErr;
    Path p = ScriptFolderPath();
    if (!p) return mFullErr;
    char native[kNativeNameMax + 1];
    MgErr err = FAppendName(p, name);
    if (!err) err = FPathToNative(p, native);
    FDisposePath(p);
    if (err) return err;
    return LoadExternalLib(native, module, nullptr);
}

MgErr BindScriptServer(HMODULE module, ScriptServer* server) {
    if (!module || !server) return mgArgErr;
    for (int32_t i = 0; i < kScriptEntryCount; ++i) {
        void* fn = nullptr;
        HMODULE m = module;
        if (LoadExternalFunc(kScriptEntryNames[i], &m, &fn) != noErr) fn = nullptr;
        server->entries[i] = fn;
    }
    server->module = module;
    if (void* types = server->entries[kQvsnServerSupportTypes])
        CallServer(types, {W(&server->supportA), W(&server->supportB), W(server->supportTypes)});
    return noErr;
}

extern "C" void* ScriptNodeInitNew(ScriptNode* node) {
    if (!node || node->tag != kScriptNodeTag) {
        Report(__LINE__);
        return nullptr;
    }
    if (!node->server || !node->server->entries[kQvsnInitNew]) return nullptr;
    node->session = reinterpret_cast<void*>(CallServer(node->server->entries[kQvsnInitNew], {1}));
    return node->session;
}

extern "C" void ScriptNodeCleanup(ScriptNode* node) {
    if (!node || node->tag != kScriptNodeTag) {
        Report(__LINE__);
        return;
    }
    if (!node->session || !node->server) return;
    if (void* cleanup = node->server->entries[kQvsnCleanup]) CallServer(cleanup, {W(node->session)});
    node->session = nullptr;
}

namespace {

// Steps 3 to 6 of a run: the error code, with the failing terminal's
// index (or -1) and what the server said.
struct RunResult {
    int32_t code = noErr;
    int32_t terminal = -1;
    int32_t line = 1;
    int32_t column = 1;
};

RunResult RunServer(VIDataSpace* ds, const Bounds& b, ScriptNode* node, char* text) {
    RunResult r;
    void** e = node->server->entries;
    if ((r.terminal = TransferData(ds, b, node, false)) >= 0) {
        r.code = kScriptSetDataFailed;
        return r;
    }
    const uint8_t* script = b.ds + node->scriptOffset;
    if (!e[kQvsnSetScript] || CallServer(e[kQvsnSetScript], {W(node->session), W(script)}) != 1) {
        r.code = kScriptSetScriptFailed;
        return r;
    }
    uint32_t ok = e[kQvsnExecute] ? CallServer(e[kQvsnExecute], {W(node->session), W(&r.line), W(&r.column), W(text)})
                                  : 0;
    text[kScriptErrorTextSize - 1] = 0;
    if (ok != 1) {
        r.code = kScriptExecuteFailed;
        return r;
    }
    r.line = r.column = 1;
    if ((r.terminal = TransferData(ds, b, node, true)) >= 0) r.code = kScriptGetDataFailed;
    return r;
}

// Checks the record against the data space before any server call.
RunResult CheckRecord(VIDataSpace* ds, const ScriptNode* node, Bounds* b) {
    RunResult r;
    if (!ReadBounds(ds, b)) {
        r.code = kScriptSetDataFailed;
        return r;
    }
    if ((r.terminal = CheckTerminals(*b, node)) >= 0) {
        bool output = node->terminalCount > 0 && node->terminalCount <= kScriptMaxTerminals &&
                      (node->terminals[r.terminal].flags & kScriptTerminalOutput);
        r.code = output ? kScriptGetDataFailed : kScriptSetDataFailed;
        return r;
    }
    if (!ScriptFits(*b, node->scriptOffset)) r.code = kScriptSetScriptFailed;
    return r;
}

}  // namespace

extern "C" int32_t ScriptNodeExecute(VIDataSpace* ds, ScriptNode* node, void* errorCluster) {
    if (!node || node->tag != kScriptNodeTag) {
        Report(__LINE__);
        return mgArgErr;
    }
    static_assert(kScriptErrorTextSize > 256);
    char text[kScriptErrorTextSize];
    memset(text, 0, sizeof text);
    Bounds b;
    RunResult r;
    if (!node->server) {
        r.code = kScriptNoServer;
    } else if (!node->session) {
        r.code = kScriptNoSession;
    } else if ((r = CheckRecord(ds, node, &b)).code == noErr) {
        void** e = node->server->entries;
        bool began = false;
        if (e[kQvsnBeginExecute]) {
            CallServer(e[kQvsnBeginExecute], {W(node->session)});
            began = true;
        }
        r = RunServer(ds, b, node, text);
        if (began && e[kQvsnEndExecute]) CallServer(e[kQvsnEndExecute], {W(node->session)});
    }
    if (r.code == noErr) return noErr;
    char terminal[256] = "";
    if (r.terminal >= 0 && r.terminal < node->terminalCount) TerminalText(b, node->terminals[r.terminal], terminal,
                                                                          sizeof terminal);
    int32_t code = ScriptNodeErrorText(r.code, text, terminal, r.line, r.column);
    if (errorCluster) BuildErrorCluster(errorCluster, 1, code, kErrSourceCStr, text, ds);
    return code;
}

int32_t ScriptNodeErrorText(int32_t code, char* text, const char* terminalText, int32_t line, int32_t column) {
    if (code == kScriptExecuteFailed && (line == 0 || column == 0)) code = kScriptExecuteFailedNoLine;
    if (!text) return code;
    if (!*BuiltInFormat(code)) {
        text[0] = 0;
        return code;
    }
    // The server's text may fill the whole buffer without its end.
    char server[kScriptErrorTextSize];
    size_t n = strnlen(text, sizeof server - 1);
    memcpy(server, text, n);
    server[n] = 0;
    char format[256];
    MessageFormat(code, format, sizeof format);
    char folder[kNativeNameMax + 1] = "";
    if (code == kScriptNoServer) {
        Path p = ScriptFolderPath();
        if (!p || FPathToNative(p, folder) != noErr) folder[0] = 0;
        FDisposePath(p);
    }
    const char* terminal = terminalText ? terminalText : "";
    const char* texts[1] = {""};
    int32_t numbers[2] = {line, column};
    switch (code) {
        case kScriptSetDataFailed:
        case kScriptGetDataFailed: texts[0] = terminal; break;
        case kScriptExecuteFailed:
        case kScriptExecuteFailedNoLine: texts[0] = server; break;
        case kScriptNoServer: texts[0] = folder; break;
        default: break;
    }
    Sink sink{text, kScriptErrorTextSize};
    text[0] = 0;
    Expand(format, Directives(code), texts, numbers, &sink);
    return code;
}
