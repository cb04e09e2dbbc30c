// The run states against the table of transitions written from their
// rules by someone else (runstates_cases.txt): every row builds its VIs,
// runs the operation and compares the states, fields and notices in order.
#include "qvsource/exec/runstate.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mgsource/memory.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dsprocs.h"
#include "qvsource/host/panelhooks_seam.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "qvsource/loader/qvmain.h"
#include "tests/testsupport.h"

namespace {

// Empty pieces are kept: "a,,b" by "," gives "a", "" and "b", and an empty text gives one empty
// piece. The result therefore has at least one element, which Make relies on when it takes the
// first data space. Callers test for "-" (nothing listed) before they split.
std::vector<std::string> Split(const std::string& s, const std::string& sep) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t n; (n = s.find(sep, at)) != std::string::npos; at = n + sep.size()) out.push_back(s.substr(at, n - at));
    out.push_back(s.substr(at));
    return out;
}

// Unlike Split, runs of spaces count as one separator and no empty word comes out, so the table's
// columns can be padded freely.
std::vector<std::string> Words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Base 0 lets the table write decimal or hex: "16" and "0x10" both give 16, and a leading zero
// means octal, so "010" is 8. Text that does not start with a number makes stoul throw, which ends
// the test with an error.
uint32_t Num(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 0)); }

// Key=value items, split by VI ("A" for keys without a prefix; "" for the
// engine's keys).
using Items = std::map<std::string, std::map<std::string, std::string>>;

// Turns "eState=3 B.eState=1 B.flags=0x10 running=1" into A: {eState 3}, B: {eState 1, flags 0x10}
// and "": {running 1}. Values stay text, since some are lists or "?" and are read by whoever needs
// them.
Items ParseItems(const std::string& text, std::vector<std::string>* order) {
    Items items;
    for (const std::string& w : Words(text)) {
        size_t eq = w.find('=');
        std::string key = w.substr(0, eq), value = w.substr(eq + 1);
        std::string vi = "A";
        if (size_t dot = key.find('.'); dot != std::string::npos) {
            vi = key.substr(0, dot);
            key = key.substr(dot + 1);
        } else if (key == "running" || key == "panelsShown") {
            vi = "";
        }
        // Only an eState key enters a VI into the order, and World builds just the VIs in it. A VI
        // that a row mentions must therefore have its eState in the before column, or the later
        // lookup by name throws.
        if (order && !vi.empty() && key == "eState") order->push_back(vi);
        items[vi][key] = value;
    }
    return items;
}

// Offsets into a VI's first data space, where Make puts the DCO table and the value copies. Both
// lie inside the default size of 1024; a row that gives a smaller dsSize together with dcos has to
// leave room for them.
constexpr int32_t kDCOTable = 512;
constexpr int32_t kDCOCopies = 900;

// The VIs of one case, their data spaces, lists and panel heaps.
class World {
  public:
    // All VIs are made before the first is linked, because caller and subVI lists hold handles and
    // may name a VI that comes later in the row. The items are kept by reference, so they must
    // outlive the World.
    World(const Items& before, const std::vector<std::string>& order) : before_(before) {
        for (const std::string& name : order) Make(name);
        for (const std::string& name : order) Link(name);
        // The tail pointer walks along the nextLoaded fields, so the loaded list has the row's
        // order. A VI with loaded=0 is left out of that list but still exists, and others can name
        // it as caller or subVI. The last nextLoaded stays null because the instruments are
        // allocated cleared.
        VIHandle head = nullptr, *tail = &head;
        for (const std::string& name : order) {
            if (Get(name, "loaded", "1") == "0") continue;
            *tail = vis_[name];
            tail = &(*vis_[name])->nextLoaded;
        }
        LoaderHooksSetLoadedVIs(head);
        auto g = before.find("");
        // The engine's flag is preset from the row rather than worked out from the VIs, so a row
        // can start with a flag that its operation has to change.
        running_ = g != before.end() && g->second.count("running") && g->second.at("running") == "1";
        panelsShown_ = g != before.end() && g->second.count("panelsShown") && g->second.at("panelsShown") == "1";
        SetEngineRunFlag(running_);
    }
    ~World() {
        // The loader's list is emptied first, so that it does not point at instruments while they
        // are being freed.
        LoaderHooksSetLoadedVIs(nullptr);
        for (auto& [name, vi] : vis_) {
            for (UHandle h : {(*vi)->callers, (*vi)->subVIs, (*vi)->panelWindow})
                if (h) AZDisposeHandle(h);
            // Data spaces come from DSHNewHandle and go back through its own dispose call, whereas
            // the instruments, lists and panel heaps are AZ handles. The two kinds must not be
            // mixed.
            for (DSHandle d : ds_[name]) DSHDisposeHandle(reinterpret_cast<UHandle>(d));
            AZDisposeHandle(reinterpret_cast<UHandle>(vi));
        }
    }
    VIHandle VI(const std::string& name) { return vis_.at(name); }
    DSHandle FirstDS(const std::string& name) { return ds_.at(name).empty() ? nullptr : ds_.at(name)[0]; }
    std::string NameOf(VIHandle vi) const {
        for (auto& [name, v] : vis_)
            if (v == vi) return name;
        return "?";
    }
    // Takes a data space's address or its handle, because the hooks pass both: OnCopies gets the
    // handle, the other hooks the pointer. The argument is only compared, not followed, so null or
    // a foreign address simply gives "?".
    std::string NameOfDS(const void* ds) const {
        for (auto& [name, list] : ds_)
            for (DSHandle h : list)
                if (*h == ds || static_cast<const void*>(h) == ds) return name;
        return "?";
    }
    bool Attached(VIDataSpace* ds) const { return ds && Get(NameOfDS(ds), "attached", "0") == "1"; }
    int32_t VIRefs(VIHandle vi) const { return static_cast<int32_t>(Num(Get(NameOf(vi), "virefs", "0"))); }
    bool PanelsShown() const { return panelsShown_; }
    // Returns a copy, empty for a VI without objs. The first member of each pair is the object's
    // offset in the data space, which CheckAfter uses for the bytes key.
    std::vector<std::pair<int32_t, bool>> Objects(const std::string& name) const { return objs_.count(name) ? objs_.at(name) : std::vector<std::pair<int32_t, bool>>{}; }

  private:
    // The default covers both a VI the row does not mention and a key left out for a known VI, so
    // a row needs to state only what differs from the defaults.
    std::string Get(const std::string& vi, const std::string& key, const std::string& dflt) const {
        auto v = before_.find(vi);
        if (v == before_.end()) return dflt;
        auto k = v->second.find(key);
        return k == v->second.end() ? dflt : k->second;
    }

    // Builds one VI from its keys: the instrument, its chain of data spaces, then DCOs and panel
    // heap if the row asks for them. The ASSERTs leave only this method when an allocation fails;
    // the constructor goes on with the next name.
    void Make(const std::string& name) {
        VIHandle vi = reinterpret_cast<VIHandle>(AZNewHClr(sizeof(Instrument)));
        ASSERT_TRUE(vi);
        vis_[name] = vi;
        Instrument* v = *vi;
        // stateWord sets the whole word and wins over eState, for rows that also care about the
        // other bits. With eState alone its number becomes the word, and with neither the word is
        // 1.
        v->execState = Num(Get(name, "stateWord", Get(name, "eState", "1")));
        v->instrState = Num(Get(name, "instrState", "0"));
        v->flags = Num(Get(name, "flags", "0"));
        v->flags2 = Num(Get(name, "flags2", "0"));
        v->kind = static_cast<int16_t>(Num(Get(name, "kind", "2")));
        v->reservations = static_cast<int16_t>(Num(Get(name, "resCount", "0")));
        v->fpBindings = vi;  // publishing names its VI through the binding list
        int32_t size = static_cast<int32_t>(Num(Get(name, "dsSize", "1024")));
        DSHandle* link = &v->dataSpace;
        // The value is a list with one kind for each data space: "run,sub,idle" makes three, the
        // first running, the second running as a subVI, the third neither. A VI without the key
        // gets a single idle one.
        for (const std::string& kind : Split(Get(name, "ds", "idle"), ",")) {
            // dsSize applies to the first data space alone, the one that holds the DCOs and the
            // object bytes; the clones behind it get 1024.
            DSHandle h = reinterpret_cast<DSHandle>(DSHNewHandle(ds_[name].empty() ? size : 1024));
            ASSERT_TRUE(h);
            VIDataSpace* d = *h;
            d->tag = kDataSpaceTag;
            d->ownHandle = h;
            d->vi = vi;
            d->running = kind == "run";
            d->runningAsSubVI = kind == "sub";
            ds_[name].push_back(h);
            *link = h;
            // The first handle goes into the instrument's dataSpace field, each further one into
            // the chain field of the one before it. The chain ends at the last data space's own
            // chain field.
            link = &d->chain;
        }
        VIDataSpace* first = *ds_[name][0];
        if (Get(name, "watch", "0") == "1") first->hostWatch = kDSHostWatchAsked;
        std::string dcos = Get(name, "dcos", "-");
        if (dcos != "-") {
            // Each item is refreshAtAlt/flags: "1/0x40,0/2" makes two DCOs, the first with
            // refreshAtAlt 1 and flags 0x40. Count and table offset are set before DSGetDCO is
            // asked for the entries.
            auto list = Split(dcos, ",");
            first->dcoCount = static_cast<int32_t>(list.size());
            first->dcoOffset = kDCOTable;
            for (size_t i = 0; i < list.size(); ++i) {
                auto f = Split(list[i], "/");
                DCO* d = DSGetDCO(first, static_cast<int32_t>(i));
                d->index = static_cast<int16_t>(i);
                d->refreshAtAlt = static_cast<uint8_t>(Num(f[0]));
                d->flags = static_cast<uint8_t>(Num(f[1]));
                d->valueSize = 4;
                // The DCOs of a VI share the one 4-byte copy at 900, which ends at 904 and so fits
                // the default size. The rows compare states and notices, not the copies' contents.
                d->copy0 = kDCOCopies;
            }
        }
        if (Get(name, "panel", "0") == "1") {
            // Objects are written flags@offset: "0x4@600,0@604" gives two, whose data lie at 600
            // and 604. The offsets are also kept in objs_, because CheckAfter looks at the bytes
            // there after the operation.
            std::vector<PanelObject> objs;
            std::string text = Get(name, "objs", "-");
            if (text != "-")
                for (const std::string& o : Split(text, ",")) {
                    auto f = Split(o, "@");
                    PanelObject p{};
                    p.flags = Num(f[0]);
                    p.dsOffset = static_cast<int32_t>(Num(f[1]));
                    objs.push_back(p);
                    objs_[name].emplace_back(p.dsOffset, false);
                }
            // The heap is one block: the header, then the objects right behind it, which is why
            // the header's last field is its own size. The state record is -1, so these heaps name
            // none; the PanelStateWord test builds one that does.
            PanelHeapHeader h{Num(Get(name, "panelWord0", "0")), kPanelHeapTag, -1, static_cast<int32_t>(objs.size()),
                              static_cast<int32_t>(sizeof(PanelHeapHeader))};
            UHandle heap = AZNewHClr(static_cast<int32_t>(sizeof h + objs.size() * sizeof(PanelObject)));
            memcpy(*heap, &h, sizeof h);
            // With no objects data() may be null, and memcpy must not be given a null pointer even
            // for zero bytes.
            if (!objs.empty()) memcpy(*heap + sizeof h, objs.data(), objs.size() * sizeof(PanelObject));
            v->panelWindow = heap;
        } else if (Get(name, "objs", "-") != "-") {
            // Without a panel heap the offsets are still noted, so a row can demand that the bytes
            // stay 0 when there is no panel to say what they belong to.
            for (const std::string& o : Split(Get(name, "objs", "-"), ","))
                objs_[name].emplace_back(static_cast<int32_t>(Num(Split(o, "@")[1])), false);
        }
    }

    // Builds a list in its block form: a 4-byte count, then the 4-byte handles. "B,C" gives 12
    // bytes with count 2, "-" gives 4 bytes with count 0, and "absent" gives no handle at all, so
    // rows can tell an empty list from a missing one. The 4-byte copies need 32-bit pointers.
    UHandle List(const std::string& text) {
        if (text == "absent") return nullptr;
        std::vector<std::string> names = text == "-" ? std::vector<std::string>{} : Split(text, ",");
        UHandle h = AZNewHClr(static_cast<int32_t>(4 + 4 * names.size()));
        int32_t n = static_cast<int32_t>(names.size());
        memcpy(*h, &n, 4);
        for (size_t i = 0; i < names.size(); ++i) memcpy(*h + 4 + 4 * i, &vis_.at(names[i]), 4);
        return h;
    }

    void Link(const std::string& name) {
        (*vis_[name])->callers = List(Get(name, "callers", "-"));
        (*vis_[name])->subVIs = List(Get(name, "subVIs", "-"));
    }

    const Items& before_;
    std::map<std::string, VIHandle> vis_;
    std::map<std::string, std::vector<DSHandle>> ds_;
    std::map<std::string, std::vector<std::pair<int32_t, bool>>> objs_;
    bool running_ = false, panelsShown_ = false;
};

// The notices in the table's tokens, recorded through the panel hooks.
World* gWorld = nullptr;
// Filled by the hooks below in the order of their calls and emptied before each row's operation,
// so its contents are exactly what that operation announced.
std::vector<std::string> gTokens;

// A's tokens stand bare and the others carry their VI: "27(3)" for A, "B:27(3)" for B. That
// matches the table, where A is the VI without a prefix.
void Token(const std::string& vi, const std::string& t) { gTokens.push_back(vi == "A" ? t : vi + ":" + t); }

// The state is read at the moment of the notice, so the token also proves the order: a notice sent
// before the state was stored shows the old number. 99 stands for a data space that is null or has
// no VI.
void OnStateChanged(VIDataSpace* ds, int32_t) {
    Token(gWorld->NameOfDS(ds), "27(" + std::to_string(ds && ds->vi ? EStateOf(ds->vi) : 99) + ")");
}
// Only the ops listed here get their arguments into the token; for the others the arguments are
// dropped and just the number counts. Op 46 with 1 and 2 becomes "46(1,2)". A row that needs
// another op's argument needs a new case here.
void OnNotice(int32_t op, VIDataSpace* ds, uint32_t a, uint32_t b) {
    std::string t = std::to_string(op);
    switch (op) {
        case 45: case 1165: case 1167: case 1187: t += "(" + std::to_string(a) + ")"; break;
        case 46: t += "(" + std::to_string(a) + "," + std::to_string(b) + ")"; break;
        default: break;
    }
    Token(gWorld->NameOfDS(ds), t);
}
// Messages appear as two-digit hex, and just 0x13 and 0x22 carry their argument: 0x13 with 1
// becomes "0x13(1)". The table has to use the same upper-case digits, since tokens are compared as
// text.
void OnPanelMessage(int32_t msg, VIHandle vi, uint32_t a) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(msg));
    std::string t = buf;
    if (msg == 0x13 || msg == 0x22) t += "(" + std::to_string(a) + ")";
    Token(gWorld->NameOf(vi), t);
}
// Services other than these three leave no token, so a row does not fail because of them. The
// subject is used as a VI only once the name has matched.
void OnService(const char* what, void* subject, uint32_t a) {
    std::string w = what;
    VIHandle vi = static_cast<VIHandle>(subject);
    if (w == "bindings")
        Token(gWorld->NameOf(vi), "bindings(" + std::to_string(a) + ")");
    else if (w == "publish")
        Token(gWorld->NameOf(vi), "publish(" + std::to_string(a) + ")");
    else if (w == "autorefs")
        Token(gWorld->NameOf(vi), "autorefs");
}
// This hook gets the handle, not the pointer, which is the reason NameOfDS compares both.
void OnCopies(DSHandle dsh) { Token(gWorld->NameOfDS(dsh), "copies"); }
// The three questions below are answered from the row's own keys (attached, virefs, panelsShown),
// so a row decides which branch the operation takes.
Bool32 OnAttached(VIDataSpace* ds) { return gWorld->Attached(ds) ? 1 : 0; }
int32_t OnVIRefs(VIHandle vi) { return gWorld->VIRefs(vi); }
Bool32 OnPanelsShown() { return gWorld->PanelsShown() ? 1 : 0; }

// Runs the row's operation; its result, where it has one.
int32_t RunOperation(World& w, const std::string& op, const std::vector<uint32_t>& args) {
    // Each operation acts on VI A; other VIs change only through A's links or the loaded list. An
    // argument missing from the row counts as 0.
    VIHandle a = w.VI("A");
    auto arg = [&](size_t i) { return i < args.size() ? args[i] : 0u; };
    if (op == "SetEState") SetEState(a, arg(0));
    else if (op == "EnterRunState") EnterRunState(a);
    else if (op == "MakeIdle") MakeIdle(a);
    else if (op == "EnterSubVIRunState") EnterSubVIRunState(a);
    else if (op == "EnterReservedState") EnterReservedState(a);
    else if (op == "EnterFinishedState") EnterFinishedState(a);
    else if (op == "EnterState9") EnterState9(a);
    else if (op == "EnterState12") EnterState12(a);
    else if (op == "SetReservation") SetReservation(a, static_cast<int32_t>(arg(0)));
    else if (op == "Unreserve") Unreserve(a);
    else if (op == "SetStateBroken") SetStateBroken(a);
    else if (op == "SetRunContinuously") SetRunContinuously(a);
    else if (op == "ClearRunContinuously") ClearRunContinuously(a);
    else if (op == "SetHighlighting") SetHighlighting(a, arg(0));
    else if (op == "EnableHostWatch") EnableHostWatch(a);
    else if (op == "AnnounceRunStart") AnnounceRunStart(a);
    else if (op == "AnnounceRunStop") AnnounceRunStop(a, arg(0));
    else if (op == "Announce1153") Announce1153(a);
    else if (op == "Announce1155") Announce1155(a);
    else if (op == "Announce1166") Announce1166(a);
    else if (op == "Announce1168") Announce1168(a);
    else if (op == "AnnounceBroken") AnnounceBroken(a);
    else if (op == "StateHookWithMenu") StateHookWithMenu(a);
    else if (op == "PropagateBroken") PropagateBroken(a, arg(0));
    else if (op == "ReevaluateCallers") ReevaluateCallers(a);
    else if (op == "MarkCallersRunning") MarkCallersRunning(a);
    else if (op == "ClearCallersRunning") ClearCallersRunning(a);
    else if (op == "PropagateFlagClear") PropagateFlagClear(a);
    else if (op == "CheckHierarchy") return CheckHierarchy(a, static_cast<int32_t>(arg(0)));
    else if (op == "ClearVisitedFlags") ClearVisitedFlags();
    else if (op == "RefreshRunningFlag") RefreshRunningFlag();
    else ADD_FAILURE() << "unknown operation " << op;
    // Operations without a result report 0. Only CheckHierarchy returns a value of its own, so the
    // result key says something just for its rows.
    return 0;
}

// Words are compared as hex text so that a failing row prints bits in the form the table uses.
std::string Hex(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "0x%X", v);
    return buf;
}

// Checks only the keys the row lists, so a field left out of the after column may change
// unnoticed. "?" marks a value the row's rules leave open.
void CheckAfter(World& w, const Items& after, int32_t result) {
    for (auto& [name, keys] : after) {
        for (auto& [key, want] : keys) {
            if (want == "?") continue;
            SCOPED_TRACE((name.empty() ? "" : name + ".") + key);
            if (name.empty()) {
                // Of the engine's keys just running is an outcome; panelsShown is an input to the
                // hooks and is passed over.
                if (key == "running") {
                    EXPECT_EQ(AnyVIRunning(), Num(want));
                }
                continue;
            }
            VIHandle vi = w.VI(name);
            VIDataSpace* first = w.FirstDS(name) ? *w.FirstDS(name) : nullptr;
            // GoogleTest's macros guard against a dangling else, so they can stand without braces
            // in this chain. resCount is compared as 16 unsigned bits: a count of -1 has to be
            // written 0xFFFF in the table.
            if (key == "eState") EXPECT_EQ(EStateOf(vi), Num(want));
            else if (key == "stateWord") EXPECT_EQ(Hex((*vi)->execState), Hex(Num(want)));
            else if (key == "instrState") EXPECT_EQ(Hex((*vi)->instrState), Hex(Num(want)));
            else if (key == "flags") EXPECT_EQ(Hex((*vi)->flags), Hex(Num(want)));
            else if (key == "resCount") EXPECT_EQ(static_cast<uint16_t>((*vi)->reservations), Num(want));
            else if (key == "watch") EXPECT_EQ((first->hostWatch & kDSHostWatchAsked) ? 1u : 0u, Num(want));
            else if (key == "panelWord0") {
                // Reads the first four bytes of the heap, the word Make filled from the same key.
                // The VI must have been built with panel=1, since there is no heap to read
                // otherwise.
                uint32_t w0;
                memcpy(&w0, *(*vi)->panelWindow, 4);
                EXPECT_EQ(Hex(w0), Hex(Num(want)));
            } else if (key == "result") EXPECT_EQ(result, static_cast<int32_t>(Num(want)));
            else if (key == "bytes") {
                // The value lists the offsets whose byte must be 1, and the VI's other objects
                // must have 0. With objects at 600 and 604, "bytes=600" wants 1 and 0, and "-"
                // wants 0 at both. Offsets here must be decimal, since they are matched as text
                // against to_string.
                std::vector<std::string> set = want == "-" ? std::vector<std::string>{} : Split(want, ",");
                int64_t size = DSHandleBytes(first);
                for (auto& [offset, unused] : w.Objects(name)) {
                    // A row may place an object outside its data space to see that the operation
                    // copes with it; there is no byte to compare there.
                    if (offset < 0 || offset >= size) continue;
                    bool on = std::find(set.begin(), set.end(), std::to_string(offset)) != set.end();
                    EXPECT_EQ(DSBytes(first)[offset], on ? 1 : 0) << offset;
                }
            } else {
                // A misspelled key fails the row instead of passing as if it had been checked.
                ADD_FAILURE() << "unchecked key " << key;
            }
        }
    }
}

}  // namespace

TEST(RunStates, EveryRowOfTheTransitionTable) {
    std::ifstream in(RTCORE_TESTS_DIR "/runstates_cases.txt");
    ASSERT_TRUE(in) << "runstates_cases.txt";
    // Hooks not assigned here stay null. The struct is a local, so it has to be taken out again
    // before the test returns.
    PanelHooksFake fake{};
    fake.sendVIStateChanged = OnStateChanged;
    fake.hostNotice = OnNotice;
    fake.panelMessage = OnPanelMessage;
    fake.service = OnService;
    fake.resetPanelCopies = OnCopies;
    fake.isVIAttached = OnAttached;
    fake.viHasVIRefs = OnVIRefs;
    fake.panelsShown = OnPanelsShown;
    PanelHooksSetFake(&fake);
    ReportRecorder reports;
    int rows = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The separator includes its spaces. The fields are the operation with its arguments, the
        // state before, the state after and the notices; the fifth is not read, but must be there
        // for the count to be right.
        auto f = Split(line, " | ");
        ASSERT_EQ(f.size(), 5u) << line;
        SCOPED_TRACE(line);
        auto opWords = Words(f[0]);
        std::vector<uint32_t> args;
        for (size_t i = 1; i < opWords.size(); ++i) args.push_back(Num(opWords[i]));
        std::vector<std::string> order;
        // Only the before column fixes which VIs exist and in what order; the after column gets no
        // order and can only name VIs already built.
        Items before = ParseItems(f[1], &order);
        Items after = ParseItems(f[2], nullptr);
        {
            World w(before, order);
            // The hooks find the row's World through this pointer, so it must be set before the
            // operation runs. It is cleared again while the World still lives, leaving no pointer
            // to a dead one.
            gWorld = &w;
            gTokens.clear();
            int32_t result = RunOperation(w, opWords[0], args);
            CheckAfter(w, after, result);
            // The run-time menu and the node flags are checked by their
            // effects elsewhere: the notices in order are compared here.
            std::vector<std::string> want;
            // With "none" the expected list stays empty, so a single recorded notice fails the
            // row.
            if (f[3] != "none")
                for (const std::string& t : Words(f[3])) {
                    // Strips the VI's prefix to recognise the token: "B:menu" becomes "menu".
                    // nodeflags is matched by its beginning, because it can carry arguments. The
                    // token kept for comparison still has its prefix.
                    std::string bare = t.substr(t.find(':') == std::string::npos ? 0 : t.find(':') + 1);
                    if (bare != "menu" && bare.rfind("nodeflags", 0) != 0) want.push_back(t);
                }
            EXPECT_EQ(gTokens, want);
            gWorld = nullptr;
        }
        ++rows;
    }
    PanelHooksSetFake(nullptr);
    SetEngineRunFlag(0);
    // An empty table, or one with nothing but comments, would otherwise pass without having tested
    // anything.
    EXPECT_GT(rows, 0);
}

// The panel state word lives in the block the heap's state record names;
// a heap without the tag answers 60 and is left alone.
TEST(RunStates, PanelStateWord) {
    uint8_t block[24] = {};
    // Room for the header and an 8-byte state record right behind it, whose second word will hold
    // the address of the block.
    UHandle heap = AZNewHClr(static_cast<int32_t>(sizeof(PanelHeapHeader) + 8));
    PanelHeapHeader h{0, kPanelHeapTag, static_cast<int32_t>(sizeof(PanelHeapHeader)), 0, 0};
    memcpy(*heap, &h, sizeof h);
    // The state word is reached in two steps: the header's stateRecord gives the record's offset,
    // and the pointer 4 bytes into the record gives the block. The word sits at byte 20 there, low
    // byte first, so 0xBEEF shows as 0xEF at 20 and 0xBE at 21.
    uint8_t* p = block;
    memcpy(*heap + sizeof h + 4, &p, sizeof p);
    SetPanelStateWord(heap, 0xBEEF);
    EXPECT_EQ(GetPanelStateWord(heap), 0xBEEFu);
    EXPECT_EQ(block[20], 0xEF);
    EXPECT_EQ(block[21], 0xBE);
    ReportRecorder reports;
    h.tag = MemTag("XXXX");
    // h is a local copy, so each change to it reaches the heap only by copying it in again.
    memcpy(*heap, &h, sizeof h);
    SetPanelStateWord(heap, 1);
    EXPECT_EQ(GetPanelStateWord(heap), 60u);
    // Still the low byte of 0xBEEF: the write of 1 through the wrongly tagged heap did not reach
    // the block.
    EXPECT_EQ(block[20], 0xEF);
    EXPECT_TRUE(reports.Saw("is no front-panel heap"));
    // A state record past the heap's end is not read.
    h.tag = kPanelHeapTag;
    h.stateRecord = 100;
    memcpy(*heap, &h, sizeof h);
    EXPECT_EQ(GetPanelStateWord(heap), 60u);
    EXPECT_EQ(GetPanelStateWord(nullptr), 60u);
    AZDisposeHandle(heap);
}
