// The engine's layout of the records that compiled code reads, laid beside
// the tests' generator's own fixture tables (tests/codegen, written apart
// from the engine's headers): the same offset and width for every field
// either names, the fields placed only by name clear of every placed one,
// and the generator's builders read back through the engine's records.
#include "qvsource/exec/execlayout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qvsource/exec/exequeue.h"
#include "qvsource/exec/kernel.h"
#include "tests/codegen/codeblock_writer.h"
#include "tests/codegen/fixtures.h"

namespace {

// One row of the engine's side. The name is the key that joins it to a generator row, so it holds
// the generator's spelling even where the member is called otherwise, as "node" for nodeRecord.
struct Mine {
    const char* name;  // the generator's name for the field
    uint32_t offset;
    uint32_t width;
};

// Offset and width come from the compiler, so a member that moves or changes type is picked up
// without an edit here. A misspelt member fails to build, while a misspelt name string only shows
// when the test runs.
#define FIELD(type, name, member) \
    Mine { name, static_cast<uint32_t>(offsetof(type, member)), static_cast<uint32_t>(sizeof(type::member)) }

// Walks the generator's rows and looks each one up by name in the engine's list, so the two may
// stand in different orders. A missing name ends this call through ASSERT_NE, but the calling test
// goes on to its next record.
void ExpectSame(const char* what, std::span<const codegen::FieldSpec> theirs, const std::vector<Mine>& mine) {
    SCOPED_TRACE(what);
    // The loop below visits only the generator's rows, so a field listed just on the engine's side
    // would go unseen without this count.
    EXPECT_EQ(theirs.size(), mine.size());
    for (const codegen::FieldSpec& f : theirs) {
        // Reset for each field, so that a name without a match leaves it null instead of keeping
        // the previous field's row.
        const Mine* m = nullptr;
        // The names are compared as text, not as pointers. The search does not stop at a hit, so
        // if a name were listed twice the last row would count.
        for (const Mine& x : mine)
            if (std::string(x.name) == f.name) m = &x;
        // This has to be an ASSERT, since the next two lines read through m.
        ASSERT_NE(m, nullptr) << f.name;
        EXPECT_EQ(m->offset, f.offset) << f.name;
        EXPECT_EQ(m->width, f.width) << f.name;
    }
}

TEST(ExecLayout, DataSpaceAgainstTheGeneratorsTable) {
    using D = VIDataSpace;
    // Widths count as much as offsets here: topQE is a whole QElement held inside the data space,
    // so a change to the size of QElement shows in this table too.
    ExpectSame("data space", codegen::DataSpaceFields(),
               {FIELD(D, "cprocs", cprocs), FIELD(D, "typeDesc", typeDesc), FIELD(D, "ownHandle", ownHandle),
                FIELD(D, "vi", vi), FIELD(D, "chain", chain), FIELD(D, "tag", tag),
                FIELD(D, "panelFlags", panelFlags), FIELD(D, "entryRun", entryRun),
                FIELD(D, "callOptions", callOptions), FIELD(D, "running", running), FIELD(D, "setUp", setUp),
                FIELD(D, "panelLive", panelLive), FIELD(D, "hostWatch", hostWatch), FIELD(D, "notice", notice),
                FIELD(D, "startedWithoutQE", startedWithoutQE), FIELD(D, "entryCleared", entryCleared),
                FIELD(D, "panelClose", subVIPanelShown), FIELD(D, "list1", list1Used), FIELD(D, "list3", list3Used),
                FIELD(D, "subroutine", subroutine), FIELD(D, "panelOpened", panelOpened), FIELD(D, "rights", rights),
                FIELD(D, "topQE", topQE), FIELD(D, "paramTable", paramTable), FIELD(D, "profStats", profStats),
                FIELD(D, "timedAccess", timedAccesses), FIELD(D, "firstClumpRecord", firstClumpRecord),
                FIELD(D, "waitingCall", waitingCallRecord),
                FIELD(D, "linkedDS", linkedDS), FIELD(D, "probes", probeList), FIELD(D, "signalCount", signalCount),
                FIELD(D, "signals", signalTable), FIELD(D, "nodeCount", nodeCount), FIELD(D, "nodes", nodeTable),
                FIELD(D, "clumpCount", clumpCount), FIELD(D, "clumps", clumps),
                FIELD(D, "byteCount", byteTableCount), FIELD(D, "bytes", byteTable), FIELD(D, "dcoCount", dcoCount),
                FIELD(D, "dcoOffset", dcoOffset), FIELD(D, "entry", entryAddress), FIELD(D, "codeBase", codeBase),
                FIELD(D, "probeWaiter", probeWaiter)});
    // The table covers the listed fields only. Comparing the size also catches bytes added after
    // the last of them.
    EXPECT_EQ(sizeof(VIDataSpace), codegen::ds::kHeaderSize);

    // The fields known only by name sit in bytes that no placed field uses.
    const Mine byName[] = {
        FIELD(D, "runQueueRow", runQueueRow),         FIELD(D, "busy", busy),
        FIELD(D, "priority", priority),               FIELD(D, "effectivePriority", effectivePriority),
        FIELD(D, "execSystem", execSystem),           FIELD(D, "finishState", finishState),
        FIELD(D, "finishPending", finishPending),     FIELD(D, "runActive", runActive),
        FIELD(D, "finishing", finishing),             FIELD(D, "tracksRunState", tracksRunState),
        FIELD(D, "runningAsSubVI", runningAsSubVI),   FIELD(D, "summaryDebug", summaryDebug),
        FIELD(D, "summaryFlags", summaryFlags),       FIELD(D, "debugStep", debugStep),
        FIELD(D, "debugAttachment", debugAttachment), FIELD(D, "runCounter", runCounter),
        FIELD(D, "pausedTable", pausedTable),         FIELD(D, "pausedQueue", pausedQueue),
        FIELD(D, "activationCount", activationCount),
        FIELD(D, "displayOptions", displayOptions),   FIELD(D, "debugByte", debugByte),
        FIELD(D, "displayByte", displayByte),         FIELD(D, "panelOptions", panelOptions),
        FIELD(D, "viOption", viOption),               FIELD(D, "deallocate", deallocate),
        FIELD(D, "nodeOptions", nodeOptions),         FIELD(D, "extraDebug", extraDebug),
        FIELD(D, "highlight", highlight),             FIELD(D, "dataFreed", dataFreed),
    };
    // Two byte ranges are apart when one ends at or before the start of the other. A 2-byte field
    // at 10 ends at 12 and may touch a placed field at 12, but a 4-byte field at 10 would end at
    // 14 and fail. The named fields are checked against the placed ones, not against each other.
    for (const Mine& m : byName)
        for (const codegen::FieldSpec& f : codegen::DataSpaceFields())
            EXPECT_TRUE(m.offset + m.width <= f.offset || f.offset + f.width <= m.offset) << m.name << " on " << f.name;
}

// Each ExpectSame call stands alone under its own trace name, so a mismatch in one record does not
// hide those in the records after it.
TEST(ExecLayout, OtherRecordsAgainstTheGeneratorsTables) {
    using Q = QElement;
    // Data spaces embed this record, and the clumps follow one another as an array of it, so a
    // shifted field here would be wrong in each of those places.
    ExpectSame("QElement", codegen::QElementFields(),
               {FIELD(Q, "next", next), FIELD(Q, "node", nodeRecord), FIELD(Q, "dataSpace", dataSpace),
                FIELD(Q, "resume", resume), FIELD(Q, "calleeDS", calleeDS), FIELD(Q, "savedResume", savedResume),
                FIELD(Q, "context", boundContext), FIELD(Q, "home", homeContext), FIELD(Q, "inputCount", inputCount),
                FIELD(Q, "level", level), FIELD(Q, "state", state), FIELD(Q, "armed", armed), FIELD(Q, "step", step),
                FIELD(Q, "index", index), FIELD(Q, "probeWait", probeWaitCount)});
    using R = DSRights;
    // The generator's "mutex" is the member named rights, inside a record that the data space also
    // calls rights. The two are easily confused when editing these rows.
    ExpectSame("DSRights", codegen::RightsFields(),
               {FIELD(R, "mutex", rights), FIELD(R, "secondLock", secondLock), FIELD(R, "waiters", waiters),
                FIELD(R, "owner", owner), FIELD(R, "calleeQE", calleeQE), FIELD(R, "calleeQueue", calleeQueue),
                FIELD(R, "tag", tag)});
    using C = ExecContext;
    ExpectSame("ExecContext", codegen::ExecContextFields(),
               {FIELD(C, "tag", tag), FIELD(C, "queue", runQueue), FIELD(C, "row", row), FIELD(C, "system", system),
                FIELD(C, "currentQE", currentQE), FIELD(C, "subroutineCaller", subroutineCaller),
                FIELD(C, "timeSlice", timeSlice), FIELD(C, "thread", thread), FIELD(C, "inKernel", inKernel),
                FIELD(C, "keepRunning", keepRunning), FIELD(C, "profiling", profiling), FIELD(C, "priority", priority),
                FIELD(C, "threadGroup", threadGroup), FIELD(C, "info", infoPtr), FIELD(C, "index", index),
                FIELD(C, "nextFree", nextFree), FIELD(C, "syncTopQE", syncTopQE), FIELD(C, "errorWord", errorWord),
                FIELD(C, "inlineRequestQE", inlineRequestQE), FIELD(C, "externalCall", externalCall),
                FIELD(C, "started", started)});
    using P = CProcs;
    ExpectSame("CProcs", codegen::CProcsFields(),
               {FIELD(P, "step", step), FIELD(P, "entryQE", entryQE), FIELD(P, "altEntryQE", altEntryQE),
                FIELD(P, "startRun", startRun), FIELD(P, "teardown", teardown), FIELD(P, "setup", setup),
                FIELD(P, "afterLoad", afterLoad), FIELD(P, "spare28", spare28), FIELD(P, "nodeError", nodeError),
                FIELD(P, "afterClone", afterClone), FIELD(P, "spare40", spare40), FIELD(P, "syncDCO", syncDCO),
                FIELD(P, "syncAllDCOs", syncAllDCOs), FIELD(P, "copyDCO", copyDCO), FIELD(P, "writeDCO", writeDCO),
                FIELD(P, "readDCO", readDCO), FIELD(P, "codeStart", codeStart), FIELD(P, "initEntry", initEntry),
                FIELD(P, "activate", activate), FIELD(P, "prepareTopQE", prepareTopQE)});
    using I = Instrument;
    ExpectSame("Instrument", codegen::InstrumentFields(),
               {FIELD(I, "version", version), FIELD(I, "linkName", linkName), FIELD(I, "path", path),
                FIELD(I, "flags", flags), FIELD(I, "flags2", flags2), FIELD(I, "headerWord18", headerWord18),
                FIELD(I, "panelWordA", panelWordA), FIELD(I, "instrState", instrState),
                FIELD(I, "execState", execState), FIELD(I, "priority", priority), FIELD(I, "kind", kind),
                FIELD(I, "execSystem", execSystem), FIELD(I, "identity", identity),
                FIELD(I, "headerBytes52", headerBytes52), FIELD(I, "panelWindow", panelWindow),
                FIELD(I, "code", code), FIELD(I, "dataSpace", dataSpace)});
    // Checked apart from the fields, because the fixture for an Instrument is a plain byte array
    // of the generator's size that is then read as the engine's type.
    EXPECT_EQ(sizeof(Instrument), codegen::vi::kSize);
    using E = CodeEntry;
    ExpectSame("CodeEntry", codegen::CodeEntryFields(),
               {FIELD(E, "initEntry", initEntry), FIELD(E, "platform", platform), FIELD(E, "relocation", relocOffset),
                FIELD(E, "self", self), FIELD(E, "spare", zero16), FIELD(E, "tag", tag), FIELD(E, "vi", vi),
                FIELD(E, "trailer", trailerOffset)});
    using T = CodeEnd;
    ExpectSame("CodeEnd", codegen::CodeEndFields(),
               {FIELD(T, "tag", tag), FIELD(T, "vi", vi), FIELD(T, "table", callbackTable),
                FIELD(T, "typeList", typeList), FIELD(T, "backOffset", backOffset)});
    using N = NodeRecord;
    ExpectSame("NodeRecord", codegen::NodeRecordFields(),
               {FIELD(N, "profTimes", profTimes), FIELD(N, "callee", calleeVI), FIELD(N, "next", nextCall),
                FIELD(N, "flags", flags), FIELD(N, "refKey", refKey), FIELD(N, "index", nodeIndex),
                FIELD(N, "byReference", byReference)});
    // Matching fields do not prove matching sizes: trailing bytes belong to no row of the table.
    EXPECT_EQ(sizeof(NodeRecord), codegen::node::kSize);
    // The entry and end tags differ only in letter case, so comparing both keeps the two from
    // being swapped unnoticed.
    EXPECT_EQ(kCodeEntryTag, codegen::Tag("code"));
    EXPECT_EQ(kCodeEndTag, codegen::Tag("CODE"));
    EXPECT_EQ(kCodePlatform, codegen::Tag("i386"));
    EXPECT_EQ(kVIRelocationError, codegen::vi::kRelocationError);
}

// What the generator's builders write, read through the engine's records:
// every QE of the data space is where the engine looks for it.
TEST(ExecLayout, BuildersReadBack) {
    // The vector starts out zeroed and is larger in purpose than the header: the clump QEs that
    // the loop below looks up lie in this block as well.
    std::vector<uint8_t> mem(codegen::ds::kFixtureSize);
    // The addresses are made-up numbers 4 apart and are never followed. Because all of them
    // differ, a pointer written to the wrong field reads back as the wrong number: 0x10C must come
    // out as vi, 0x110 as codeBase and 0x114 as entryAddress. The final 3 is the clump count.
    codegen::BuildDataSpace(mem.data(), codegen::ds::kFixtureSize, {0x100, 0x104, 0x108, 0x10C, 0x110, 0x114, 3});
    VIDataSpace* ds = reinterpret_cast<VIDataSpace*>(mem.data());
    EXPECT_EQ(ds->tag, kDataSpaceTag);
    EXPECT_EQ(ds->rights.tag, kDSRightsTag);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ds->vi), 0x10Cu);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ds->entryAddress), 0x114u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ds->codeBase), 0x110u);
    EXPECT_EQ(ds->rights.calleeQE.inputCount, 1);
    // An ASSERT, since the range of the loop below rests on this count.
    ASSERT_EQ(ds->clumpCount, 3);
    // QE numbers start at 1: the top QE is 1, the rights record's callee QE is 2 and the clumps
    // follow from 3. Three clumps therefore give the numbers 1 to 5.
    for (uint32_t i = 1; i <= 5; ++i) {
        QElement* qe = DSGetQE(ds, i);
        ASSERT_NE(qe, nullptr) << i;
        EXPECT_EQ(qe->dataSpace, ds);
        // QEValid goes the other way from DSGetQE: it starts at the QE and needs both its data
        // space and its index to lead back to the same address.
        EXPECT_TRUE(QEValid(qe)) << i;
    }
    // One past the last clump has to answer null, not an address beyond the table.
    EXPECT_EQ(DSGetQE(ds, 6), nullptr);

    uint8_t record[codegen::vi::kSize];
    // The -1 for the execution system also shows that the field is read as signed; an unsigned
    // field of the same width would pass the layout comparison and fail here.
    codegen::BuildInstrument(record, {kVISubroutine, 2, 5, -1, 0x200, 0x204});
    const Instrument* vi = reinterpret_cast<const Instrument*>(record);
    EXPECT_EQ(vi->flags, kVISubroutine);
    EXPECT_EQ(vi->kind, 2);
    EXPECT_EQ(vi->priority, 5);
    EXPECT_EQ(vi->execSystem, -1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vi->code), 0x200u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(vi->dataSpace), 0x204u);

    ExecContext ctx;
    // Of the two values, 7 has to arrive as the time slice and 0x300 as the current QE, which is
    // compared as a number and not followed.
    codegen::BuildExecContext(reinterpret_cast<uint8_t*>(&ctx), 7, 0x300);
    EXPECT_EQ(ctx.tag, kExecContextTag);
    EXPECT_EQ(ctx.timeSlice, 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx.currentQE), 0x300u);
}

}  // namespace
