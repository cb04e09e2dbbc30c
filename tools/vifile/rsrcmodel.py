"""What the resource manager's reader must make of a file, by the format's
rules for opening and loading: the error codes an open may give (read-only
mapped or read, read-write) and, for every reference, what loading it
gives. The writer states these expectations in the manifests of its
malformed files; the self-test also reads every canonical file back with it.

Where the rules leave the reader a choice, every allowed answer is listed:
6 or 13 for lists outside the map; 0, 6 or 13 for a duplicated type or
unsorted ids, which the rules neither require nor refuse; 6 besides 0 where
one word of the map would be converted twice (lists that overlap each
other, the type list or the map's head) or a name lies over converted
words, since the reader converts the map's words in place; and 0 besides
6 or 13 for a count word of 0xFFFFFFFF, which older writers store for an
empty list (the number minus 1 in 32 bits) and the format's reading takes
as 2^32."""
import struct

NOT_RSRC, MAP_MISMATCH, TRUNCATED, NOT_FOUND = 13, 6, 4, 15


class Opened:
    def __init__(self):
        self.codes = [0]         # what the open may answer
        self.start = 0
        self.refs = []           # (type, id, name or None, attrs, codes, data or None)
        self.types = []


def _header(b, at):
    if at < 0 or at + 32 > len(b):
        return None
    h = b[at:at + 32]
    magic, le, ver = h[0:4], h[4:6], struct.unpack(">H", h[6:8])[0]
    if magic != b"RSRC" or not ((ver >= 3 and le == b"\r\n") or ver == 2):
        return None
    return h


def open_file(b, readonly=True):
    """An Opened whose codes are the answers the open may give; when 0 is
    among them, refs lists what loading each reference gives."""
    o = Opened()
    n = len(b)
    h = _header(b, 0)
    start = 0
    if h is None:
        if not readonly or n < 4:
            o.codes = [NOT_RSRC]
            return o
        start = struct.unpack("<I", b[n - 4:])[0]
        h = _header(b, start)
        if h is None:
            o.codes = [NOT_RSRC]
            return o
    o.start = start
    mo, ms, do, ds = struct.unpack(">IIII", h[16:32])
    mo += start
    do += start
    if ms == 0:
        return o
    if mo + ms > n:
        # Read from the file the map cannot be read (4); mapped, it does
        # not lie inside the file (13).
        o.codes = [TRUNCATED, NOT_RSRC] if readonly else [TRUNCATED]
        return o
    m = b[mo:mo + ms]
    if ms < 52:
        o.codes = [0, MAP_MISMATCH, NOT_RSRC]
        return o
    if m[0:16] != h[0:16]:
        o.codes = [MAP_MISMATCH]
        return o
    tl_s, nl_s = struct.unpack(">ii", m[44:52])
    if tl_s > ms or nl_s > ms:
        o.codes = [MAP_MISMATCH]
        return o
    tl, nl = tl_s & 0xFFFFFFFF, nl_s & 0xFFFFFFFF
    outside = [MAP_MISMATCH, NOT_RSRC]
    if tl + 4 > ms:
        o.codes = outside
        return o
    # Counts are stored less one. Read in 64 bits 0xFFFFFFFF is 2^32, past
    # any map; in 32 bits it is 0, the empty list older writers store. Both
    # readings are allowed.
    empty_word = False
    ntypes = struct.unpack(">I", m[tl:tl + 4])[0] + 1
    if ntypes == 1 << 32:
        ntypes, empty_word = 0, True
    if tl + 4 + 12 * ntypes > ms:
        o.codes = outside
        return o
    # Words the reader converts in place: the header copy's version and
    # offsets, the map's five words, the type count, each entry's count and
    # offset, every reference.
    words = [(6, 8), (16, 52), (tl, tl + 4)] + [(tl + 8 + 12 * j, tl + 16 + 12 * j) for j in range(ntypes)]
    names = []
    lists = []
    for j in range(ntypes):
        t, cnt, off = struct.unpack(">4sII", m[tl + 4 + 12 * j:tl + 16 + 12 * j])
        cnt += 1
        if cnt == 1 << 32:
            cnt, empty_word = 0, True
        at = tl + off
        if at + 20 * cnt > ms:
            o.codes = outside
            return o
        if cnt:
            words.append((at, at + 20 * cnt))
        refs = [struct.unpack(">iiIII", m[at + 20 * k:at + 20 * k + 20]) for k in range(cnt)]
        for rid, noff, attrs, doff, slot in refs:
            if noff != -1:
                p = nl + noff
                if noff < 0 or p >= ms or p + 1 + m[p] > ms:
                    o.codes = outside
                    return o
                names.append((p, p + 1 + m[p]))
        lists.append((t, refs))
    o.types = [t for t, _ in lists]
    def increasing(refs):
        ids = [r[0] for r in refs]
        return all(a < b for a, b in zip(ids, ids[1:]))

    doubtful = len(set(o.types)) != len(o.types) or not all(increasing(refs) for _, refs in lists)
    if doubtful:
        # Neither required nor refused by the rules: a reader may refuse it.
        o.codes = [0, MAP_MISMATCH, NOT_RSRC]
    if _shared(words, names):
        # Converted twice, or read as a name after conversion: the reader
        # may refuse the map rather than read what the words become.
        o.codes = sorted(set(o.codes) | {MAP_MISMATCH})
    if empty_word:
        o.codes = sorted(set(o.codes) | {MAP_MISMATCH, NOT_RSRC})
    for j, (t, refs) in enumerate(lists):
        first = o.types.index(t)
        ordered = increasing(refs)
        for rid, noff, attrs, doff, slot in refs:
            name = None
            if noff != -1:
                p = nl + noff
                name = bytes(m[p + 1:p + 1 + m[p]])
            data = None
            if doff + 4 > ds or do + doff + 4 > n:
                codes = [TRUNCATED]
            else:
                ln = struct.unpack(">I", b[do + doff:do + doff + 4])[0]
                if doff + 4 + ln > ds or do + doff + 4 + ln > n:
                    codes = [TRUNCATED]
                else:
                    codes = [0]
                    data = bytes(b[do + doff + 4:do + doff + 4 + ln])
            if first != j:
                codes, data = [NOT_FOUND], None   # the search stops at the type's first entry
            elif not ordered:
                codes = sorted(set(codes + [NOT_FOUND]))  # a binary search may miss it
            o.refs.append((t, rid, name, attrs, codes, data))
    return o


def _shared(words, names):
    """Whether two converted word ranges overlap or a name lies over one."""
    w = sorted(words)
    end = 0
    for a, b in w:
        if a < end:
            return True
        end = max(end, b)
    return any(a < wb and wa < b for a, b in names for wa, wb in w)


def expectations(b):
    """(words, codes, sha or None) lines for a manifest."""
    from .common import sha256
    ro = open_file(b, True)
    rw = open_file(b, False)
    out = [(("open", "ro"), ro.codes, None), (("open", "rw"), rw.codes, None)]
    if 0 in ro.codes:
        for t, rid, name, attrs, codes, data in ro.refs:
            out.append((("get", t, rid), codes, sha256(data) if data is not None else None))
    return out
