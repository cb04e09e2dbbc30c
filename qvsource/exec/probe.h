// Probes: probe VIs that the development host hooks on a wire (a signal)
// of a running VI's data space. A generic probe (VI kind 1) receives each
// new value through its panel transfer; a custom probe (kind 2, not
// locked) runs as a small top-level VI with the value on its connector 0
// while the QE that reached the node waits, and may ask for a pause
// through its connector 2. This component owns a data space's probe list,
// hooking and unhooking, the delivery of values at a node and the runs of
// custom probes.
//
// A probe VI's probe words: hooked data space (handle), node, signal, next
// probe of that data space's list (headed at data-space +220).
#pragma once
#include "mgsource/mgtypes.h"
#include "qvsource/exec/execlayout.h"

constexpr int16_t kGenericProbeKind = 1;
constexpr int16_t kCustomProbeKind = 2;
constexpr uint32_t kVILocked = 0x80000;
constexpr uint32_t kInstrNoProbeMarks = 0x2000;
// Flags of a signal's location word: 01 the location holds a pointer to
// the data; 10 and 11 carry no data.
constexpr uint32_t kSignalFlagMask = 0xC0000000u;
constexpr uint32_t kSignalPointer = 0x40000000u;
constexpr uint32_t kSignalOffsetMask = 0x3FFFFFFFu;

Bool32 IsGenericProbe(VIHandle vi);
Bool32 IsCustomProbe(VIHandle vi);

// 0 when hooked; 1, hooking nothing, unless the data space is live in a
// loaded VI, node < its node count and 1 <= signal < its signal count. A
// probe hooked already is unhooked first.
int32_t HookProbe(VIHandle probe, DSHandle dsh, int32_t node, int32_t signal);
void UnhookProbe(VIHandle probe);
// Caller holds the hooked data space's counted mutex.
void UnlinkProbe(VIHandle probe);
// Caller holds the data space's counted mutex.
Bool32 ProbeAtNode(int32_t node, DSHandle dsh);
Bool32 ProbeIsHooked(VIHandle probe);
// Closes every probe VI hooked on the data space.
void CloseDSProbes(DSHandle dsh);
void MarkProbeTransfer(VIHandle probe);
// Also clears the record's first two bytes; the record's address.
void* ResetProbeTransfer(VIHandle probe);
void ExitProbes();

// 1 when the QE must wait for custom probe VIs started for signals first
// .. first + count - 1, else 0 (generic probes get their values at once).
int32_t RunNodeProbes(int32_t first, int32_t count, DSHandle dsh, QElement* qe);
// DSStartRun's notice (the data space's counted mutex held): a probe VI's
// data space started afresh ends the wait of its QE; a probed data space
// starts the runs of its custom probes.
void ProbeRunStarted(VIDataSpace* ds);
void StartProbeRuns(DSHandle dsh);
// A generic probe's value (eState 1 only).
void UpdateProbe(int32_t signal, VIHandle probe, VIDataSpace* ds);
// 0 when started; 1 when the value cannot be given or the probe is busy.
int32_t StartCustomProbe(int32_t signal, VIHandle probe, VIDataSpace* ds, QElement* qe);
// Points the parameter entries of connectors 0 to 2 at copy k of their
// dcos; the index of connector 0's dco, or -1.
int32_t PointProbeParamsAt(VIDataSpace* probeDS, int32_t k);
// One custom probe finished: the QE runs again once none is left.
void ReleaseProbeWaiter(QElement* qe);
