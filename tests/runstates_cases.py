#!/usr/bin/env python3
# An independent table of the VI run-state transitions: for each operation,
# the VI's state before, the state after and the notices sent in order,
# computed by a small model written from the rules of the run states alone
# (not from the engine's code). Where the rules leave a result open the
# model raises Ambiguous, so no such case can reach the table.
#
#   python3 tests/runstates_cases.py > tests/runstates_cases.txt
#   python3 tests/runstates_cases.py --check      the committed table is current
#   python3 tests/runstates_cases.py --self-test  that, the table parses by its
#                                                  own format, and hand-written
#                                                  rows agree with the model
#
# The format is described in the table's own opening comment (HEADER below).

import os
import re
import sys

HEADER = """\
# Run-state transitions: one case a line, five fields separated by " | ":
#
#   OPERATION ARGS | BEFORE | AFTER | NOTICES | NOTE
#
# OPERATION is the function's name; ARGS follow it, separated by spaces
# (decimal, or hex with 0x). The VI handle is not written: it is VI "A".
# RefreshRunningFlag and ClearVisitedFlags take no VI; ReevaluateCallers
# and PropagateFlagClear take the caller they act on. AnnounceRunStop's
# argument is the old state it announces.
#
# BEFORE and AFTER are KEY=VALUE items separated by single spaces. A key
# names a field of VI A; "B.key" names the same field of VI B. Every VI of
# a case is in the loaded-VI list, in the order its eState first appears in
# BEFORE, unless it has loaded=0. Keys of the whole engine: running (the
# any-VI-running flag) and panelsShown (the panels-shown switch).
# Defaults where BEFORE omits a key:
#   instrState=0x0 kind=2 flags=0x0 flags2=0x0 resCount=0 ds=idle watch=0
#   attached=0 panel=0 panelWord0=0x0 objs=- dcos=- virefs=0 loaded=1
#   callers=- subVIs=- running=0 panelsShown=0; stateWord equals eState.
# VI keys:
#   eState       the 4-bit execution state (decimal)
#   stateWord    the whole execution-state word (hex)
#   instrState, flags, flags2   the VI record's fields (hex)
#   kind         the VI's kind (decimal)
#   resCount     the 16-bit reservation count (decimal)
#   ds           the VI's data spaces in chain order (from dataSpace through
#                each one's chain word +20), comma-separated: idle = running
#                byte +34 and subVI-running byte +48 both 0; run = +34 set;
#                sub = +48 set and +34 0. run and sub data spaces are active.
#   dsSize       size in bytes of the first data space's handle
#   watch        1: the first data space's byte +42 has its host-watch bit
#                set
#   attached     what RQVIsVIAttached answers for the first data space
#   panel        1: the VI has a front-panel heap tagged "FPHP"
#   panelWord0   that heap's first word (hex)
#   objs         the heap's object list, comma-separated FLAGS@OFFSET: the
#                object's flag word (hex) and the offset in its seventh
#                word (decimal)
#   dcos         the panel's controls, comma-separated F22/FLAGS47: the
#                dco's field +22 (decimal) and its flag byte +47 (hex);
#                they are numbered from 0 in this order
#   virefs       what VIHasVIRefs answers for the VI
#   callers, subVIs   the lists {count, VI handles}, comma-separated names
#                in list order; "-" is an empty list, "absent" no list
# AFTER gives eState and instrState of every VI of the case and the
# any-VI-running flag; other fields are given where the operation writes
# them. A field AFTER does not give keeps its BEFORE value. "?" is a value
# the case does not check. AFTER keys besides those of BEFORE:
#   bytes        the object offsets (decimal, comma-separated, "-" none)
#                whose byte in the first data space is 1 afterwards; the
#                other objects' bytes stay 0
#   result       the operation's result
# A test starts each case with the any-VI-running flag as BEFORE gives it.
#
# NOTICES are the tokens sent or done, in order, separated by spaces, or
# "none". "B:token" concerns VI B; a token without a prefix concerns VI A.
# Where a case has several VIs, the order across VIs is that of a
# depth-first walk: a caller's own callers come before the next caller.
#   decimal N    host opcode N; its arguments in parentheses:
#                27(E) the host state change, E = the eState when sent;
#                1165(N) the reservation count sent; 45(M) the mode;
#                1187(O) the old state; 1167(1); 46(S,16) set S of flag 16
#   0xNN         remote-panel message NN: 0x13(O) the old state,
#                0x22(M) the mode; 0x12, 0x16, 0x21 take none
#   menu         the VI's run-time menu is created
#   bindings(S)  EnableFPBindings(VI, S): publishing bindings started (1)
#                or stopped (0)
#   publish(I)   PublishFPControl of control I of dcos with its copy 0
#   copies       the VI's panel copies released (FPResetPanelCopies)
#   autorefs     ReleaseAutoObjRefs(VI)
#   nodeflags(S) node flag value 1 set (1) or cleared (0) on every node of
#                the first data space
# A test that records only messages may drop the lower-case tokens and
# check their effects instead.
#
# NOTE says briefly what the case shows.
"""

OPERATIONS = [
    "SetEState", "EnterRunState", "MakeIdle", "EnterSubVIRunState",
    "EnterReservedState", "EnterFinishedState", "EnterState9", "EnterState12",
    "SetReservation", "Unreserve", "SetStateBroken", "SetRunContinuously",
    "ClearRunContinuously", "SetHighlighting", "EnableHostWatch",
    "AnnounceRunStart", "AnnounceRunStop", "Announce1153", "Announce1155",
    "Announce1166", "Announce1168", "AnnounceBroken", "PropagateBroken",
    "ReevaluateCallers", "MarkCallersRunning", "ClearCallersRunning",
    "PropagateFlagClear", "CheckHierarchy",
    "ClearVisitedFlags", "RefreshRunningFlag",
]

# VI record bits the rules name.
F_SUBVI_BROKEN = 0x8
F_TOPLEVEL = 0x10
F_REENTRANT = 0x20
F_SUBROUTINE = 0x20000
MASK_NOT_EXEC = 0x8041000F
MASK_NOT_EXEC_OR_TOP = 0x8041001F
F2_LOCKED = 0x80000
I_WATCH = 0x40
I_HILITE = 0x80
I_RUNCONT = 0x400
I_ENDMARK = 0x2000
I_ENDMARK_IF = 0x40000
I_KEEP_CALLER_FLAG = 0x400800
I_VISITED = 0x40000000
PANEL_BIT = 0x800000
DS_HEADER = 312


class Ambiguous(Exception):
    """The rules leave this case's result open."""


VI_DEFAULTS = dict(instrState=0, kind=2, flags=0, flags2=0, resCount=0,
                   ds=("idle",), dsSize=1024, watch=0, attached=0, panel=0,
                   panelWord0=0, objs=(), dcos=(), virefs=0, loaded=1,
                   callers=(), subVIs=(), stateWord=None)
HEX_KEYS = {"instrState", "flags", "flags2", "panelWord0", "stateWord"}
BEFORE_ORDER = ["eState", "stateWord", "instrState", "kind", "flags", "flags2",
                "resCount", "ds", "dsSize", "watch", "attached", "panel",
                "panelWord0", "objs", "dcos", "virefs", "loaded", "callers",
                "subVIs"]
WRITTEN = ["flags", "resCount", "watch", "panelWord0"]


class VI:
    def __init__(self, name, eState, **kw):
        unknown = set(kw) - set(VI_DEFAULTS)
        if unknown:
            raise KeyError(unknown)
        self.name = name
        self.eState = eState
        for k, v in VI_DEFAULTS.items():
            setattr(self, k, kw.get(k, v))
        self.given = set(kw) | {"eState"}
        self.bytes = set()
        self.unsure = set()

    def snapshot(self):
        return {k: getattr(self, k) for k in ["eState", "instrState"] + WRITTEN
                + ["stateWord"]}

    @property
    def reentrant(self):
        return bool(self.flags & F_REENTRANT)


class World:
    def __init__(self, vis, running=0, panelsShown=0):
        self.order = [v.name for v in vis]
        self.vi = {v.name: v for v in vis}
        self.running = running
        self.panelsShown = panelsShown
        self.log = []
        self.result = None

    def emit(self, vi, token):
        self.log.append((vi.name, token))

    def lst(self, names):
        return [self.vi[n] for n in names]


# ---------------------------------------------------------------- the rules

def write_state(w, vi, value):
    # The setter writes the whole word; any eState with bit 2 raises the flag.
    vi.eState = value & 15
    if vi.stateWord is not None:
        vi.stateWord = value & 15
    if value & 2:
        w.running = 1


def host_change(w, vi):
    w.emit(vi, "27(%d)" % vi.eState)


def full_change(w, vi):
    host_change(w, vi)
    w.emit(vi, "0x16")


def any_active(vi):
    return any(d in ("run", "sub") for d in vi.ds)


def SetEState(w, vi, value):
    write_state(w, vi, value)
    if vi.stateWord is not None:
        vi.stateWord = value & 15


def AnnounceRunStart(w, vi):
    w.emit(vi, "menu")
    w.emit(vi, "1159")
    w.emit(vi, "0x12")


def AnnounceRunStop(w, vi, old):
    w.emit(vi, "1187(%d)" % old)
    w.emit(vi, "0x13(%d)" % old)
    w.emit(vi, "bindings(0)")


def Announce1153(w, vi):
    w.emit(vi, "1153")


def Announce1155(w, vi):
    w.emit(vi, "1155")


def Announce1166(w, vi):
    w.emit(vi, "1166")


def Announce1168(w, vi):
    if vi.panel and w.panelsShown and vi.instrState & I_WATCH:
        w.emit(vi, "1168")


def AnnounceBroken(w, vi):
    w.emit(vi, "1170")
    w.emit(vi, "0x21")


def EnterRunState(w, vi):
    write_state(w, vi, (vi.eState & 12) + 2)
    full_change(w, vi)
    if vi.kind != 2:
        return
    if vi.instrState & I_WATCH:
        w.emit(vi, "1168")
    AnnounceRunStart(w, vi)
    w.emit(vi, "bindings(1)")
    for i, (f22, f47) in enumerate(vi.dcos):
        if f22 and f47 & 0x01 and f47 & 0x80:
            w.emit(vi, "publish(%d)" % i)


def SetHighlighting(w, vi, on):
    if on not in (0, 1):
        raise Ambiguous("SetHighlighting with on other than 0/1")
    if on:
        vi.instrState |= I_HILITE
    else:
        vi.instrState &= ~I_HILITE
    host_change(w, vi)
    w.emit(vi, "nodeflags(%d)" % on)


def EnableHostWatch(w, vi):
    vi.instrState |= I_WATCH
    host_change(w, vi)
    vi.watch = 0
    SetHighlighting(w, vi, 1)
    w.emit(vi, "1130")


def MakeIdle(w, vi):
    if vi.instrState & I_RUNCONT:
        # Whether run-continuously is cleared by ClearRunContinuously (with
        # its full state change) or by clearing the bit is not said.
        raise Ambiguous("MakeIdle of a run-continuously VI")
    old = vi.eState
    w.emit(vi, "copies")
    if vi.instrState & I_ENDMARK_IF:
        vi.instrState |= I_ENDMARK
    write_state(w, vi, (old & ~2) | 1)
    full_change(w, vi)
    if vi.watch:
        EnableHostWatch(w, vi)
    if vi.instrState & I_WATCH:
        w.emit(vi, "1168")
    w.emit(vi, "autorefs")
    AnnounceRunStop(w, vi, old)


def EnterSubVIRunState(w, vi):
    if not any_active(vi):
        raise Ambiguous("EnterSubVIRunState with no data space active")
    write_state(w, vi, (vi.eState & 7) + 8)
    host_change(w, vi)
    if vi.attached:
        w.emit(vi, "1164")
    else:
        Announce1168(w, vi)


def EnterReservedState(w, vi):
    write_state(w, vi, 7)
    host_change(w, vi)
    if vi.watch:
        EnableHostWatch(w, vi)
    if not vi.panel:
        return
    if vi.instrState & I_WATCH:
        w.emit(vi, "1168")
    for flagword, offset in vi.objs:
        if flagword & 0x10000 and flagword & 0x1:
            if offset == DS_HEADER:
                raise Ambiguous("offset 312 itself")
            if DS_HEADER < offset < vi.dsSize:
                vi.bytes.add(offset)


def EnterFinishedState(w, vi):
    if vi.attached:
        w.emit(vi, "1160")
    w.emit(vi, "1167(1)")
    EnterReservedState(w, vi)


def EnterState9(w, vi):
    write_state(w, vi, 9)
    host_change(w, vi)
    if vi.instrState & I_WATCH:
        w.emit(vi, "1168")
    Announce1153(w, vi)


def EnterState12(w, vi):
    write_state(w, vi, 12)
    host_change(w, vi)
    Announce1155(w, vi)


def SetReservation(w, vi, mode):
    if mode not in (0, 1):
        raise Ambiguous("mode other than 0/1")
    old = vi.eState
    if mode == 1 and vi.flags & F_SUBROUTINE:
        if not any_active(vi):
            write_state(w, vi, old & ~8)
            full_change(w, vi)
        return
    new = old
    if mode == 1:
        if old == 7 and not vi.reentrant:
            new = 12
            if not any_active(vi):
                # 12 then bit 8 cleared (4), or bit 8 of the old 7 (12)?
                raise Ambiguous("mode 1 from 7 with nothing active")
        if not any_active(vi):
            new &= ~8
    else:
        if old not in (7, 9) and not vi.reentrant:
            new &= ~1
        new |= 4
        if vi.resCount >= 0xFFFF:
            raise Ambiguous("reservation count at its limit")
        vi.resCount += 1
        w.emit(vi, "1165(%d)" % vi.resCount)
    write_state(w, vi, new)
    if vi.eState != old:
        full_change(w, vi)
    w.emit(vi, "bindings(1)")
    if mode == 0:
        w.emit(vi, "menu")
    w.emit(vi, "45(%d)" % mode)
    w.emit(vi, "0x22(%d)" % mode)


def Unreserve(w, vi):
    if vi.resCount > 0:
        vi.resCount -= 1
    w.emit(vi, "1165(%d)" % vi.resCount)
    if vi.resCount == 0:
        if not vi.eState & 2:
            MakeIdle(w, vi)
        write_state(w, vi, vi.eState & 3)
        full_change(w, vi)
    Announce1166(w, vi)


def SetStateBroken(w, vi):
    write_state(w, vi, 0)
    full_change(w, vi)
    if vi.instrState & I_RUNCONT:
        # The lock bit 0x80000 is read as instrState's or as flags2's; with
        # it in both the flag stays, otherwise how it is cleared is open.
        if not (vi.instrState & F2_LOCKED and vi.flags2 & F2_LOCKED):
            raise Ambiguous("SetStateBroken of a run-continuously VI")
    AnnounceBroken(w, vi)


def SetRunContinuously(w, vi):
    vi.instrState |= I_RUNCONT
    full_change(w, vi)


def ClearRunContinuously(w, vi):
    vi.instrState &= ~I_RUNCONT
    full_change(w, vi)


def callers_of(w, vi):
    if vi.callers == "absent":
        if vi.kind == 1:
            return []
        raise Ambiguous("no caller list on a VI not of kind 1")
    return w.lst(vi.callers)


def PropagateBroken(w, vi, bad):
    root = vi
    if bad:
        SetStateBroken(w, vi)

        def walk(x):
            for c in reversed(callers_of(w, x)):
                if c is root:
                    # Literally the root gets 0x8 too; "each VI once" skips
                    # it. Same notices while the root's callers are done.
                    if any(not k.flags & F_SUBVI_BROKEN
                           for k in callers_of(w, root)):
                        raise Ambiguous("cycle through the root")
                    root.unsure.add("flags")
                    continue
                if c.flags & F_SUBVI_BROKEN:
                    continue
                c.flags |= F_SUBVI_BROKEN
                if c.eState != 0:
                    SetStateBroken(w, c)
                walk(c)
        walk(vi)
        return
    MakeIdle(w, vi)
    walk = Walk(vi)
    for c in reversed(callers_of(w, vi)):
        reevaluate(w, walk, c)


class Walk:
    """The VIs a walk up the callers has reached, and whether it stopped."""

    def __init__(self, root=None):
        self.seen = {root.name} if root else set()
        self.stopped = False

    def enter(self, vi):
        if vi.name in self.seen:
            raise Ambiguous("a VI reached twice: which visit counts")
        if self.stopped:
            raise Ambiguous("whether a stop ends only its branch")
        self.seen.add(vi.name)


def reevaluate(w, walk, c):
    walk.enter(c)
    if any(s.flags & MASK_NOT_EXEC for s in w.lst(c.subVIs)):
        walk.stopped = True
        return
    c.flags &= ~F_SUBVI_BROKEN
    if not c.flags & MASK_NOT_EXEC_OR_TOP:
        MakeIdle(w, c)
        for cc in reversed(callers_of(w, c)):
            reevaluate(w, walk, cc)


def ReevaluateCallers(w, vi):
    reevaluate(w, Walk(), vi)


def MarkCallersRunning(w, vi):
    if vi.reentrant:
        raise Ambiguous("whether a reentrant VI marks its callers")
    seen = {vi.name}

    def walk(x):
        cs = callers_of(w, x)
        if len(cs) > 1:
            raise Ambiguous("order of callers not given")
        for c in cs:
            if c.name in seen:
                raise Ambiguous("cycle")
            seen.add(c.name)
            if c.reentrant:
                raise Ambiguous("whether a reentrant caller is marked")
            if c.flags & F_TOPLEVEL:
                if callers_of(w, c):
                    raise Ambiguous("whether marking goes on past a marked caller")
                continue
            c.flags |= F_TOPLEVEL
            w.emit(c, "46(1,16)")
            if c.eState != 0:
                SetStateBroken(w, c)
            walk(c)
    walk(vi)


def keeps_caller_flag(s):
    if s.flags & F_TOPLEVEL or s.instrState & I_KEEP_CALLER_FLAG:
        return True
    if s.reentrant:
        return False
    if s.eState != 2 and s.eState & 2:
        raise Ambiguous("eState 2 exactly or bit 2")
    return s.eState == 2


def propagate_flag_clear(w, walk, c):
    walk.enter(c)
    if any(keeps_caller_flag(s) for s in w.lst(c.subVIs)):
        walk.stopped = True
        return
    if not c.flags & F_TOPLEVEL:
        raise Ambiguous("46 {0, 16} for a caller without the flag")
    c.flags &= ~F_TOPLEVEL
    w.emit(c, "46(0,16)")
    if c.flags & MASK_NOT_EXEC_OR_TOP:
        if callers_of(w, c):
            raise Ambiguous("whether it goes on past a caller not made idle")
        return
    MakeIdle(w, c)
    for cc in reversed(callers_of(w, c)):
        propagate_flag_clear(w, walk, cc)


def PropagateFlagClear(w, vi):
    propagate_flag_clear(w, Walk(), vi)


def ClearCallersRunning(w, vi):
    if vi.reentrant:
        raise Ambiguous("whether a reentrant VI clears its callers")
    cs = callers_of(w, vi)
    if len(cs) > 1:
        raise Ambiguous("order of the first callers not given")
    walk = Walk(vi)
    for c in cs:
        propagate_flag_clear(w, walk, c)


def CheckHierarchy(w, vi, argument):
    def visit(x):
        if x.instrState & I_VISITED:
            return
        x.instrState |= I_VISITED
        if x.resCount == 0:
            for s in w.lst(x.subVIs):
                visit(s)
    visit(vi)
    w.result = 0


def ClearVisitedFlags(w, vi):
    for x in w.lst(w.order):
        if x.loaded:
            x.instrState &= ~I_VISITED


def RefreshRunningFlag(w, vi):
    loaded = [x for x in w.lst(w.order) if x.loaded]
    if any(x.eState == 2 for x in loaded):
        return
    w.running = 0
    for x in loaded:
        if (x.panel and w.panelsShown and x.panelWord0 & PANEL_BIT
                and not x.virefs):
            x.panelWord0 &= ~PANEL_BIT


OPS = {name: globals()[name] for name in OPERATIONS}


# ---------------------------------------------------------------- printing

def fmt_value(key, v):
    if key in HEX_KEYS:
        return "0x%X" % v
    if key in ("ds",):
        return ",".join(v)
    if key == "objs":
        return ",".join("0x%X@%d" % o for o in v) or "-"
    if key == "dcos":
        return ",".join("%d/0x%X" % d for d in v) or "-"
    if key in ("callers", "subVIs"):
        return v if v == "absent" else (",".join(v) or "-")
    return str(v)


def fmt_before(w):
    items = []
    for i, n in enumerate(w.order):
        x = w.vi[n]
        pre = "" if i == 0 else n + "."
        for k in BEFORE_ORDER:
            if k in ("eState", "instrState", "kind") or k in x.given:
                items.append("%s%s=%s" % (pre, k, fmt_value(k, getattr(x, k))))
    if w.running:
        items.append("running=1")
    if w.panelsShown:
        items.append("panelsShown=1")
    return " ".join(items)


def fmt_after(w, before):
    items = []
    for i, n in enumerate(w.order):
        x = w.vi[n]
        pre = "" if i == 0 else n + "."
        old = before[n]
        keys = ["eState"] + (["stateWord"] if x.stateWord is not None else [])
        keys += ["instrState"]
        keys += [k for k in WRITTEN if getattr(x, k) != old[k] or k in x.unsure]
        for k in keys:
            val = "?" if k in x.unsure else fmt_value(k, getattr(x, k))
            items.append("%s%s=%s" % (pre, k, val))
        if x.objs:
            items.append("%sbytes=%s" % (pre, ",".join(
                str(b) for b in sorted(x.bytes)) or "-"))
    items.append("running=%d" % w.running)
    if w.result is not None:
        items.append("result=%d" % w.result)
    return " ".join(items)


def fmt_notices(w):
    if not w.log:
        return "none"
    return " ".join(tok if n == "A" else "%s:%s" % (n, tok) for n, tok in w.log)


def run_case(op, args, vis, note, **engine):
    w = World(vis, **engine)
    before_text = fmt_before(w)
    before = {n: w.vi[n].snapshot() for n in w.order}
    OPS[op](w, w.vi["A"], *args)
    opfield = " ".join([op] + [("0x%X" % a if a > 15 else str(a)) for a in args])
    return " | ".join([opfield, before_text, fmt_after(w, before),
                       fmt_notices(w), note])


# ---------------------------------------------------------------- the cases

def V(eState, name="A", **kw):
    return VI(name, eState, **kw)


def cases():
    """The cases, each (operation, arguments, VIs, note, engine keys)."""
    C = []

    def case(op, args, vis, note, **engine):
        C.append((op, tuple(args), vis, note, engine))

    # SetEState: the value's low 4 bits, the flag on bit 2.
    for v, note in [(0, "not executable"), (1, "idle"),
                    (2, "running at top level sets the flag"),
                    (4, "reserved alone"), (5, "reserved and idle"),
                    (6, "reserved and running: bit 2 sets the flag"),
                    (7, "waiting at its panel: 7 has bit 2"),
                    (8, "subVI bit alone"), (9, "running again from 7"),
                    (10, "subVI and running: the flag"),
                    (12, "finishing"), (13, "reserved, subVI, idle"),
                    (15, "all four bits"),
                    (0x10, "only the low 4 bits: 0"),
                    (0x12, "only the low 4 bits: 2 and the flag"),
                    (0xF5, "only the low 4 bits: 5")]:
        case("SetEState", [v], [V(1)], note)
    case("SetEState", [1], [V(5, stateWord=0xF5)],
         "the whole word is written: high bits go")
    case("SetEState", [6], [V(1, stateWord=0x301)],
         "the whole word is written: 6 and the flag")
    case("SetEState", [1], [V(2)], "leaving 2 does not clear the flag",
         running=1)

    # EnterRunState: (old & 12) + 2; announcements for kind 2 only.
    for e in (1, 0, 5, 4, 13, 7, 9, 12, 15, 8):
        case("EnterRunState", [], [V(e)], "kind 2 from %d" % e)
    case("EnterRunState", [], [V(1, instrState=0x40)],
         "host watch: 1168 before the run start, no panel needed")
    case("EnterRunState", [], [V(1, instrState=0x80)],
         "highlighting alone sends no 1168")
    for k in (1, 8, 9, 3):
        case("EnterRunState", [], [V(1, kind=k, instrState=0x40)],
             "kind %d: the state change only" % k)
    case("EnterRunState", [], [V(5, kind=8)], "kind 8 from 5: 6")
    case("EnterRunState", [], [V(1, panel=1, dcos=(
        (1, 0x81), (0, 0x81), (1, 0x01), (1, 0x80), (2, 0xFF), (1, 0x7F)))],
        "controls with +22 set and bits 0 and 7 of +47 published in order")
    case("EnterRunState", [], [V(1, kind=1, panel=1, dcos=((1, 0x81),))],
         "kind 1 publishes no control")

    # MakeIdle: bit 2 cleared, bit 1 set.
    for e in (2, 6, 14, 10, 0, 1, 4, 7, 12, 13, 15):
        case("MakeIdle", [], [V(e)], "from %d" % e)
    case("MakeIdle", [], [V(2, instrState=0x40000)],
         "0x40000 sets 0x2000")
    case("MakeIdle", [], [V(2, instrState=0x42000)],
         "0x2000 already set stays")
    case("MakeIdle", [], [V(2, instrState=0x2000)],
         "0x2000 without 0x40000 stays as it is")
    case("MakeIdle", [], [V(2, instrState=0x40)],
         "host watch: 1168 after the state change")
    case("MakeIdle", [], [V(2, watch=1)],
         "+42 bit 4: host watch enabled, then 1168")
    case("MakeIdle", [], [V(6, watch=1, instrState=0x40040)],
         "host watch, 0x2000 and the old state 6 announced")
    case("MakeIdle", [], [V(2, kind=8)], "kind does not matter")
    case("MakeIdle", [], [V(2, panel=1, instrState=0x80)],
         "highlighting alone sends no 1168")

    # EnterSubVIRunState: (old & 7) + 8 when a data space is active.
    for e in (1, 2, 5, 6, 0, 7, 9, 12, 13):
        case("EnterSubVIRunState", [], [V(e, ds=("run",), attached=1)],
             "attached, from %d" % e)
    case("EnterSubVIRunState", [], [V(1, ds=("idle", "run"), attached=1)],
         "the second data space of the chain is active")
    case("EnterSubVIRunState", [], [V(1, ds=("idle", "idle", "sub"),
                                       attached=1)],
         "the third is active by its subVI-running byte")
    case("EnterSubVIRunState", [], [V(1, ds=("sub",), attached=1)],
         "subVI-running byte +48 alone is active")
    case("EnterSubVIRunState", [], [V(1, ds=("run",))],
         "not attached, no panel: no 1168")
    case("EnterSubVIRunState", [], [V(1, ds=("run",), panel=1,
                                       instrState=0x40)],
         "not attached, panels-shown switch on, panel, watch: 1168",
         panelsShown=1)
    case("EnterSubVIRunState", [], [V(1, ds=("run",), panel=1,
                                       instrState=0x40)],
         "panels-shown switch off: no 1168")
    case("EnterSubVIRunState", [], [V(1, ds=("run",), instrState=0x40)],
         "no panel: no 1168", panelsShown=1)
    case("EnterSubVIRunState", [], [V(1, ds=("run",), panel=1,
                                       instrState=0x80)],
         "no host watch: no 1168", panelsShown=1)
    case("EnterSubVIRunState", [], [V(1, ds=("run",), panel=1, attached=1,
                                       instrState=0x40)],
         "attached: 1164 and not 1168", panelsShown=1)

    # EnterReservedState: 7.
    for e in (1, 2, 0, 13, 9, 12):
        case("EnterReservedState", [], [V(e)], "from %d" % e)
    case("EnterReservedState", [], [V(1, instrState=0x40)],
         "no panel: no 1168 even with host watch")
    case("EnterReservedState", [], [V(1, panel=1, instrState=0x40)],
         "panel and host watch: 1168")
    case("EnterReservedState", [], [V(1, panel=1)],
         "panel without host watch: no 1168")
    case("EnterReservedState", [], [V(1, watch=1)],
         "+42 bit 4 without panel: host watch enabled, no 1168")
    case("EnterReservedState", [], [V(1, watch=1, panel=1)],
         "+42 bit 4 with panel: host watch enabled, then 1168")
    case("EnterReservedState", [], [V(1, panel=1, objs=(
        (0x10001, 400), (0x10000, 404), (0x1, 408), (0x10003, 412),
        (0xFFFFFFFF, 500), (0x10001, 1023), (0x10001, 1024),
        (0x10001, 100), (0x10001, 311), (0x10001, 313)), dsSize=1024)],
        "objects with 0x10000 and 0x1 set their byte, inside the handle"
        " past 312 only")
    case("EnterReservedState", [], [V(1, objs=((0x10001, 400),))],
         "no panel: no object is read")

    # EnterFinishedState: 1160 when attached, 1167 {1}, then reserved.
    case("EnterFinishedState", [], [V(9, attached=1)], "attached")
    case("EnterFinishedState", [], [V(9)], "not attached: no 1160")
    case("EnterFinishedState", [], [V(2, attached=1, watch=1, panel=1,
                                       objs=((0x10001, 400),))],
         "attached, +42 bit 4, panel with an object")

    # EnterState9 and EnterState12.
    case("EnterState9", [], [V(7)], "from 7")
    case("EnterState9", [], [V(7, instrState=0x40)], "host watch: 1168")
    case("EnterState9", [], [V(7, instrState=0x80)],
         "highlighting alone: no 1168")
    case("EnterState12", [], [V(7)], "from 7")
    case("EnterState12", [], [V(7, instrState=0x40)],
         "host watch sends no 1168 here")

    # SetReservation mode 0: reserve for a running caller.
    for e, note in [(1, "idle becomes reserved alone"),
                    (5, "5 becomes 4"), (4, "4 unchanged: no state change"),
                    (2, "running at top level: 6"),
                    (13, "13 becomes 12"), (12, "12 unchanged"),
                    (0, "not executable: 4"),
                    (7, "7 keeps bit 1: unchanged"),
                    (9, "9 keeps bit 1: 13"), (6, "6 unchanged"),
                    (14, "14 unchanged")]:
        case("SetReservation", [0], [V(e)], note)
    case("SetReservation", [0], [V(1, resCount=3)], "count 3 becomes 4")
    case("SetReservation", [0], [V(1, resCount=0xFFFE)],
         "count 65534 becomes 65535")
    for e in (1, 2, 13, 0):
        case("SetReservation", [0], [V(e, flags=0x20)],
             "reentrant: bit 1 kept, from %d" % e)
    case("SetReservation", [0], [V(1, flags=0x20000)],
         "subroutine priority: mode 0 as for any VI")
    case("SetReservation", [0], [V(1, ds=("run",))],
         "mode 0 ignores active data spaces")
    # SetReservation mode 1: re-evaluate.
    for e in (13, 10, 14, 15, 8):
        case("SetReservation", [1], [V(e, flags=0x20000)],
             "subroutine priority, nothing active: bit 8 cleared, state"
             " change sent, done")
    for e in (5, 7):
        case("SetReservation", [1], [V(e, flags=0x20000)],
             "subroutine priority, bit 8 already clear: the state change"
             " still sent")
    case("SetReservation", [1], [V(13, flags=0x20000, ds=("run",))],
         "subroutine priority, a data space active: nothing")
    case("SetReservation", [1], [V(13, flags=0x20000, ds=("idle", "sub"))],
         "subroutine priority, the second active by +48: nothing")
    case("SetReservation", [1], [V(7, flags=0x20000, ds=("run",))],
         "subroutine priority in 7: not made 12")
    case("SetReservation", [1], [V(7, ds=("run",))],
         "7, not reentrant, active: 12")
    case("SetReservation", [1], [V(7, ds=("idle", "run"))],
         "7, not reentrant, the second active: 12")
    case("SetReservation", [1], [V(7, flags=0x20, ds=("run",))],
         "7, reentrant: unchanged")
    case("SetReservation", [1], [V(7, flags=0x20)],
         "7, reentrant, nothing active: unchanged")
    for e in (13, 14, 10, 9, 12, 8, 15, 5, 1):
        case("SetReservation", [1], [V(e)],
             "nothing active: bit 8 cleared from %d" % e)
    for e in (13, 10):
        case("SetReservation", [1], [V(e, ds=("run",))],
             "active: %d unchanged" % e)
    case("SetReservation", [1], [V(13, ds=("idle", "idle", "sub"))],
         "the third data space active by +48: unchanged")
    case("SetReservation", [1], [V(13, resCount=2)],
         "mode 1 leaves the count")
    case("SetReservation", [1], [V(13, flags=0x20)],
         "reentrant, not subroutine: bit 8 cleared as for any VI")

    # Unreserve.
    for e, n, note in [(4, 1, "last reservation: idle"),
                       (5, 1, "5, last: MakeIdle 5, then 1"),
                       (6, 1, "running at top level: no MakeIdle, 2"),
                       (12, 1, "12, last: MakeIdle to 13, then 1"),
                       (13, 1, "13, last: 1"),
                       (14, 1, "14, last: bit 2 set, 2"),
                       (7, 1, "7, last: bit 2 set, 7 & 3 written"),
                       (0, 1, "0, last: MakeIdle to 1"),
                       (4, 2, "count 2: only 1165 and 1166"),
                       (13, 5, "count 5: only 1165 and 1166"),
                       (1, 0, "count 0 stays 0, still taken as 0"),
                       (6, 0, "count 0 while running at top level")]:
        case("Unreserve", [], [V(e, resCount=n)], note)
    case("Unreserve", [], [V(4, resCount=1, instrState=0x40)],
         "last, host watch: MakeIdle sends 1168")
    case("Unreserve", [], [V(4, resCount=1, watch=1)],
         "last, +42 bit 4: MakeIdle enables host watch")
    case("Unreserve", [], [V(4, resCount=0xFFFF)],
         "count 65535 becomes 65534")

    # SetStateBroken: 0.
    for e in (1, 2, 13, 7, 0, 6):
        case("SetStateBroken", [], [V(e)], "from %d" % e)
    case("SetStateBroken", [], [V(1, instrState=0xC0)],
         "watch and highlighting kept, no 1168")
    case("SetStateBroken", [], [V(1, instrState=0x80400, flags2=0x80000)],
         "run continuously but locked in both words: the flag stays")
    case("SetStateBroken", [], [V(1, kind=1)], "kind 1")

    # Run continuously, highlighting, host watch.
    case("SetRunContinuously", [], [V(1)], "sets 0x400")
    case("SetRunContinuously", [], [V(5, instrState=0x400)],
         "already set: the state change still sent")
    case("SetRunContinuously", [], [V(13, instrState=0xC0)],
         "other bits kept")
    case("ClearRunContinuously", [], [V(1, instrState=0x4C0)],
         "clears 0x400 only")
    case("ClearRunContinuously", [], [V(5)],
         "not set: the state change still sent")
    case("SetHighlighting", [1], [V(1)], "on")
    case("SetHighlighting", [0], [V(1, instrState=0x4C0)], "off")
    case("SetHighlighting", [1], [V(5, instrState=0x80)],
         "on when on: notices still sent")
    case("SetHighlighting", [0], [V(5)], "off when off: notices still sent")
    case("EnableHostWatch", [], [V(1, watch=1)],
         "0x40 and 0x80 set, +42 bit 4 cleared")
    case("EnableHostWatch", [], [V(13, instrState=0x400)],
         "without +42 bit 4: same notices, other bits kept")
    case("EnableHostWatch", [], [V(5, instrState=0xC0)],
         "already watched: notices still sent")

    # The announcements called on their own.
    case("AnnounceRunStart", [], [V(1)], "menu, 1159, 0x12; state unchanged")
    case("AnnounceRunStart", [], [V(5, kind=8)], "no kind condition")
    case("AnnounceRunStop", [6], [V(5)], "the old state given")
    case("AnnounceRunStop", [2], [V(1)], "old state 2")
    case("Announce1153", [], [V(9)], "1153")
    case("Announce1155", [], [V(12)], "1155")
    case("Announce1166", [], [V(1)], "1166")
    case("Announce1168", [], [V(1, panel=1, instrState=0x40)],
         "panel, switch on, host watch", panelsShown=1)
    case("Announce1168", [], [V(1, panel=1, instrState=0x40)],
         "switch off: nothing")
    case("Announce1168", [], [V(1, instrState=0x40)], "no panel: nothing",
         panelsShown=1)
    case("Announce1168", [], [V(1, panel=1, instrState=0x80)],
         "no host watch: nothing", panelsShown=1)
    case("AnnounceBroken", [], [V(1)], "1170, 0x21; state unchanged")

    # PropagateBroken, bad.
    case("PropagateBroken", [1], [V(1)], "no callers")
    case("PropagateBroken", [1], [V(1, kind=1, callers="absent")],
         "kind 1 without a caller list")
    case("PropagateBroken", [1], [
        V(1, callers=("B",)), V(1, "B", subVIs=("A",), callers=("C",)),
        V(5, "C", subVIs=("B",))], "a chain of callers, each marked and broken")
    case("PropagateBroken", [1], [
        V(1, callers=("B",)), V(1, "B", subVIs=("A",), callers=("C",),
                                flags=0x8),
        V(1, "C", subVIs=("B",))], "a caller already marked: the walk stops")
    case("PropagateBroken", [1], [
        V(2, callers=("B",)), V(0, "B", subVIs=("A",), callers=("C",)),
        V(1, "C", subVIs=("B",))],
        "a caller already broken: marked, no notices, walk goes on")
    case("PropagateBroken", [1], [
        V(1, callers=("B", "C")), V(1, "B", subVIs=("A",)),
        V(1, "C", subVIs=("A",))], "two callers, last first")
    case("PropagateBroken", [1], [
        V(1, callers=("B", "C")), V(1, "B", subVIs=("A",), callers=("D",)),
        V(1, "C", subVIs=("A",), callers=("D",)),
        V(1, "D", subVIs=("B", "C"))], "a diamond: D broken once")
    case("PropagateBroken", [1], [
        V(1, callers=("B",), subVIs=("B",)),
        V(1, "B", subVIs=("A",), callers=("A",))], "a cycle: each once")
    case("PropagateBroken", [1], [
        V(1, callers=("B",)), V(13, "B", subVIs=("A",), callers="absent",
                                kind=1)],
        "a kind-1 caller without a caller list")
    case("PropagateBroken", [1], [
        V(1, callers=("B",)), V(1, "B", subVIs=("A",), flags=0x10)],
        "the caller's other flags kept")
    # PropagateBroken, linked.
    case("PropagateBroken", [0], [V(0)], "no callers: made idle")
    case("PropagateBroken", [0], [V(0, kind=1, callers="absent")],
         "kind 1 without a caller list")
    case("PropagateBroken", [0], [
        V(0, callers=("B",)), V(0, "B", subVIs=("A",), callers=("C",),
                                flags=0x8),
        V(0, "C", subVIs=("B",), flags=0x8)],
        "a chain of broken callers made idle up to the top")
    case("PropagateBroken", [0], [
        V(0, callers=("B", "C")), V(0, "B", subVIs=("A",), flags=0x8),
        V(0, "C", subVIs=("A",), flags=0x8)], "two callers, last first")
    for xflags in (0x8, 0x1, 0x10000, 0x400000, 0x80000000):
        case("PropagateBroken", [0], [
            V(0, callers=("B",)),
            V(0, "B", subVIs=("A", "X"), callers=("C",), flags=0x8),
            V(0, "C", subVIs=("B",), flags=0x8),
            V(1, "X", callers=("B",), flags=xflags)],
            "another subVI with flags 0x%X: the caller stays" % xflags)
    for xflags in (0x10, 0x20, 0x20000):
        case("PropagateBroken", [0], [
            V(0, callers=("B",)),
            V(0, "B", subVIs=("A", "X"), flags=0x8),
            V(1, "X", callers=("B",), flags=xflags)],
            "another subVI with flags 0x%X, outside the mask" % xflags)
    case("PropagateBroken", [0], [
        V(0, callers=("B",)),
        V(0, "B", subVIs=("A",), callers=("C",), flags=0x18),
        V(0, "C", subVIs=("B",), flags=0x8)],
        "a caller with flag 0x10: 0x8 cleared, not made idle, walk ends")
    case("PropagateBroken", [0], [
        V(0, callers=("B",)),
        V(0, "B", subVIs=("A",), flags=0x80000008)],
        "a caller with another condition: 0x8 cleared, not made idle")
    case("PropagateBroken", [0], [
        V(0, callers=("B", "C")),
        V(0, "B", subVIs=("A", "X"), flags=0x8),
        V(0, "C", subVIs=("A",), flags=0x8),
        V(0, "X", callers=("B",), flags=0x8)],
        "the last caller made idle first; the first, kept by another subVI,"
        " stays")
    case("PropagateBroken", [0], [
        V(0, callers=("B",)), V(1, "B", subVIs=("A",))],
        "a caller not marked is made idle again")
    case("PropagateBroken", [0], [
        V(0, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x8,
                                callers="absent", kind=1)],
        "a kind-1 caller without a caller list")

    # ReevaluateCallers: called with the caller it re-evaluates.
    case("ReevaluateCallers", [], [
        V(0, subVIs=("S",), flags=0x8), V(1, "S", callers=("A",))],
        "subVIs clear: 0x8 cleared, made idle")
    case("ReevaluateCallers", [], [
        V(0, subVIs=("S",), flags=0x8), V(0, "S", callers=("A",), flags=0x8)],
        "a subVI still broken: nothing")
    case("ReevaluateCallers", [], [
        V(0, subVIs=("S",), flags=0x18), V(1, "S", callers=("A",))],
        "flag 0x10: 0x8 cleared, not made idle")
    case("ReevaluateCallers", [], [
        V(0, subVIs=("S",), callers=("B",), flags=0x8),
        V(1, "S", callers=("A",)),
        V(0, "B", subVIs=("A",), flags=0x8)], "goes on up its callers")

    # MarkCallersRunning.
    case("MarkCallersRunning", [], [V(2)], "no callers: nothing")
    case("MarkCallersRunning", [], [
        V(2, callers=("B",)), V(1, "B", subVIs=("A",))],
        "the caller marked and broken")
    case("MarkCallersRunning", [], [
        V(2, callers=("B",)), V(1, "B", subVIs=("A",), callers=("C",)),
        V(5, "C", subVIs=("B",))], "up the chain")
    case("MarkCallersRunning", [], [
        V(2, callers=("B",)), V(0, "B", subVIs=("A",), callers=("C",)),
        V(1, "C", subVIs=("B",))], "a broken caller marked, not broken again")
    case("MarkCallersRunning", [], [
        V(2, callers=("B",)), V(1, "B", subVIs=("A",), flags=0x10)],
        "a caller already marked: nothing")
    case("MarkCallersRunning", [], [
        V(2, callers=("B",)), V(1, "B", subVIs=("A",), flags=0x8)],
        "other flags kept")

    # ClearCallersRunning.
    case("ClearCallersRunning", [], [V(1)], "no callers: nothing")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x10)],
        "the caller cleared and made idle")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)),
        V(0, "B", subVIs=("A",), callers=("C",), flags=0x10),
        V(0, "C", subVIs=("B",), flags=0x10)], "up the chain")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)),
        V(0, "B", subVIs=("A",), callers=("C", "D"), flags=0x10),
        V(0, "C", subVIs=("B",), flags=0x10),
        V(0, "D", subVIs=("B",), flags=0x10)], "two callers above, last first")
    case("ClearCallersRunning", [], [
        V(2, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x10)],
        "the VI still at eState 2: the caller keeps the flag")
    for x, note in [(dict(eState=2), "another subVI at eState 2"),
                    (dict(eState=1, flags=0x10), "another subVI with 0x10"),
                    (dict(eState=1, instrState=0x800),
                     "another subVI with 0x800"),
                    (dict(eState=1, instrState=0x400000),
                     "another subVI with 0x400000")]:
        e = x.pop("eState")
        case("ClearCallersRunning", [], [
            V(1, callers=("B",)),
            V(0, "B", subVIs=("A", "X"), callers=("C",), flags=0x10),
            V(0, "C", subVIs=("B",), flags=0x10),
            V(e, "X", callers=("B",), **x)], note + ": the walk stops")
    for x, note in [(dict(eState=2, flags=0x20),
                     "another subVI at 2 but reentrant"),
                    (dict(eState=5, instrState=0xC0),
                     "another subVI reserved and watched"),
                    (dict(eState=1, flags=0x8), "another subVI with 0x8"),
                    (dict(eState=1, instrState=0x400),
                     "another subVI with 0x400, outside 0x400800")]:
        e = x.pop("eState")
        case("ClearCallersRunning", [], [
            V(1, callers=("B",)),
            V(0, "B", subVIs=("A", "X"), flags=0x10),
            V(e, "X", callers=("B",), **x)], note + ": cleared")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x18)],
        "a caller with 0x8: cleared, not made idle")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x80000010)],
        "a caller with 0x80000000: cleared, not made idle")
    case("ClearCallersRunning", [], [
        V(1, callers=("B",)), V(0, "B", subVIs=("A",), flags=0x30)],
        "a reentrant caller: 0x20 is outside the mask")

    # PropagateFlagClear: called with the caller it clears.
    case("PropagateFlagClear", [], [
        V(0, subVIs=("S",), flags=0x10), V(1, "S", callers=("A",))],
        "subVIs done: 0x10 cleared, made idle")
    case("PropagateFlagClear", [], [
        V(0, subVIs=("S",), flags=0x10), V(2, "S", callers=("A",))],
        "a subVI at eState 2: nothing")
    case("PropagateFlagClear", [], [
        V(0, subVIs=("S",), callers=("B",), flags=0x10),
        V(1, "S", callers=("A",)),
        V(0, "B", subVIs=("A",), flags=0x10)], "goes on up its callers")

    # CheckHierarchy.
    case("CheckHierarchy", [0], [V(1)], "marks the VI visited")
    case("CheckHierarchy", [7], [V(1)], "the argument changes nothing")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B", "C")), V(1, "B", callers=("A",), subVIs=("D",)),
        V(1, "C", callers=("A",)), V(1, "D", callers=("B",))],
        "the whole hierarchy")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B",), instrState=0x40000000),
        V(1, "B", callers=("A",))], "already visited: nothing below")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B",), resCount=1), V(1, "B", callers=("A",))],
        "reserved: its subVIs are not visited")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B", "C")),
        V(5, "B", callers=("A",), subVIs=("D",), resCount=2),
        V(1, "C", callers=("A",)), V(1, "D", callers=("B",))],
        "a reserved subVI: visited, its subVIs not")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B",), callers=("B",)),
        V(1, "B", callers=("A",), subVIs=("A",))], "a cycle ends")
    case("CheckHierarchy", [0], [
        V(1, subVIs=("B",)), V(1, "B", callers=("A",), instrState=0x40000000,
                                 subVIs=("C",)),
        V(1, "C", callers=("B",))], "a visited subVI stops its branch")

    # ClearVisitedFlags.
    case("ClearVisitedFlags", [], [
        V(1, instrState=0x40000400), V(2, "B", instrState=0x40000000),
        V(1, "C", instrState=0xC0)], "every loaded VI, other bits kept")
    case("ClearVisitedFlags", [], [
        V(1, instrState=0x40000000),
        V(1, "B", instrState=0x40000000, loaded=0)],
        "a VI not in the loaded list keeps it")

    # RefreshRunningFlag.
    case("RefreshRunningFlag", [], [V(1), V(2, "B")],
         "a VI at eState 2: the flag stays", running=1)
    for e in (6, 7, 10, 14, 3):
        case("RefreshRunningFlag", [], [V(1), V(e, "B")],
             "eState %d is not exactly 2: cleared" % e, running=1)
    case("RefreshRunningFlag", [], [V(1), V(2, "B", loaded=0)],
         "a VI at 2 outside the loaded list: cleared", running=1)
    case("RefreshRunningFlag", [], [V(1)], "already clear")
    case("RefreshRunningFlag", [], [
        V(1, panel=1, panelWord0=0x800001),
        V(5, "B", panel=1, panelWord0=0x800000, virefs=1),
        V(1, "C", panel=1, panelWord0=0x10)],
        "panel bit 0x800000 cleared where no VI refnum is held",
        running=1, panelsShown=1)
    case("RefreshRunningFlag", [], [V(1, panel=1, panelWord0=0x800001)],
         "switch off: panel words kept", running=1)
    case("RefreshRunningFlag", [], [
        V(1, panel=1, panelWord0=0x800001), V(2, "B")],
        "a VI at 2: panel words kept", running=1, panelsShown=1)
    return C


def generate():
    out = [HEADER]
    section = None
    for op, args, vis, note, engine in cases():
        if op != section:
            out.append("\n# %s\n" % op)
            section = op
        out.append(run_case(op, args, vis, note, **engine) + "\n")
    return "".join(out)


# ---------------------------------------------------------------- checks

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                     "runstates_cases.txt")

# Rows derived by hand from the rules, to hold the model to them.
HAND = [
    "SetReservation 0 | eState=1 instrState=0x0 kind=2 | eState=4"
    " instrState=0x0 resCount=1 running=0 | 1165(1) 27(4) 0x16 bindings(1)"
    " menu 45(0) 0x22(0) | idle becomes reserved alone",
    "Unreserve | eState=4 instrState=0x0 kind=2 resCount=1 | eState=1"
    " instrState=0x0 resCount=0 running=0 | 1165(0) copies 27(5) 0x16"
    " autorefs 1187(4) 0x13(4) bindings(0) 27(1) 0x16 1166 | last"
    " reservation: idle",
    "MakeIdle | eState=2 instrState=0x0 kind=2 watch=1 | eState=1"
    " instrState=0xC0 watch=0 running=0 | copies 27(1) 0x16 27(1) 27(1)"
    " nodeflags(1) 1130 1168 autorefs 1187(2) 0x13(2) bindings(0) | +42 bit"
    " 4: host watch enabled, then 1168",
    "EnterFinishedState | eState=9 instrState=0x0 kind=2 attached=1 |"
    " eState=7 instrState=0x0 running=1 | 1160 1167(1) 27(7) | attached",
    "SetReservation 1 | eState=13 instrState=0x0 kind=2 flags=0x20000 |"
    " eState=5 instrState=0x0 running=0 | 27(5) 0x16 | subroutine priority,"
    " nothing active: bit 8 cleared, state change sent, done",
    "PropagateBroken 1 | eState=1 instrState=0x0 kind=2 callers=B,C"
    " B.eState=1 B.instrState=0x0 B.kind=2 B.callers=D B.subVIs=A"
    " C.eState=1 C.instrState=0x0 C.kind=2 C.callers=D C.subVIs=A"
    " D.eState=1 D.instrState=0x0 D.kind=2 D.subVIs=B,C | eState=0"
    " instrState=0x0 B.eState=0 B.instrState=0x0 B.flags=0x8 C.eState=0"
    " C.instrState=0x0 C.flags=0x8 D.eState=0 D.instrState=0x0 D.flags=0x8"
    " running=0 | 27(0) 0x16 1170 0x21 C:27(0) C:0x16 C:1170 C:0x21"
    " D:27(0) D:0x16 D:1170 D:0x21 B:27(0) B:0x16 B:1170 B:0x21 | a"
    " diamond: D broken once",
    "EnterRunState | eState=1 instrState=0x40 kind=2 | eState=2"
    " instrState=0x40 running=1 | 27(2) 0x16 1168 menu 1159 0x12"
    " bindings(1) | host watch: 1168 before the run start, no panel needed",
    "ClearCallersRunning | eState=1 instrState=0x0 kind=2 callers=B"
    " B.eState=0 B.instrState=0x0 B.kind=2 B.flags=0x10 B.subVIs=A |"
    " eState=1 instrState=0x0 B.eState=1 B.instrState=0x0 B.flags=0x0"
    " running=0 | B:46(0,16) B:copies B:27(1) B:0x16 B:autorefs B:1187(0)"
    " B:0x13(0) B:bindings(0) | the caller cleared and made idle",
]

# Cases the rules leave open: the model must refuse each, so none of them
# can reach the table.
def open_cases():
    return [
        ("MakeIdle", [], [V(2, instrState=0x400)]),
        ("Unreserve", [], [V(4, resCount=1, instrState=0x400)]),
        ("SetStateBroken", [], [V(1, instrState=0x400)]),
        ("SetStateBroken", [], [V(1, instrState=0x80400)]),
        ("SetStateBroken", [], [V(1, instrState=0x400, flags2=0x80000)]),
        ("EnterSubVIRunState", [], [V(1)]),
        ("SetReservation", [1], [V(7)]),
        ("SetReservation", [0], [V(1, resCount=0xFFFF)]),
        ("SetReservation", [2], [V(1)]),
        ("SetHighlighting", [2], [V(1)]),
        ("EnterReservedState", [], [V(1, panel=1, objs=((0x10001, 312),))]),
        ("PropagateBroken", [1], [V(1, callers="absent")]),
        ("PropagateBroken", [0], [V(0, callers="absent")]),
        ("PropagateBroken", [0], [
            V(0, callers=("B", "C")), V(0, "B", subVIs=("A",), callers=("D",),
                                        flags=0x8),
            V(0, "C", subVIs=("A",), callers=("D",), flags=0x8),
            V(0, "D", subVIs=("B", "C"), flags=0x8)]),
        ("PropagateBroken", [0], [
            V(0, callers=("B", "C")), V(0, "B", subVIs=("A",), flags=0x8),
            V(0, "C", subVIs=("A", "X"), flags=0x8),
            V(1, "X", callers=("C",), flags=0x8)]),
        ("PropagateBroken", [0], [
            V(0, callers=("B",), subVIs=("B",)),
            V(0, "B", subVIs=("A",), callers=("A",), flags=0x8)]),
        ("MarkCallersRunning", [], [V(2, flags=0x20, callers=("B",)),
                                    V(1, "B", subVIs=("A",))]),
        ("MarkCallersRunning", [], [V(2, callers=("B", "C")),
                                    V(1, "B", subVIs=("A",)),
                                    V(1, "C", subVIs=("A",))]),
        ("MarkCallersRunning", [], [V(2, callers=("B",)),
                                    V(1, "B", subVIs=("A",), flags=0x20)]),
        ("MarkCallersRunning", [], [
            V(2, callers=("B",)),
            V(1, "B", subVIs=("A",), callers=("C",), flags=0x10),
            V(1, "C", subVIs=("B",))]),
        ("ClearCallersRunning", [], [V(1, flags=0x20, callers=("B",)),
                                     V(0, "B", subVIs=("A",), flags=0x10)]),
        ("ClearCallersRunning", [], [V(1, callers=("B", "C")),
                                     V(0, "B", subVIs=("A",), flags=0x10),
                                     V(0, "C", subVIs=("A",), flags=0x10)]),
        ("ClearCallersRunning", [], [V(1, callers=("B",)),
                                     V(0, "B", subVIs=("A", "X"), flags=0x10),
                                     V(6, "X", callers=("B",))]),
        ("ClearCallersRunning", [], [V(1, callers=("B",)),
                                     V(1, "B", subVIs=("A",))]),
        ("ClearCallersRunning", [], [
            V(1, callers=("B",)),
            V(0, "B", subVIs=("A",), callers=("C",), flags=0x18),
            V(0, "C", subVIs=("B",), flags=0x10)]),
        ("ClearCallersRunning", [], [
            V(1, callers=("B",)),
            V(0, "B", subVIs=("A",), callers=("C", "D"), flags=0x10),
            V(0, "C", subVIs=("B",), callers=("E",), flags=0x10),
            V(0, "D", subVIs=("B",), callers=("E",), flags=0x10),
            V(0, "E", subVIs=("C", "D"), flags=0x10)]),
    ]


TOKEN = re.compile(r"^(?:[A-Z]:)?(?:\d+(?:\(\d+(?:,\d+)?\))?"
                   r"|0x[0-9A-F]{2}(?:\(\d+\))?"
                   r"|menu|copies|autorefs|(?:bindings|publish|nodeflags)"
                   r"\(\d+\))$")
ITEM = re.compile(r"^(?:([A-Z])\.)?([A-Za-z0-9]+)=(\S+)$")


def parse_errors(text):
    errors = []
    seen_ops = set()
    for n, line in enumerate(text.splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        fields = line.split(" | ")
        if len(fields) != 5:
            errors.append("%d: %d fields" % (n, len(fields)))
            continue
        op = fields[0].split(" ")[0]
        if op not in OPERATIONS:
            errors.append("%d: unknown operation %s" % (n, op))
        seen_ops.add(op)
        names = {"A"}
        for part in fields[1:3]:
            for item in part.split(" "):
                m = ITEM.match(item)
                if not m:
                    errors.append("%d: bad item %r" % (n, item))
                elif m.group(1):
                    names.add(m.group(1))
        if fields[3] != "none":
            for tok in fields[3].split(" "):
                if not TOKEN.match(tok):
                    errors.append("%d: bad token %r" % (n, tok))
                elif ":" in tok and tok[0] not in names:
                    errors.append("%d: token for a VI not in the case" % n)
        if not fields[4]:
            errors.append("%d: no note" % n)
    missing = set(OPERATIONS) - seen_ops
    if missing:
        errors.append("operations without rows: %s" % ", ".join(sorted(missing)))
    return errors


def self_test():
    text = generate()
    errors = parse_errors(text)
    rows = set(text.splitlines())
    errors += ["hand row differs: " + r for r in HAND if r not in rows]
    for op, args, vis in open_cases():
        try:
            OPS[op](World(vis), vis[0], *args)
            errors.append("not refused: %s %s" % (op, args))
        except Ambiguous:
            pass
    with open(TABLE) as f:
        if f.read() != text:
            errors.append("tests/runstates_cases.txt is not current")
    for e in errors:
        print(e, file=sys.stderr)
    print("runstates_cases self-test:", "FAILED" if errors else "ok")
    return 1 if errors else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if argv[1:] == ["--check"]:
        with open(TABLE) as f:
            current = f.read() == generate()
        print("current" if current else "tests/runstates_cases.txt is stale")
        return 0 if current else 1
    if argv[1:]:
        print("usage: runstates_cases.py [--check | --self-test]",
              file=sys.stderr)
        return 2
    sys.stdout.write(generate())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
