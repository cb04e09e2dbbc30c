// Script nodes on node records and data spaces from the input, over a
// recording server in this process. Bytes: the data space's size (312 + 4n),
// the type list's size, the server's behaviour (bits 0-2: the step that
// fails, 1 set, 2 script, 3 execute, 4 get; bit 3: no qvsnBeginExecute and
// qvsnEndExecute; bit 4: an error text that fills the whole buffer; bit 5:
// an error cluster), the line and column the execute answers, the script
// offset and the terminal count (words), the type list, the terminal
// entries, then the data space's bytes after its header. Every address the
// server is given must lie in the data space or its type list, the script
// must end inside the data space, and the node's message must be
// terminated in its buffer.
#include <cstring>
#include <vector>

#include "fuzz/fuzzsupport.h"
#include "mgsource/memory.h"
#include "qvsource/exec/callchain.h"
#include "qvsource/loader/scriptnode.h"

const char* const kFuzzModel = "script node";

namespace {

struct Recorder {
    const uint8_t* ds = nullptr;
    size_t dsSize = 0;
    const uint8_t* types = nullptr;
    size_t typesSize = 0;
    uint8_t behaviour = 0;
    int32_t line = 1, column = 1;
    int32_t calls = 0;
    int32_t session = 0x5E55;
} gRec;

void InData(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    if (b < gRec.ds || b + n > gRec.ds + gRec.dsSize) Fail("a server argument outside the data space");
}

int32_t Fails(int32_t step) { return (gRec.behaviour & 7) == step ? 0 : 1; }

extern "C" {
void* InitNew(int32_t) { return &gRec.session; }
void Cleanup(void*) {}
void Begin(void*) { ++gRec.calls; }
void End(void*) { ++gRec.calls; }
int32_t Data(void* session, void* data, uint32_t, const uint8_t* td, int32_t step) {
    ++gRec.calls;
    if (session != &gRec.session) Fail("another session");
    InData(data, 4);
    if (td < gRec.types || td + 4 > gRec.types + gRec.typesSize) Fail("a type outside the type list");
    return Fails(step);
}
int32_t SetData(void* s, void* d, uint32_t c, const uint8_t* td) { return Data(s, d, c, td, 1); }
int32_t GetData(void* s, void* d, uint32_t c, const uint8_t* td) { return Data(s, d, c, td, 4); }
int32_t SetScript(void*, const char* text) {
    ++gRec.calls;
    InData(text, 1);
    if (!memchr(text, 0, gRec.ds + gRec.dsSize - reinterpret_cast<const uint8_t*>(text)))
        Fail("a script without its end");
    return Fails(2);
}
int32_t Execute(void*, int32_t* line, int32_t* column, char* text) {
    ++gRec.calls;
    for (int32_t i = 0; i < kScriptErrorTextSize; ++i)
        if (text[i]) Fail("the error-text buffer is not cleared");
    memset(text, 'e', (gRec.behaviour & 0x10) ? kScriptErrorTextSize : 20);
    *line = gRec.line;
    *column = gRec.column;
    return Fails(3);
}
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FuzzStartEngine([](const char*) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    FuzzInput in(data, size);
    int32_t dsSize = kDataSpaceHeaderSize + 4 * in.Byte();
    int32_t typesSize = in.Byte();
    uint8_t behaviour = in.Byte();
    int32_t line = static_cast<int8_t>(in.Byte());
    int32_t column = static_cast<int8_t>(in.Byte());
    int32_t scriptOffset = static_cast<int32_t>(in.U32());
    int32_t count = static_cast<int32_t>(in.U32());

    UHandle h = DSNewHClr(dsSize);
    UHandle types = typesSize ? DSNewHClr(typesSize) : nullptr;
    if (!h || (typesSize && !types)) {
        DSDisposeHandle(h);
        DSDisposeHandle(types);
        return 0;
    }
    for (int32_t i = 0; i < typesSize; ++i) (*types)[i] = in.Byte();
    // The record has room for every entry it claims (up to the engine's
    // bound): compiled data is as long as its count says.
    int32_t room = count > 0 && count <= 4096 ? count : 1;
    std::vector<uint32_t> words(5 + 4 * static_cast<size_t>(room));
    ScriptNode* node = reinterpret_cast<ScriptNode*>(words.data());
    for (int32_t i = 0; i < room && in.More(); ++i) {
        ScriptTerminal& t = node->terminals[i];
        t.offset = static_cast<int32_t>(in.U32());
        t.tdOffset = static_cast<int32_t>(in.U32());
        t.wordC = in.U32();
        t.flags = in.U32();
    }
    for (int32_t i = kDataSpaceHeaderSize; i < dsSize && in.More(); ++i) (*h)[i] = in.Byte();

    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(*h);
    ds->ownHandle = reinterpret_cast<DSHandle>(h);
    ds->typeDesc = types;
    ds->tag = kDataSpaceTag;

    ScriptServer server = {};
    server.entries[kQvsnInitNew] = reinterpret_cast<void*>(InitNew);
    server.entries[kQvsnCleanup] = reinterpret_cast<void*>(Cleanup);
    server.entries[kQvsnSetQuenvoData] = reinterpret_cast<void*>(SetData);
    server.entries[kQvsnGetQuenvoData] = reinterpret_cast<void*>(GetData);
    server.entries[kQvsnSetScript] = reinterpret_cast<void*>(SetScript);
    server.entries[kQvsnExecute] = reinterpret_cast<void*>(Execute);
    if (!(behaviour & 8)) {
        server.entries[kQvsnBeginExecute] = reinterpret_cast<void*>(Begin);
        server.entries[kQvsnEndExecute] = reinterpret_cast<void*>(End);
    }
    node->tag = kScriptNodeTag;
    node->server = &server;
    node->scriptOffset = scriptOffset;
    node->terminalCount = count;

    gRec = Recorder{*h, static_cast<size_t>(dsSize), types ? *types : nullptr, static_cast<size_t>(typesSize),
                    behaviour, line, column, 0, 0x5E55};
    if (ScriptNodeInitNew(node) != &gRec.session) Fail("no session");
    ErrCluster cluster = {};
    int32_t code = ScriptNodeExecute(ds, node, (behaviour & 0x20) ? &cluster : nullptr);
    bool known = code == 0 || (code >= kScriptNoSession && code <= kScriptExecuteFailed) ||
                 code == kScriptExecuteFailedNoLine;
    if (!known) Fail("an unknown code");
    if (code == 0 && (behaviour & 7) >= 1 && (behaviour & 7) <= 4 && gRec.calls > 0) {
        // A failing step that was reached must show.
        bool reached = false;
        for (int32_t i = 0; i < count && i < room; ++i) {
            bool out = node->terminals[i].flags & kScriptTerminalOutput;
            reached = reached || ((behaviour & 7) == 1 && !out) || ((behaviour & 7) == 4 && out);
        }
        if ((behaviour & 7) == 2 || (behaviour & 7) == 3 || reached) Fail("a failed step reported as success");
    }
    if (cluster.source) {
        if (cluster.code != code) Fail("the cluster's code");
        DSDisposeHandle(reinterpret_cast<UHandle>(cluster.source));
    }
    ScriptNodeCleanup(node);
    if (node->session) Fail("the session stays");
    DSDisposeHandle(types);
    DSDisposeHandle(h);
    return 0;
}
