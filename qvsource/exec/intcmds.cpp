// Internal commands (see intcmds.h).
//
// Texts: every "\n" in the help texts and in what the commands write is the
// two characters backslash and n, not a line break. The string sink's
// printf turns a backslash-n inside a format into a line break, so texts
// always reach it as "%s" arguments.
#include "qvsource/exec/intcmds.h"

#include <new>

#include "mgsource/diag.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/outputs.h"
#include "qvsource/data/builtintd.h"
#include "qvsource/data/qvvariant.h"
#include "qvsource/exec/intcmds_seam.h"

namespace {

constexpr char kSrc[] = "intcmds";
// The bound is exclusive: HelpCmd looks up names of up to 254 characters and treats one of 255 as
// not found.
constexpr int32_t kMaxHelpName = 255;

// Read and written through the atomic calls below. While it is null, HandleDebugKey drops the key.
DebugKeyRecorder gKeyRecorder = nullptr;

// The text goes in as a "%s" argument, so a percent sign in it is printed as it stands.
void Report(int32_t line, const char* text) {
    DevAssertSite site(kSrc, line, kEmptyCtx, 0);
    DevAssert(&site, "%s", text);
}

const TD* StringTD() { return BuiltinTDs[15]; }
const TD* I32TD() { return BuiltinTDs[3]; }
// A cluster of eight I32s.
const uint8_t kCounterClusterTD[] = {38, 0, 0x50, 0, 8, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0,
                                     3,  0, 4,    0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0, 4, 0, 3, 0};

int32_t TextLength(const char* s) { return static_cast<int32_t>(strlen(s)); }

// The output variant, made when the caller gave none; 1 without an
// address, 2 when it cannot be made.
MgErr EnsureOutput(QvVariant** out) {
    // A variant that the caller already has in *out is reused. One made here stays in *out even
    // when a later step of GetResult fails, so the caller has to deal with it on errors too.
    if (!out) return mgArgErr;
    if (!*out && !(*out = NewQvVariant())) return mFullErr;
    return noErr;
}

// Passes the address of the handle, since the value of a string type is the handle itself. The
// handle stays with the command: GetDPrintfMirrorCmd disposes its own right after this call, and
// HelpCmd leaves its own in the sink.
MgErr StoreString(QvVariant* out, LStrHandle text) { return out->SetData(&text, StringTD(), 0); }

// A null variant and an empty one count alike as "no parameter given".
bool HasValue(const QvVariant* v) { return v && !v->IsEmpty(); }

}  // namespace

// ---- the registry ----

struct IntCmdsEntry {
    // The pointer is stored without copying the characters, so the name must outlive the entry.
    // Initialize passes string literals.
    const char* name;
    // A clone owned by the registry, deleted when Register replaces it or when Uninitialize runs.
    InternalCommand* command;
};
// Two pointers of four bytes each; a build with 8-byte pointers stops here.
static_assert(sizeof(IntCmdsEntry) == 8);

// Has no destructor that frees anything: the list and the commands in it are released by
// IntCmdsHolder::Uninitialize. HelpCmd objects keep a plain pointer to this object, so it must
// outlive them.
class IntCmdsRegistry {
  public:
    GenericList list = nullptr;
    int32_t Count() const { return list ? (*list)->nElts : 0; }
    // Gives the address of the element inside the list, not a copy, which lets Register swap a
    // command in place. Callers keep i between 0 and Count() - 1.
    IntCmdsEntry* At(int32_t i) const {
        return static_cast<IntCmdsEntry*>(GenericListEltPtr(list, sizeof(IntCmdsEntry), i));
    }
    // The entry of the name (of any case), or null.
    IntCmdsEntry* Find(const void* name, int32_t length) const {
        // A linear scan that stops at the first match. Register calls Find before inserting, so
        // two names that differ in case alone never get separate entries.
        for (int32_t i = 0; i < Count(); ++i) {
            IntCmdsEntry* e = At(i);
            if (BufLenCaseCmp(e->name, TextLength(e->name), name, length) == 0) return e;
        }
        return nullptr;
    }
};

// ---- the base command ----

MgErr InternalCommand::SetParams(QvVariant* params) {
    (void)params;
    // Commands without an override accept whatever is wired in and ignore it.
    return noErr;
}
// GetCommand hands out this base class for unknown names, so this is the error that running an
// unknown command ends with. A command that does its work elsewhere must still override Execute to
// return noErr.
MgErr InternalCommand::Execute() { return mgNotSupported; }
MgErr InternalCommand::GetResult(QvVariant** out) {
    (void)out;
    // Leaves *out untouched, so a command without a result neither makes nor changes the caller's
    // variant.
    return noErr;
}
// A derived class that forgets to override this would be registered as a plain InternalCommand and
// fail with mgNotSupported.
InternalCommand* InternalCommand::Clone() { return new InternalCommand(); }
const char* InternalCommand::HelpText() { return "No help available for this command"; }

int32_t HandleDebugKey(int32_t key) {
    // The pointer is loaded once, so the null test and the call use the same value even when
    // another thread changes the recorder in between.
    if (DebugKeyRecorder r = __atomic_load_n(&gKeyRecorder, __ATOMIC_ACQUIRE)) r(key);
    return 0;
}

void IntCmdsSetDebugKeyRecorder(DebugKeyRecorder recorder) {
    // Pairs with the acquire load in HandleDebugKey: whatever the setting thread wrote before this
    // call is visible to the thread that calls the recorder.
    __atomic_store_n(&gKeyRecorder, recorder, __ATOMIC_RELEASE);
}

// ---- the commands ----

namespace {

// Clones through the copy constructor, so a copy starts with the member values that the prototype
// has at that moment.
#define RT_INTCMD_CLONE(Class) \
    InternalCommand* Clone() override { return new Class(*this); }

class ClearMemCountersCmd : public InternalCommand {
  public:
    MgErr Execute() override {
        MemCounters zero = {};
        AZSetMemCounters(&zero);
        DSSetMemCounters(&zero);
        return noErr;
    }
    RT_INTCMD_CLONE(ClearMemCountersCmd)
    const char* HelpText() override {
        return "Clears the internal memory counters in memory\\nParams: connect to constant\\nOutput: ignore\\n";
    }
};

class DumpMemCountersCmd : public InternalCommand {
  public:
    MgErr Execute() override {
        // Takes the snapshot that GetResult later packs. Without a prior Execute the result would
        // be eight zeros.
        AZGetMemCounters(&az_);
        DSGetMemCounters(&ds_);
        return noErr;
    }
    MgErr GetResult(QvVariant** out) override {
        if (MgErr err = EnsureOutput(out)) return err;
        // The order is a contract with callers: it must match the numbered list in the help text,
        // and the count and type must match kCounterClusterTD.
        const int32_t values[8] = {az_.handlesCreated, az_.pointersCreated, az_.resizes, az_.moves,
                                   ds_.handlesCreated, ds_.pointersCreated, ds_.resizes, ds_.moves};
        return (*out)->SetData(values, kCounterClusterTD, 0);
    }
    RT_INTCMD_CLONE(DumpMemCountersCmd)
    const char* HelpText() override {
        return "reads the internal memory counters and places them into a variant for transport back to the "
               "calling VI. Params: connect to constant\\nOutput: The variant consists of a cluster of 8 "
               "int32s:\\n1) AZNewHandle Counter\\n2) AZNewPointer Counter\\n3) AZSetHandleSize Counter\\n4) Calls "
               "to AZSetHandleSize that caused the buffer to move\\n5) DSNewHandle Counter\\n6) DSNewPointer "
               "Counter\\n7) DSSetHandleSize Counter\\n8) Calls to DSSetHandleSize that caused the buffer to move\\n";
    }

  private:
    MemCounters az_ = {};
    MemCounters ds_ = {};
};

// A command that does nothing on the board (0), or that hands a debug key
// to the handler, which does nothing either.
#define RT_INTCMD_KEY(Class, key, help)                                 \
    class Class : public InternalCommand {                              \
      public:                                                           \
        MgErr Execute() override {                                      \
            if (key) HandleDebugKey(key);                               \
            return noErr;                                               \
        }                                                               \
        RT_INTCMD_CLONE(Class)                                          \
        const char* HelpText() override { return help; }                \
    };

// Joins adjacent string literals, so the argument must be a literal and not a variable.
#define RT_KEY_HELP(what) "simulates pressing the key " what "\\nParams: connect to constant\\nOutput: ignore\\n"

// With key 0 Execute skips HandleDebugKey, so the recorder never hears of this command; with 'H',
// as in the next one, it is called with that character's code.
RT_INTCMD_KEY(ToggleDPrintfsCmd, 0, RT_KEY_HELP("to toggle DPrintfs to the output window"))
RT_INTCMD_KEY(ToggleHeapPeekCmd, 'H', RT_KEY_HELP("to toggle heappeek display"))
RT_INTCMD_KEY(ToggleSanityCheckingCmd, 'U', RT_KEY_HELP("to toggle sanity checking"))
RT_INTCMD_KEY(PrintOLEVariantsCmd, 'V', RT_KEY_HELP("print OLE variants"))
RT_INTCMD_KEY(ToggleWindowMonitorCmd, 'W', RT_KEY_HELP("to show the window monitor"))
RT_INTCMD_KEY(ToggleFileDebuggingCmd, 'X', RT_KEY_HELP("to toggle file debugging"))
RT_INTCMD_KEY(PrintVIServerInfoCmd, 'R', RT_KEY_HELP("to output VI server info to the debug window"))
RT_INTCMD_KEY(ToggleMemoryDebuggingCmd, 'M', RT_KEY_HELP("to toggle memory debugging"))
RT_INTCMD_KEY(AZHeapCheckCmd, 'A', RT_KEY_HELP("to start an AZHeapCheck"))
RT_INTCMD_KEY(PrintDSStatsCmd, 'D', RT_KEY_HELP("to send the DSHandle stats to the debug window"))
RT_INTCMD_KEY(ToggleNConnInfoCmd, 'S', RT_KEY_HELP("to turn on/off connection manager dprintfs"))
RT_INTCMD_KEY(ToggleMemShadowingCmd, 0, RT_KEY_HELP("to toggle Memory Shadowing"))

class SetDPrintfMirrorStateCmd : public InternalCommand {
  public:
    // The whole effect happens here and not in Execute, so setting the parameter is enough to
    // change the mirror.
    MgErr SetParams(QvVariant* params) override {
        if (!DBMirrorPresent()) return mgArgErr;
        // Stays 0 when no parameter has a value, so running the command with nothing wired in
        // turns mirroring off.
        int32_t state = 0;
        if (HasValue(params))
            if (MgErr err = params->GetData(&state, I32TD())) return err;
        switch (state) {
            case 0:
                // Written before the mirror is disabled, while case 1 writes its line after
                // enabling, so each message falls in the time when mirroring is on.
                DBMirrorWrite("DPrintf Mirroring Off\\n");
                return DBMirrorSetEnabled(0);
            case 1:
                // Turning mirroring on also turns debug printing on if it was off. Case 0 does not
                // undo that.
                if (!DBDebugPrinting()) DBSetDebugPrinting(1);
                DBMirrorSetEnabled(1);
                return DBMirrorWrite("DPrintf Mirroring On\\n");
            case 2: return DBMirrorClear();
            // A state such as 3 or -1 changes nothing, and the error keeps ExecuteInternalCommand
            // from going on to Execute.
            default: return mgArgErr;
        }
    }
    MgErr Execute() override { return noErr; }
    RT_INTCMD_CLONE(SetDPrintfMirrorStateCmd)
    const char* HelpText() override {
        return "Enables, disables, or clears the DPrintf mirror\\nParams: connect to integer\\n0-Turn mirroring "
               "off\\n1-Turn mirroring on\\n2-Clear mirror\\nOutput: ignore\\n";
    }
};

class GetDPrintfMirrorCmd : public InternalCommand {
  public:
    MgErr GetResult(QvVariant** out) override {
        if (MgErr err = EnsureOutput(out)) return err;
        LStrHandle text = nullptr;
        MgErr err = DBMirrorCopyText(&text);
        // An error from StoreString is returned as it is; a failed copy of the text is reported as
        // mFullErr whatever its own code was.
        if (err == noErr) err = StoreString(*out, text);
        else err = mFullErr;  // no mirror, or no room for its copy
        // Reached on success and on failure alike, so the copied text is released on both paths.
        if (text) DSDisposeHandle(reinterpret_cast<UHandle>(text));
        return err;
    }
    MgErr Execute() override { return noErr; }
    RT_INTCMD_CLONE(GetDPrintfMirrorCmd)
    const char* HelpText() override {
        return "Gets the log of DPrintf messages\\nParams: connect to constant\\nOutput: Variant containing a "
               "string with the DPrintf message log\\n";
    }
};

class DoHeapCheckActionCmd : public InternalCommand {
  public:
    MgErr Execute() override {
        MemCheckHeap();
        // What the check finds is not passed on: the command reports noErr and produces no output.
        return noErr;
    }
    RT_INTCMD_CLONE(DoHeapCheckActionCmd)
    const char* HelpText() override { return "Performs a MemCheckHeap()\\nParams: connect to constant\\nOutput: Ignore\\n"; }
};

// Walks the registry when GetResult runs, not when the command is made, so commands registered
// after Help show up in its list too.
class HelpCmd : public InternalCommand {
  public:
    explicit HelpCmd(IntCmdsRegistry* registry) : registry_(registry) { sink_.SetEnabled(1); }
    MgErr SetParams(QvVariant* params) override {
        // Just keeps the pointer; the variant is read in GetResult and must stay alive until then.
        // ExecuteInternalCommand ensures this by running the steps within one call.
        params_ = params;
        return noErr;
    }
    MgErr Execute() override { return noErr; }
    MgErr GetResult(QvVariant** out) override {
        if (MgErr err = EnsureOutput(out)) return err;
        LStrHandle name = nullptr;
        if (HasValue(params_))
            if (MgErr err = params_->GetData(&name, StringTD())) return err;
        sink_.Reset();
        if (!name) {
            WriteList();
        } else {
            int32_t length = (*name)->cnt;
            // A name of 255 or more characters, or a missing registry, gives null and takes the
            // "Command Not Found" path, which also prints the list.
            IntCmdsEntry* e = length < kMaxHelpName && registry_ ? registry_->Find((*name)->str, length) : nullptr;
            if (e) {
                // Asks the registered prototype itself; no clone is needed, as nothing is
                // executed.
                sink_.Printf("%s%s", e->command->HelpText(), "\\n");
            } else {
                sink_.Printf("%s", "Command Not Found\\n");
                WriteList();
            }
            // GetData filled this handle for the command, which has to release it once the lookup
            // is done.
            DSDisposeHandle(reinterpret_cast<UHandle>(name));
        }
        return StoreString(*out, sink_.Text());
    }
    RT_INTCMD_CLONE(HelpCmd)
    const char* HelpText() override {
        return "Prints out the list of commands\\nParams: connect to constant\\nOutput: Variant containing string "
               "with the help information\\n";
    }

  private:
    void WriteList() {
        sink_.Printf("%s", "Command List:\\n");
        // Aliases appear as separate lines, for example both "Help" and "?".
        for (int32_t i = 0; registry_ && i < registry_->Count(); ++i) sink_.Printf("%s%s", registry_->At(i)->name, "\\n");
        sink_.Printf("%s", "\\nFor help on an individual command, wire a");
        sink_.Printf("%s", " string up to the 'Params' input containing");
        sink_.Printf("%s", " the name of the command you want help on.\\n");
    }
    // Not owned. The registry owns the registered HelpCmd, which points back to it.
    IntCmdsRegistry* registry_;
    QvVariant* params_ = nullptr;  // the caller's
    LStrOutput sink_;
};

}  // namespace

// ---- the holder ----

IntCmdsHolder& IntCmds() {
    // Built on the first call and destroyed at program exit, when the destructor checks that
    // Uninitialize has run.
    static IntCmdsHolder holder;
    return holder;
}

IntCmdsHolder::~IntCmdsHolder() {
    // This reports but frees nothing.
    if (registry_) Report(__LINE__, "Uninitialize was not called. You leaked!");
}

MgErr IntCmdsHolder::Initialize() {
    // A repeated call keeps the existing registry, including commands that were added or replaced
    // since.
    if (registry_) return noErr;
    try {
        // Stored in the member before anything else can fail, so that Uninitialize in the catch
        // block finds a half-built registry.
        registry_ = new IntCmdsRegistry();
        registry_->list = GenericListNew(0, sizeof(IntCmdsEntry));
        if (!registry_->list) throw QVExcept(mFullErr, "Could not allocate list", kSrc, __LINE__);
        // The commands here are prototypes on the stack. Register stores a clone of each, so they
        // may go out of scope at the end of the try block.
        ClearMemCountersCmd clear;
        Register("Clear Mem Counters", &clear);
        DumpMemCountersCmd dump;
        Register("Dump Mem Counters", &dump);
        ToggleDPrintfsCmd dprintfs;
        Register("Toggle DPrintfs", &dprintfs);
        ToggleHeapPeekCmd heapPeek;
        Register("Toggle HeapPeek", &heapPeek);
        ToggleSanityCheckingCmd sanity;
        Register("Toggle Sanity Checking", &sanity);
        PrintOLEVariantsCmd ole;
        Register("Print OLE Variants", &ole);
        ToggleWindowMonitorCmd windows;
        Register("Toggle Window Monitor", &windows);
        ToggleFileDebuggingCmd files;
        Register("Toggle File Debugging", &files);
        PrintVIServerInfoCmd viServer;
        Register("Print VIServer Info", &viServer);
        ToggleMemoryDebuggingCmd memory;
        Register("Toggle Memory Debugging", &memory);
        AZHeapCheckCmd azCheck;
        Register("AZ Heap Check", &azCheck);
        PrintDSStatsCmd dsStats;
        Register("Print DS Stats", &dsStats);
        ToggleNConnInfoCmd nconn;
        Register("Toggle NConnInfo", &nconn);
        ToggleMemShadowingCmd shadowing;
        Register("Toggle Mem Shadowing", &shadowing);
        SetDPrintfMirrorStateCmd mirrorState;
        Register("SetDPrintfMirrorState", &mirrorState);
        GetDPrintfMirrorCmd mirror;
        Register("GetDPrintfMirror", &mirror);
        DoHeapCheckActionCmd heapCheck;
        Register("DoHeapCheckAction", &heapCheck);
        // Takes the registry pointer, which its clones copy, so the registry must exist before
        // this line.
        HelpCmd help(registry_);
        Register("Help", &help);
        // A second clone of the same prototype under another name. The two entries are
        // independent, so replacing one leaves the other as it was.
        Register("?", &help);
    } catch (...) {
        MgErr err = ConvertToQVExcept().ErrorCode();
        // Also sets registry_ back to null, so a later Initialize starts afresh instead of
        // returning early.
        Uninitialize();
        return err;
    }
    return noErr;
}

void IntCmdsHolder::Uninitialize() {
    IntCmdsRegistry* r = registry_;
    if (!r) return;
    // Cleared before the deletes, so the holder already counts as uninitialized while the commands
    // are destroyed, and a second call returns at once.
    registry_ = nullptr;
    // The command pointers live in the list's elements, so they must be deleted before the list is
    // disposed.
    for (int32_t i = 0; i < r->Count(); ++i) delete r->At(i)->command;
    GenericListDispose(r->list);
    delete r;
}

void IntCmdsHolder::Register(const char* name, InternalCommand* prototype) {
    if (!name) {
        Report(__LINE__, "IntCmdsHolder::Register: no name");
        return;
    }
    // Before Initialize or after Uninitialize the call is silently ignored.
    if (!registry_ || !prototype) return;
    // Cloned before the old command is touched: if cloning throws, an existing entry stays intact.
    InternalCommand* copy = prototype->Clone();
    if (IntCmdsEntry* e = registry_->Find(name, TextLength(name))) {
        delete e->command;
        // The entry keeps its first name. Registering "HELP" replaces the command of "Help", but
        // the list still shows "Help".
        e->command = copy;
        return;
    }
    IntCmdsEntry entry = {name, copy};
    if (int32_t err = GenericListInsert(registry_->list, &entry, sizeof entry, 4, 0)) {
        // The list has not taken the clone, so it must be deleted here before the exception
        // leaves.
        delete copy;
        throw QVExcept(err, "could not insert into list", kSrc, __LINE__);
    }
}

// Never returns null, and the caller must delete the result. It is a fresh clone, so parameters
// and results of one run do not leak into the registered prototype or the next run.
InternalCommand* IntCmdsHolder::GetCommand(const char* name) {
    IntCmdsEntry* e = registry_ && name ? registry_->Find(name, TextLength(name)) : nullptr;
    return e ? e->command->Clone() : new InternalCommand();
}

MgErr ExecuteInternalCommand(IntCmdsHolder* holder, const char* name, QvVariant* params, QvVariant** out) {
    if (!name || !holder) return mgArgErr;
    // Declared outside the try and set to null, so the delete at the end also works when
    // GetCommand throws.
    InternalCommand* command = nullptr;
    MgErr err;
    try {
        command = holder->GetCommand(name);
        err = command->SetParams(params);
        // Each step runs only if the one before gave noErr. For an unknown name SetParams gives
        // noErr, Execute gives mgNotSupported, and GetResult is skipped, so *out is not touched.
        if (err == noErr) err = command->Execute();
        if (err == noErr) err = command->GetResult(out);
    } catch (...) {
        // Exceptions from a command end here as an error code and do not reach the caller.
        err = ConvertToQVExcept().ErrorCode();
    }
    delete command;
    return err;
}
