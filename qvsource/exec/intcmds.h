// Internal commands: named debugging operations a VI invokes through the
// VI server (a command name, a parameter variant, an output variant):
// the memory-zone counters, heap checks, the mirror of debug printing, a
// help list, and key commands that stand for a desktop engine's debug keys
// and do nothing on the board. The commands are prototypes kept in one
// registry that the VI server makes at start-up and destroys at exit.
#pragma once
#include "mgsource/genlist.h"
#include "mgsource/mgtypes.h"

struct QvVariant;

// Every operation answers an error code; exceptions stay inside
// ExecuteInternalCommand and IntCmdsHolder::Initialize.
class InternalCommand {
  public:
    InternalCommand() = default;
    virtual ~InternalCommand() {}
    virtual MgErr SetParams(QvVariant* params);
    virtual MgErr Execute();  // 53: not supported
    virtual MgErr GetResult(QvVariant** out);
    virtual InternalCommand* Clone();
    virtual const char* HelpText();
};

class IntCmdsRegistry;

// The process-wide holder of the registry.
class IntCmdsHolder {
  public:
    IntCmdsHolder() : registry_(nullptr) {}
    ~IntCmdsHolder();  // reports a registry never uninitialised
    IntCmdsHolder(const IntCmdsHolder&) = delete;
    IntCmdsHolder& operator=(const IntCmdsHolder&) = delete;

    // Makes the registry with the 19 names; 0 or the error (2 when memory
    // runs out), never an exception. Nothing is left after a failure.
    MgErr Initialize();
    void Uninitialize();
    // Keeps a clone of the prototype under the name, replacing an older
    // one; a null name is reported. Raises QVExcept when the list cannot
    // take it.
    void Register(const char* name, InternalCommand* prototype);
    // A fresh object the caller deletes: a clone of the registered command,
    // or a base command for an unknown name. Null without a registry.
    InternalCommand* GetCommand(const char* name);
    Bool32 Initialized() const { return registry_ != nullptr; }
    IntCmdsRegistry* Registry() const { return registry_; }

  private:
    IntCmdsRegistry* registry_;
};

// The holder the VI server uses.
IntCmdsHolder& IntCmds();

// Runs a command: SetParams, Execute, GetResult, stopping at the first
// error, which is returned; 1 without a name. The object is deleted, also
// when the command raised an exception (its error code is returned then).
MgErr ExecuteInternalCommand(IntCmdsHolder* holder, const char* name, QvVariant* params, QvVariant** out);

// The engine's debug-key handler: the board has no debug keys, so it does
// nothing and answers 0.
int32_t HandleDebugKey(int32_t key);
