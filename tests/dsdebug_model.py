#!/usr/bin/env python3
# An independent model of the three debugging hooks of a data space D:
# SubVIDebugEnter (a subVI starts), SubVIDebugExit (it ends) and NodeCheck
# (a QE reaches a debuggable node). For given inputs it answers the bytes
# the hook leaves, its result, the paused lists and what it posts, in
# order. The engine's test builds each input in a data space, runs the hook
# with recording fakes for requests and host notices, and compares.
#
#   python3 tests/dsdebug_model.py              JSON lines: one case in, one answer out
#   python3 tests/dsdebug_model.py --self-test  checks of this script itself
#   python3 tests/dsdebug_model.py --help       this description
#
# Protocol: each input line is one JSON object; the model writes exactly one
# JSON object line for it (keys sorted, no spaces) and flushes, so a driver
# may write all its cases first or one at a time. An empty line is skipped.
# A line that is not a valid case gets {"error": "<text>"}. Missing fields
# are 0 (lists: empty; "nodes" and "callerNode": null). Integers are plain
# JSON numbers; bytes are 0-255, words 0-0xFFFFFFFF.
#
# Common input fields:
#   "op"        "enter", "exit" or "nodecheck"
#   "nodes"     D's node table: the flag byte (byte 3) of each node entry,
#               index 0 first; null = D has no node table
#   "callerNode"  the flag byte of the calling node in the caller's node
#               table (N); null = the caller has no node table (N = 0)
#
# "enter" (SubVIDebugEnter), further input fields, D's debug bytes before:
#   "F" (the flag word of the caller QE's node record; U = F >> 16),
#   "display", "panelOptions", "viOption", "nodeOptions", "summaryDebug",
#   "summaryFlags", "debugByte", "stepByte", "highlight", "dataFreed"
# Answer: {"op", "result": 0, "F", the ten bytes above after the hook,
#   "nodes", "events"}
#
# "exit" (SubVIDebugExit), further input fields:
#   "running" (D still running), "callOptions", "displayOptions",
#   "debugAttachment", "deallocate", "debugSwitch" (the engine setting),
#   "summaryFlags"
# Answer: {"op", "result": 1 (go on) or 0 (the callee QE waits),
#   "summaryFlags", "events"}
#
# "nodecheck" (NodeCheck(QE, mode, a, b, node, previous)), further fields:
#   "mode", "a", "b", "node", "previous", "qe" (the QE's index),
#   "pauseNode" (the node index in the QE's pause record),
#   "pausedList" (the paused-QE list: QE indices, first listed first),
#   "pausedQueue" (D's paused queue: QE indices, oldest first)
# Answer: {"op", "result": 1 (paused) or 0, "nodes", "pausedList",
#   "pausedQueue", "events", "fault": null or {"source": "kernel",
#   "line": 1499} for a mode other than 0, 1, 2 (then nothing else changes)}
#
# Events, in the order the hook makes them:
#   {"event": "request", "code": 10, "node": <callerNodeIndex>}  (enter, exit;
#       it also carries the VI, D and the calling data space, which the
#       driver knows; "callerNodeIndex" is an input field passed through)
#   {"event": "request", "code": 11}                   (exit: D and the callee QE)
#   {"event": "request", "code": 14, "reason": R, "node": n, "flag": f}
#   {"event": "request", "code": 21}                   (the VI)
#   {"event": "notice", "a": a, "b": b, "bits": F & 2}  (paused at node)
#   {"event": "update", "kind": 4}                     (FPEnqueueUpdate)
#   {"event": "check", "line": 1772, "text": "already on hilitelist?"}
# Profile-timer stops are not modelled.
#
# Readings taken where the text leaves a choice:
#   - enter, step 3: the debug byte is recomputed (1 when the display byte is
#     set or U & 0x9080, else 0), then forced to 1 by the step or highlight
#     byte; the other bytes of step 3 are assignments.
#   - enter, step 4: node 1 exists only when the node table has two or more
#     entries; without it nothing is set and its byte reads 0.
#   - nodecheck, mode 2: bits 2 and 5 are cleared on the node checked (its
#     pause condition was reached), bit 6 is set on the previous node.
#   - nodecheck, modes 0 and 1: the paused-at-node notice goes out only when
#     the QE pauses, with the breakpoint bit of F as in mode 2.
#   - node entry 0 is never changed, and a node or previous index outside
#     the table (or no table) reads as 0 and is not written.
#   - a QE already on the paused-QE list stays where it is and the
#     non-fatal check "already on hilitelist?" ("kernel" line 1772) is
#     reported; the paused queue is appended to as given.
import json
import sys

BYTE = 0xFF
WORD = 0xFFFFFFFF


def _byte(case, key):
    v = case.get(key, 0)
    if not isinstance(v, int) or v < 0 or v > BYTE:
        raise ValueError("%s must be a byte" % key)
    return v


def _word(case, key):
    v = case.get(key, 0)
    if not isinstance(v, int) or v < 0 or v > WORD:
        raise ValueError("%s must be a 32-bit word" % key)
    return v


def _nodes(case):
    v = case.get("nodes")
    if v is None:
        return None
    if not isinstance(v, list) or any(not isinstance(x, int) or x < 0 or x > BYTE for x in v):
        raise ValueError("nodes must be null or a list of bytes")
    return list(v)


def _indices(case, key):
    v = case.get(key, [])
    if not isinstance(v, list) or any(not isinstance(x, int) or x < 0 for x in v):
        raise ValueError("%s must be a list of QE indices" % key)
    return list(v)


def _caller_node(case):
    v = case.get("callerNode")
    if v is None:
        return 0
    if not isinstance(v, int) or v < 0 or v > BYTE:
        raise ValueError("callerNode must be null or a byte")
    return v


def _node1(nodes):
    return nodes[1] if nodes is not None and len(nodes) > 1 else 0


def _request10(case):
    return {"event": "request", "code": 10, "node": case.get("callerNodeIndex", 0)}


def enter(case):
    F = _word(case, "F")
    b = {k: _byte(case, k) for k in ("display", "panelOptions", "viOption", "nodeOptions", "summaryDebug",
                                     "summaryFlags", "debugByte", "stepByte", "highlight", "dataFreed")}
    nodes = _nodes(case)
    N = _caller_node(case)
    events = []
    U = F >> 16

    def finish():
        b["dataFreed"] = 0
        if b["panelOptions"] & 4:
            events.append({"event": "update", "kind": 4})
        out = {"op": "enter", "result": 0, "F": F, "nodes": nodes, "events": events}
        out.update(b)
        return out

    # 1. No debug options in the low half of F.
    if F & 0xFFFF == 0:
        b["debugByte"] = 1
        b["stepByte"] = 0
        b["highlight"] = 0
        return finish()
    # 2. Nothing asks for debugging.
    b["summaryDebug"] &= ~2 & BYTE
    if b["summaryDebug"] == 0 and U == 0:
        b["debugByte"] = 0
        b["highlight"] = 0
        b["stepByte"] = 0
        F &= ~(1 << 21) & WORD
        return finish()
    # 3. The debug, step and highlight bytes from U and D's options.
    b["debugByte"] = 1 if (b["display"] or U & 0x9080) else 0
    step = ((U >> 10) & 8) | ((U >> 15) & 1) | ((U >> 5) & 2) | b["panelOptions"]
    step &= ~4 & BYTE
    highlight = ((U >> 12) & 1) | b["viOption"]
    if highlight:
        step |= 3
    b["stepByte"] = step
    b["highlight"] = highlight
    if step & 1 or highlight:
        b["debugByte"] = 1
    # 4. The calling node and node 1 of D.
    if (b["nodeOptions"] & 0x10 or F & (1 << 23)) and nodes is not None and len(nodes) > 1:
        nodes[1] |= 4
    if N & 3:
        b["summaryFlags"] |= 2
    if N & 3 or _node1(nodes) & 1:
        events.append(_request10(case))
    F &= ~(1 << 21) & WORD
    return finish()


def exit_(case):
    running = case.get("running", 0)
    call_options = _byte(case, "callOptions")
    display_options = _byte(case, "displayOptions")
    attachment = _word(case, "debugAttachment")
    deallocate = _byte(case, "deallocate")
    switch = case.get("debugSwitch", 0)
    summary_flags = _byte(case, "summaryFlags") & ~2 & BYTE
    nodes = _nodes(case)
    N = _caller_node(case)
    events = []

    def out(result):
        return {"op": "exit", "result": result, "summaryFlags": summary_flags, "events": events}

    if running:
        return out(1)
    if call_options and (N & 3 or _node1(nodes) & 1):
        events.append(_request10(case))
    if not (display_options & 1 or (display_options & 2 and attachment) or deallocate or switch):
        return out(1)
    events.append({"event": "request", "code": 11})
    return out(0)


def nodecheck(case):
    mode = case.get("mode", 0)
    a = _word(case, "a")
    b = _word(case, "b")
    node = case.get("node", 0)
    previous = case.get("previous", 0)
    qe = case.get("qe", 0)
    pause_node = case.get("pauseNode", 0)
    nodes = _nodes(case)
    paused_list = _indices(case, "pausedList")
    paused_queue = _indices(case, "pausedQueue")
    events = []

    def out(result, fault=None):
        return {"op": "nodecheck", "result": result, "nodes": nodes, "pausedList": paused_list,
                "pausedQueue": paused_queue, "events": events, "fault": fault}

    if mode not in (0, 1, 2):
        return out(0, {"source": "kernel", "line": 1499})

    def inside(i):
        return nodes is not None and isinstance(i, int) and 0 <= i < len(nodes)

    def read(i):
        return nodes[i] if inside(i) else 0

    def change(i, clear=0, set_=0):
        if inside(i) and i != 0:
            nodes[i] = (nodes[i] & ~clear | set_) & BYTE

    def push_paused():
        if qe in paused_list:
            events.append({"event": "check", "line": 1772, "text": "already on hilitelist?"})
        else:
            paused_list.insert(0, qe)

    def notice(F):
        events.append({"event": "notice", "a": a, "b": b, "bits": F & 2})

    F = read(node)
    if mode == 2:
        if F & 0x2C:
            change(node, clear=0x24)
            change(previous, set_=0x40)
        if F & 2:
            push_paused()
            notice(F)
            paused_queue.append(qe)
            events.append({"event": "request", "code": 21})
            return out(1)
        return out(0)

    if mode == 0:
        R = F & 0x50
        change(node, clear=0x40)
    else:
        R = F & 0x3C
    pauses = bool(F & 3 or R)
    if pauses:
        if F & 2:
            push_paused()
        notice(F)
    posted14 = False
    if F & 1 or R:
        paused_queue.append(qe)
        at = pause_node if (F & 1 or F & 0x54) else node
        events.append({"event": "request", "code": 14, "reason": R, "node": at, "flag": 1 if F & 1 else F & 0x54})
        change(node, clear=0x24)
        posted14 = True
    if pauses and not posted14:
        paused_queue.append(qe)
        events.append({"event": "request", "code": 21})
    return out(1 if pauses else 0)


OPS = {"enter": enter, "exit": exit_, "nodecheck": nodecheck}


def answer(case):
    if not isinstance(case, dict) or case.get("op") not in OPS:
        raise ValueError('"op" must be "enter", "exit" or "nodecheck"')
    return OPS[case["op"]](case)


def dump(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"))


def serve(inp, out):
    for line in inp:
        line = line.strip()
        if not line:
            continue
        try:
            result = answer(json.loads(line))
        except (ValueError, TypeError) as e:
            result = {"error": str(e)}
        out.write(dump(result) + "\n")
        out.flush()
    return 0


# ---- self-test: cases worked out by hand from the hooks' descriptions ----

def _expect(failures, name, got, want):
    for k, v in want.items():
        if got.get(k) != v:
            failures.append("%s: %s is %r, not %r" % (name, k, got.get(k), v))


def self_test():
    failures = []

    def enter_case(name, want, **fields):
        fields["op"] = "enter"
        _expect(failures, name, answer(fields), want)

    def exit_case(name, want, **fields):
        fields["op"] = "exit"
        _expect(failures, name, answer(fields), want)

    def node_case(name, want, **fields):
        fields["op"] = "nodecheck"
        _expect(failures, name, answer(fields), want)

    R10 = {"event": "request", "code": 10, "node": 0}
    UPD = {"event": "update", "kind": 4}

    # Step 1: the low half of F is 0, whatever U says; step 5 clears the
    # data-freed byte and queues the panel update for panel option bit 2.
    enter_case("low half 0", {"debugByte": 1, "stepByte": 0, "highlight": 0, "dataFreed": 0, "F": 0xFFFF0000,
                              "events": [UPD], "summaryDebug": 2},
               F=0xFFFF0000, stepByte=9, highlight=1, dataFreed=1, panelOptions=4, summaryDebug=2)
    # Step 2: bit 1 of the summary debug byte was all and U is 0: everything
    # off, step 4 skipped (no request for the calling node or node 1).
    enter_case("nothing asked", {"summaryDebug": 0, "debugByte": 0, "stepByte": 0, "highlight": 0,
                                 "F": 0x1, "events": [], "nodes": [0, 1], "summaryFlags": 0},
               F=0x1, summaryDebug=2, debugByte=1, stepByte=3, highlight=1, nodes=[0, 1], callerNode=1)
    # Bit 21 (the breakpoint mark) lies in U: step 4 clears it.
    enter_case("bit 21", {"F": 0x1, "debugByte": 0, "stepByte": 0}, F=0x200001)
    # ... but another summary bit keeps step 3 going.
    enter_case("summary bit 0", {"summaryDebug": 1, "debugByte": 0, "stepByte": 0, "highlight": 0},
               F=0x1, summaryDebug=3)
    # Step 3, one U bit at a time: 0x8000 -> step bit 0 (and debug), 0x2000 ->
    # step bit 3, 0x0040 -> step bit 1, 0x1000 -> highlight (step 3), 0x0080
    # -> debug only.
    for u, step, hl, dbg in ((0x8000, 1, 0, 1), (0x2000, 8, 0, 0), (0x0040, 2, 0, 0), (0x1000, 3, 1, 1),
                             (0x0080, 0, 0, 1), (0x0400, 0, 0, 0)):
        enter_case("U %#x" % u, {"stepByte": step, "highlight": hl, "debugByte": dbg, "F": (u << 16) | 1},
                   F=(u << 16) | 1)
    # Panel options join the step byte without bit 2; the VI option is the highlight.
    enter_case("panel options", {"stepByte": 1, "debugByte": 1, "events": [UPD]}, F=0x10001, panelOptions=5)
    enter_case("VI option", {"stepByte": 3, "highlight": 2, "debugByte": 1}, F=0x10001, viOption=2)
    enter_case("display byte", {"debugByte": 1, "stepByte": 0}, F=0x10001, display=1)
    # Step 4: node options bit 4 or F bit 23 mark node 1 (bit 2, no request);
    # a calling node with bit 0 or 1 sets summary flag bit 1 and posts 10;
    # node 1 with bit 0 posts 10; bit 21 of F is cleared.
    enter_case("node options", {"nodes": [0, 4, 0], "events": [], "summaryFlags": 0},
               F=0x10001, nodeOptions=0x10, nodes=[0, 0, 0])
    enter_case("F bit 23", {"nodes": [0, 5], "events": [R10], "F": 0x10001 | 1 << 23},
               F=0x10001 | 1 << 23 | 1 << 21, nodes=[0, 1])
    enter_case("calling node", {"summaryFlags": 0x82, "events": [R10]}, F=0x10001, callerNode=2,
               summaryFlags=0x80)
    enter_case("no node 1", {"nodes": [0], "events": []}, F=0x10001, nodeOptions=0x10, nodes=[0])
    enter_case("node index passed", {"events": [{"event": "request", "code": 10, "node": 7}]},
               F=0x10001, callerNode=1, callerNodeIndex=7)

    # SubVIDebugExit.
    exit_case("still running", {"result": 1, "summaryFlags": 1, "events": []},
              running=1, summaryFlags=3, callOptions=1, callerNode=1, debugSwitch=1)
    exit_case("request 10, then on", {"result": 1, "events": [R10]}, callOptions=1, callerNode=2)
    exit_case("node 1 step", {"result": 1, "events": [R10]}, callOptions=1, nodes=[0, 1])
    exit_case("no call options", {"result": 1, "events": []}, callerNode=3, nodes=[0, 1])
    exit_case("display bit 1 unattached", {"result": 1, "events": []}, displayOptions=2)
    for name, fields in (("display bit 0", {"displayOptions": 1}),
                         ("display bit 1 attached", {"displayOptions": 2, "debugAttachment": 0x1000}),
                         ("deallocate", {"deallocate": 1}), ("debug switch", {"debugSwitch": 1})):
        exit_case(name, {"result": 0, "events": [{"event": "request", "code": 11}]}, **fields)
    exit_case("10 then 11", {"result": 0, "events": [R10, {"event": "request", "code": 11}]},
              callOptions=1, callerNode=1, deallocate=1)

    # NodeCheck.
    R21 = {"event": "request", "code": 21}

    def notice(bits=0):
        return {"event": "notice", "a": 5, "b": 6, "bits": bits}

    common = {"a": 5, "b": 6, "qe": 3, "node": 2, "previous": 1, "pauseNode": 9}
    node_case("mode 2 breakpoint", {"result": 1, "pausedList": [3, 4], "pausedQueue": [4, 3],
                                    "events": [notice(2), R21], "nodes": [0, 0, 2]},
              mode=2, nodes=[0, 0, 2], pausedList=[4], pausedQueue=[4], **common)
    node_case("mode 2 without", {"result": 0, "events": [], "pausedList": [], "nodes": [0, 0, 0x01]},
              mode=2, nodes=[0, 0, 0x01], **common)
    node_case("mode 2 reached", {"result": 0, "nodes": [0, 0x40, 0x08]}, mode=2, nodes=[0, 0, 0x2C], **common)
    node_case("mode 2 previous 0", {"nodes": [0, 0, 0]}, mode=2, nodes=[0, 0, 0x04],
              **dict(common, previous=0))
    # Mode 0: R = F & 0x50 (bit 6 too, which it clears), then bits 2 and 5 go.
    node_case("mode 0 reason", {"result": 1, "pausedList": [], "pausedQueue": [3], "nodes": [0, 0, 0x10],
                                "events": [notice(), {"event": "request", "code": 14, "reason": 0x50,
                                                      "node": 9, "flag": 0x54}]},
              mode=0, nodes=[0, 0, 0x74], **common)
    node_case("mode 0 bit 6", {"result": 1, "nodes": [0, 0, 0],
                               "events": [notice(), {"event": "request", "code": 14, "reason": 0x40,
                                                     "node": 9, "flag": 0x40}]},
              mode=0, nodes=[0, 0, 0x40], **common)
    node_case("mode 1 keeps bit 6", {"result": 0, "nodes": [0, 0, 0x40], "events": []},
              mode=1, nodes=[0, 0, 0x40], **common)
    node_case("mode 0 step", {"result": 1, "pausedQueue": [3],
                              "events": [notice(), {"event": "request", "code": 14, "reason": 0, "node": 9,
                                                    "flag": 1}]},
              mode=0, nodes=[0, 0, 0x01], **common)
    node_case("mode 0 breakpoint", {"result": 1, "pausedList": [3], "pausedQueue": [3],
                                    "events": [notice(2), R21], "nodes": [0, 0, 0x02]},
              mode=0, nodes=[0, 0, 0x02], **common)
    node_case("mode 0 not", {"result": 0, "events": [], "nodes": [0, 0, 0x28], "pausedQueue": []},
              mode=0, nodes=[0, 0, 0x28], **common)
    node_case("mode 1 reason", {"result": 1, "nodes": [0, 0, 0x08],
                                "events": [notice(), {"event": "request", "code": 14, "reason": 0x08,
                                                      "node": 2, "flag": 0}]},
              mode=1, nodes=[0, 0, 0x08], **common)
    node_case("mode 1 bit 2", {"result": 1, "nodes": [0, 0, 0x40],
                               "events": [notice(), {"event": "request", "code": 14, "reason": 0x24,
                                                     "node": 9, "flag": 0x44}]},
              mode=1, nodes=[0, 0, 0x64], **common)
    node_case("mode 1 ignores 0x50 but bit 4", {"result": 1, "nodes": [0, 0, 0x50],
                                                "events": [notice(), {"event": "request", "code": 14,
                                                                      "reason": 0x10, "node": 9,
                                                                      "flag": 0x50}]},
              mode=1, nodes=[0, 0, 0x50], **common)
    node_case("breakpoint and step", {"result": 1, "pausedList": [3], "pausedQueue": [3],
                                      "events": [notice(2), {"event": "request", "code": 14, "reason": 0,
                                                             "node": 9, "flag": 1}]},
              mode=1, nodes=[0, 0, 0x03], **common)
    node_case("already listed", {"pausedList": [3], "pausedQueue": [3],
                                 "events": [{"event": "check", "line": 1772, "text": "already on hilitelist?"},
                                            notice(2), R21]},
              mode=2, nodes=[0, 0, 2], pausedList=[3], **common)
    node_case("mode 3", {"result": 0, "fault": {"source": "kernel", "line": 1499}, "nodes": [0, 0, 3],
                         "events": []},
              mode=3, nodes=[0, 0, 3], **common)
    node_case("no table", {"result": 0, "nodes": None, "events": []}, mode=0, **common)
    node_case("past the table", {"result": 0, "nodes": [0, 3]}, mode=1, nodes=[0, 3], **common)

    # Over all of U: bit 2 never in the step byte; the debug byte set
    # whenever the step byte has bit 0; and highlight means step bits 0, 1.
    for u in range(1 << 16):
        r = enter({"F": (u << 16) | 1})
        if r["stepByte"] & 4 or (r["stepByte"] & 1 and not r["debugByte"]) or \
                (r["highlight"] and r["stepByte"] & 3 != 3):
            failures.append("U %#x: %r" % (u, r))
            break

    # The line protocol.
    import io
    out = io.StringIO()
    serve(io.StringIO('{"op":"exit","deallocate":1}\n\n{"op":"x"}\n{"op":"enter","F":-1}\nnot json\n'), out)
    lines = out.getvalue().splitlines()
    if len(lines) != 4 or json.loads(lines[0])["result"] != 0 or "error" not in json.loads(lines[1]) or \
            "error" not in json.loads(lines[2]) or "error" not in json.loads(lines[3]):
        failures.append("protocol: %r" % lines)

    for f in failures:
        sys.stderr.write(f + "\n")
    print("dsdebug_model self-test: %s" % ("FAILED" if failures else "ok"))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == []:
        return serve(sys.stdin, sys.stdout)
    if argv[1:] == ["--self-test"]:
        return self_test()
    if argv[1:] in (["--help"], ["-h"]):
        with open(__file__) as f:
            for line in f:
                if line.startswith("#!"):
                    continue
                if not line.startswith("#"):
                    break
                sys.stdout.write(line[2:] if line.startswith("# ") else line[1:])
        return 0
    sys.stderr.write("usage: dsdebug_model.py [--self-test | --help]\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
