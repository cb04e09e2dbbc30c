// The data-space images and what the set-up must make of them. Two
// set-ups are described here: the compiled one (kinds 1, 2, 4, 6, 7), which
// reads the procedure header, and the default one of proxy-caller VIs
// (kind 8), whose data space is a cluster of the VI's data, the parameter
// table and the connector values. Each image is laid out as a list of
// regions, placed by the cluster rules of data (each region aligned for
// its type), so that one list gives both the data offsets and, for
// TDMode::cluster, the TD offsets.
#include "tests/codegen/dsimage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tests/codegen/idioms.h"

namespace codegen {

namespace {

// BuildSetupImage turns a SetupSpec into the bytes of a data space, its type descriptors and a
// SetupLayout of offsets, by way of BuildCompiled or BuildProxy. Expected combines the spec, those
// offsets and the real base addresses into a list of fields with the values a set-up must leave.
// Check compares the bytes before and after a set-up with that list and, past the header, reports
// changes the list does not name. Layout and expectation share the spec, the offsets and the
// measuring functions, so a change to one side has to be followed on the other. The functions in
// setupfix supply the specs, valid and malformed.
typedef std::vector<uint8_t> Bytes;

// ---- TDs: u16 size, u8 type code, u8 flags, then the code's fields ----

void Put16(Bytes& b, uint16_t v) {
    // Low byte first, as Get16 reads it back.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Appends and so grows the vector; Put32At below overwrites in place.
void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes TDOf(uint8_t code, const Bytes& body) {
    Bytes td;
    // The size word counts its own four header bytes and has 16 bits, so the limit is tested
    // before the cast could cut it. An I32 gives the bytes 04 00 03 00.
    if (4 + body.size() > 0xFFFF) throw CodegenError("a TD longer than 65535 bytes");
    Put16(td, static_cast<uint16_t>(4 + body.size()));
    td.push_back(code);
    td.push_back(0);
    td.insert(td.end(), body.begin(), body.end());
    return td;
}

namespace code {
// A code that ends up in a data region needs a case in MeasureTD, which throws on others. ConPane
// is never measured.
constexpr uint8_t Void = 0x00, I16 = 0x02, I32 = 0x03, U8 = 0x05, DBL = 0x0A, EXT = 0x0B, CDB = 0x0D;
constexpr uint8_t Boolean = 0x21, String = 0x30, Path = 0x32, Array = 0x40, Cluster = 0x50, Variant = 0x53;
constexpr uint8_t WDT = 0x54, Block = 0x60, ConPane = 0xF0;
}  // namespace code

// A type without fields of its own: the TD is the 4-byte header alone.
Bytes Num(uint8_t c) { return TDOf(c, {}); }
Bytes LengthWord(uint8_t c) {
    Bytes body;
    Put32(body, 0xFFFFFFFFu);  // variable length
    return TDOf(c, body);
}
// One dimension of variable length, then the element's TD in line. An array of I32 takes 4 + 2 + 4
// + 4 = 14 bytes.
Bytes ArrayOf(const Bytes& elem) {
    Bytes body;
    Put16(body, 1);
    Put32(body, 0xFFFFFFFFu);
    body.insert(body.end(), elem.begin(), elem.end());
    return TDOf(code::Array, body);
}
// The element TDs follow the count without gaps, the first at byte 6, and each is found by adding
// the size word of the one before. MeasureTD, ElementOffset and Place all count on that 6.
Bytes ClusterOf(const std::vector<Bytes>& elems) {
    Bytes body;
    Put16(body, static_cast<uint16_t>(elems.size()));
    for (const Bytes& e : elems) body.insert(body.end(), e.begin(), e.end());
    return TDOf(code::Cluster, body);
}
// Stands for n data bytes of alignment 1. The TD is 8 bytes long whatever n is, so even a very
// large block costs nothing to describe.
Bytes BlockOf(uint32_t n) {
    Bytes body;
    Put32(body, n);
    return TDOf(code::Block, body);
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is made unsigned before the shift, since shifting it as an int could reach the sign
// bit.
uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// Works for any alignment, not just powers of two, but not for 0: 13 at alignment 4 gives 16.
uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }

// Data size and alignment of a TD the builder wrote, under the data
// alignment A (1 or less packs everything): each element aligned for its
// type, a cluster aligned for its largest element, the cap applied to all.
struct Measure {
    uint32_t size;
    // At least 1 in every result of MeasureTD, so RoundUp never divides by zero.
    uint32_t align;
};

// Works from the type code at byte 2 and calls itself for nested types. `td` must point at a whole
// TD, because the walk relies on the size words inside it.
Measure MeasureTD(const uint8_t* td, int32_t A) {
    // With A = 4 a DBL keeps its 8 bytes but is aligned to 4; with A = 1 every type is packed.
    auto cap = [&](uint32_t a) { return A <= 1 ? 1u : std::min(a, static_cast<uint32_t>(A)); };
    switch (td[2]) {
        case code::Void: return {0, 1};
        case code::U8:
        case code::Boolean: return {1, 1};
        case code::I16: return {2, cap(2)};
        case code::I32: return {4, cap(4)};
        case code::DBL: return {8, cap(8)};
        case code::EXT: return {10, cap(2)};
        case code::CDB: return {16, cap(8)};
        // These values are handles in the data space, 4 bytes each, whatever they hold.
        case code::String:
        case code::Path:
        case code::Array:
        case code::Variant: return {4, cap(4)};
        case code::Block: return {Get32(td + 4), 1};
        // The wrapped cluster starts after the 4-byte header and one 16-bit word.
        case code::WDT: return MeasureTD(td + 6, A);
        // The cluster of U8, I32 and string puts its elements at 0, 4 and 8 under alignment 4 or
        // more and takes 12 bytes; under alignment 1 they lie at 0, 1 and 5 and take 9. An empty
        // cluster has size 0 and alignment 1.
        case code::Cluster: {
            uint32_t n = Get16(td + 4), off = 0, align = 1;
            const uint8_t* p = td + 6;
            for (uint32_t i = 0; i < n; ++i, p += Get16(p)) {
                Measure m = MeasureTD(p, A);
                off = RoundUp(off, m.align) + m.size;
                align = std::max(align, m.align);
            }
            // Rounding the end up to the alignment lets copies of the cluster lie back to back
            // with each one aligned.
            return {RoundUp(off, align), align};
        }
    }
    throw CodegenError("a TD code the builder does not write");
}

// The offset of element i within a cluster's data.
uint32_t ElementOffset(const Bytes& cluster, uint32_t index, int32_t A) {
    uint32_t off = 0;
    const uint8_t* p = cluster.data() + 6;
    for (uint32_t i = 0;; ++i, p += Get16(p)) {
        Measure m = MeasureTD(p, A);
        off = RoundUp(off, m.align);
        if (i == index) return off;
        off += m.size;
    }
}

// ---- regions ----

enum class RegionKind : uint8_t {
    header,
    procHeader,
    filler,
    clumps,
    nodes,
    signals,
    dcos,
    params,
    lists,
    bytes,
    tableD,
    tableE,
    slot,
    transfer,
    values,  // kind 8: the connector values
};

// Make fills in the type, size and alignment. The two offsets stay 0 until Place has run over the
// final list, so nothing may read them earlier.
struct Region {
    RegionKind kind;
    Bytes td;
    uint32_t index = 0;  // the dco of a slot or transfer record
    uint32_t size = 0;   // data size
    uint32_t align = 1;
    uint32_t offset = 0;    // data offset
    uint32_t tdOffset = 0;  // where its TD starts in the data space's cluster TD
};

Region Make(RegionKind k, Bytes td, int32_t A, uint32_t index = 0) {
    // Measured before the TD is moved into the region, which empties the parameter.
    Measure m = MeasureTD(td.data(), A);
    Region r;
    r.kind = k;
    r.td = std::move(td);
    r.index = index;
    r.size = m.size;
    r.align = m.align;
    return r;
}

// Alignment 1 makes it take exactly n bytes directly behind the region before it.
Region Filler(uint32_t n) { return Make(RegionKind::filler, BlockOf(n), 1); }

const char* RegionName(RegionKind k) {
    switch (k) {
        case RegionKind::header: return "header";
        case RegionKind::procHeader: return "procedure header";
        case RegionKind::filler: return "filler";
        case RegionKind::clumps: return "clump QEs";
        case RegionKind::nodes: return "node table";
        case RegionKind::signals: return "table C";
        case RegionKind::dcos: return "dco table";
        case RegionKind::params: return "parameter table";
        case RegionKind::lists: return "lists";
        case RegionKind::bytes: return "byte table";
        case RegionKind::tableD: return "table D";
        case RegionKind::tableE: return "table E";
        case RegionKind::slot: return "pointer slot";
        case RegionKind::transfer: return "transfer record";
        case RegionKind::values: return "connector values";
    }
    return "?";
}

// Places the regions one after the other by the cluster rules.
void Place(std::vector<Region>& rs) {
    // TD offsets start behind the cluster's size, code, flags and count. Since a block's TD has 8
    // bytes, the header, the procedure header and the first filler get TD offsets 6, 14 and 22.
    uint32_t off = 0, tdOff = 6;
    for (Region& r : rs) {
        off = RoundUp(off, r.align);
        r.offset = off;
        r.tdOffset = tdOff;
        off += r.size;
        tdOff += static_cast<uint32_t>(r.td.size());
    }
}

// Moves the regions of kind k (one of them when `index` is given) behind
// all others.
void MoveLast(std::vector<Region>& rs, RegionKind k, int64_t index = -1) {
    // The predicate is true for regions that stay in front. The partition is stable, so the
    // remaining regions keep their order, which decides their offsets.
    std::stable_partition(rs.begin(), rs.end(), [&](const Region& r) {
        return !(r.kind == k && (index < 0 || r.index == static_cast<uint32_t>(index)));
    });
}

// The pointer goes into the vector and is good only until regions are added or moved. Tables are
// made with index 0, which the default finds; nullptr means that the spec asked for no such
// region.
Region* Find(std::vector<Region>& rs, RegionKind k, uint32_t index = 0) {
    for (Region& r : rs)
        if (r.kind == k && r.index == index) return &r;
    return nullptr;
}

// The caller makes sure that four bytes from `at` are there; near the end of a cut image that
// takes a test first.
void Put32At(Bytes& b, uint32_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16At(Bytes& b, uint32_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

constexpr uint32_t kJunk = 0xEEEEEEEEu;  // written-only dco fields before set-up
// The node table must come out as all 0 and the byte table as all 1, so neither may start that
// way. The other three fills mark tables that must come through unchanged.
constexpr uint8_t kNodeFill = 0xA5, kByteFill = 0xA5, kSignalFill = 0x5C, kTableDFill = 0x5D, kTableEFill = 0x5E;

// Used to write copy 1 and again in Expected to say what copy 4 must hold. The low bit is set so
// that no byte is 0: dco 1, byte 2 gives 0x52, which becomes 0x53.
uint8_t Copy1Pattern(uint32_t dcoIndex, uint32_t k) { return static_cast<uint8_t>(0x40 + 16 * dcoIndex + k) | 1; }

// Decides which builder a form belongs to. BuildSetupImage refuses a form that does not fit the
// kind, and Malformed picks its base fixture by it, so a new kind-8 form must be named here.
bool IsKind8Malform(SetupMalform m) {
    return m == SetupMalform::kind8NotThreeElements || m == SetupMalform::kind8AliasPastPane ||
           m == SetupMalform::kind8PastHandle;
}

struct ArrayFields {
    uint32_t elemSize;
    uint8_t header, dims;
};
// Only the plain arrays have these fields; for other values, strings included, all three are 0.
// The header is 4 even where the elements take 8 bytes.
ArrayFields ArrayFieldsOf(Value v) {
    switch (v) {
        case Value::i32Array:
        case Value::stringArray: return {4, 4, 1};
        case Value::dblArray: return {8, 4, 1};
        default: return {0, 0, 0};
    }
}

// The valid case, none, is left out, and the last three are the forms that IsKind8Malform accepts.
const SetupMalform kAllMalforms[] = {
    SetupMalform::nodesOffsetPast,     SetupMalform::nodesCountPast,        SetupMalform::signalsOffsetPast,
    SetupMalform::signalsCountPast,    SetupMalform::dcosOffsetPast,        SetupMalform::dcosCountPast,
    SetupMalform::clumpsOffsetPast,    SetupMalform::clumpsCountPast,       SetupMalform::paramsOffsetPast,
    SetupMalform::listsOffsetPast,     SetupMalform::listsCountPast,        SetupMalform::bytesOffsetPast,
    SetupMalform::bytesCountPast,      SetupMalform::transferPast,          SetupMalform::slotPast,
    SetupMalform::tableAt311,          SetupMalform::tdDoesNotConvert,      SetupMalform::kind16,
    SetupMalform::listIndexAtDcoCount, SetupMalform::list6AtConnectorCount, SetupMalform::ownCopyPastCode,
    SetupMalform::beforePanelPastCode, SetupMalform::afterPanelPastCode,    SetupMalform::oneElementCluster,
    SetupMalform::dcoTableAtZero,      SetupMalform::kind8NotThreeElements, SetupMalform::kind8AliasPastPane,
    SetupMalform::kind8PastHandle,
};

// The code every compiled fixture carries: the init entry (codeStart, then
// slot 435), a top-level chunk that finishes by step 5, stubs for the three
// entries, the kind-15 copy procedure and the two panel hooks.
void BuildFixtureCode(SetupImage& im) {
    Emitter e;
    // The labels exist before any code is written, because the init entry names `start` ahead of
    // the place where it is bound.
    Label init = e.NewLabel(), start = e.NewLabel(), entry = e.NewLabel(), alt = e.NewLabel(), main = e.NewLabel();
    Label copy = e.NewLabel(), before = e.NewLabel(), after = e.NewLabel();
    e.Bind(init);
    InitEntry(e, start, true);
    e.Bind(start);
    FinishByStep(e, ChunkReturn::ret);
    e.Bind(entry);
    UnusedEntry(e, 1);
    e.Bind(alt);
    UnusedEntry(e, 2);
    e.Bind(main);
    UnusedEntry(e, 3);
    e.Bind(copy);
    DcoCopyProcedure(e);
    e.Bind(before);
    // The two hooks are given different user words, U6 and U7.
    PanelHook(e, static_cast<int32_t>(ds::U(6)));
    e.Bind(after);
    PanelHook(e, static_cast<int32_t>(ds::U(7)));
    // The block must be built before the offsets are read, since LabelOffset looks them up in the
    // finished block. Its size later serves as the first code offset that is out of range.
    im.code = BuildBlock(e, init);
    im.codeStart = im.code.LabelOffset(start);
    im.entry = im.code.LabelOffset(entry);
    im.altEntry = im.code.LabelOffset(alt);
    im.mainEntry = im.code.LabelOffset(main);
    im.copyProc = im.code.LabelOffset(copy);
    im.beforePanel = im.code.LabelOffset(before);
    im.afterPanel = im.code.LabelOffset(after);
}

// All flag words come first and all value TDs after them, hence two loops over the pane. Two I32
// terminals give 4 + 2 + 2 + 4 + 8 = 20 bytes.
Bytes ConPaneOf(const std::vector<TerminalSpec>& pane) {
    Bytes body;
    Put16(body, static_cast<uint16_t>(pane.size()));
    Put16(body, 0);  // pane word
    for (const TerminalSpec& t : pane) Put16(body, t.flags);
    for (const TerminalSpec& t : pane) {
        Bytes td = ValueTD(t.value);
        body.insert(body.end(), td.begin(), td.end());
    }
    return TDOf(code::ConPane, body);
}

// The region for a transfer record: a cluster of the 12-byte header, the
// value (copy 0) and the four further copies as one block.
Bytes TransferTD(Value v, int32_t A) {
    // The further copies are one block of alignment 1, so copy k lies at copy 0 plus k times the
    // size. For a DBL under alignment 8, copy 0 is at record + 16 and copy 4 at record + 48.
    uint32_t size = MeasureTD(ValueTD(v).data(), A).size;
    return ClusterOf({BlockOf(xfer::kHeaderSize), ValueTD(v), BlockOf((dco::kCopies - 1) * size)});
}

// ---- the compiled set-up ----

void BuildCompiled(SetupImage& im) {
    const SetupSpec& s = im.spec;
    const int32_t A = s.alignment;
    const SetupMalform m = s.malform;
    // The filler behind the clump QEs is what they leave of the fixture area, computed in unsigned
    // arithmetic, so their number has to be bounded first.
    if (s.clumps > ds::kMaxClumps) throw CodegenError("at most 8 clump QEs in a fixture");
    const uint32_t ndco = static_cast<uint32_t>(s.dcos.size());
    // Lists are numbered from 1. They share one region and lie in it back to back.
    uint32_t listTotal = 0;
    for (uint32_t k = 1; k <= ph::kLists; ++k) listTotal += static_cast<uint32_t>(s.lists[k].size());

    BuildFixtureCode(im);

    // Regions in data order: the header, the procedure header at 312, the
    // fixture's user area with the clump QEs at their usual place, then the
    // tables, the slots and the transfer records.
    std::vector<Region> rs;
    rs.push_back(Make(RegionKind::header, BlockOf(ds::kHeaderSize), A));
    rs.push_back(Make(RegionKind::procHeader, BlockOf(ph::kSize), A));
    rs.push_back(Filler(ds::kClumpArray - ds::kProcHeader - ph::kSize));
    if (s.clumps) rs.push_back(Make(RegionKind::clumps, BlockOf(qe::kSize * s.clumps), A));
    // Brings the user area to its full fixture size for any number of clumps, so the tables start
    // at the same place with and without them.
    rs.push_back(Filler(ds::kFixtureSize - ds::kClumpArray - qe::kSize * s.clumps));
    // A table without elements gets no region. Its offset then stays 0, and Expected reads that as
    // no table.
    if (s.nodes) rs.push_back(Make(RegionKind::nodes, BlockOf(4 * s.nodes), A));
    if (s.signals) rs.push_back(Make(RegionKind::signals, BlockOf(8 * s.signals), A));
    if (ndco) rs.push_back(Make(RegionKind::dcos, BlockOf(dco::kSize * ndco), A));
    // Sized by the connector count, which some fixtures make different from the number of pane
    // terminals.
    if (s.paramTable) rs.push_back(Make(RegionKind::params, BlockOf(ptab::Size(s.connectors)), A));
    if (listTotal) rs.push_back(Make(RegionKind::lists, BlockOf(4 * listTotal), A));
    if (s.bytes) rs.push_back(Make(RegionKind::bytes, BlockOf(s.bytes), A));
    if (s.tableD) rs.push_back(Make(RegionKind::tableD, BlockOf(s.tableD), A));
    if (s.tableE) rs.push_back(Make(RegionKind::tableE, BlockOf(s.tableE), A));
    // The region's index is the dco's number, by which Find gets it back; dcos without a slot
    // leave gaps in the numbering.
    for (uint32_t j = 0; j < ndco; ++j)
        if (s.dcos[j].slot) rs.push_back(Make(RegionKind::slot, BlockOf(4), A, j));
    for (uint32_t j = 0; j < ndco; ++j) {
        Region r = Make(RegionKind::transfer, TransferTD(s.dcos[j].value, A), A, j);
        // The TD is replaced after measuring, so the record keeps its size and place, and only the
        // structure of its type is wrong.
        if (m == SetupMalform::oneElementCluster && j == 0) r.td = ClusterOf({BlockOf(r.size)});
        // Both sizes are read before the region is moved away. A u8 record has 12 + 1 + 4 = 17
        // data bytes but a TD of 6 + 8 + 4 + 8 = 26, so in identity mode 9 bytes of filler follow
        // it.
        uint32_t tdSize = static_cast<uint32_t>(r.td.size());
        uint32_t size = r.size;
        rs.push_back(std::move(r));
        // Identity mode keeps each record's TD at its data offset: leave
        // room for it.
        if (s.mode == TDMode::identity && tdSize > size) rs.push_back(Filler(tdSize - size));
    }

    // A region running one byte past the handle: last in the handle, moved
    // up by a byte (offset) or one element longer than what is there (count).
    struct Past {
        SetupMalform malform;
        RegionKind kind;
        bool count;
        // The size of the one element too many; the offset forms do not use it.
        uint32_t elem;
    };
    const Past pasts[] = {
        {SetupMalform::nodesOffsetPast, RegionKind::nodes, false, 4},
        {SetupMalform::nodesCountPast, RegionKind::nodes, true, 4},
        {SetupMalform::signalsOffsetPast, RegionKind::signals, false, 8},
        {SetupMalform::signalsCountPast, RegionKind::signals, true, 8},
        {SetupMalform::dcosOffsetPast, RegionKind::dcos, false, dco::kSize},
        {SetupMalform::dcosCountPast, RegionKind::dcos, true, dco::kSize},
        {SetupMalform::clumpsOffsetPast, RegionKind::clumps, false, qe::kSize},
        {SetupMalform::clumpsCountPast, RegionKind::clumps, true, qe::kSize},
        {SetupMalform::paramsOffsetPast, RegionKind::params, false, 8},
        {SetupMalform::listsOffsetPast, RegionKind::lists, false, 4},
        {SetupMalform::listsCountPast, RegionKind::lists, true, 4},
        {SetupMalform::bytesOffsetPast, RegionKind::bytes, false, 1},
        {SetupMalform::bytesCountPast, RegionKind::bytes, true, 1},
        {SetupMalform::transferPast, RegionKind::transfer, false, 0},
        {SetupMalform::slotPast, RegionKind::slot, false, 0},
    };
    // Stays null for valid images and for bad forms whose handle has its proper size.
    const Past* past = nullptr;
    for (const Past& p : pasts)
        if (p.malform == m) past = &p;
    if (past) {
        // -1 moves the whole kind, which for a table is its one region. Slots and transfer records
        // exist once per dco, so one of them has to be named.
        int64_t index = -1;
        if (past->kind == RegionKind::transfer) index = ndco - 1;
        if (past->kind == RegionKind::slot) {
            // Ends with the last dco that has a slot.
            for (uint32_t j = 0; j < ndco; ++j)
                if (s.dcos[j].slot) index = j;
        }
        // Without such a region the image would come out valid although it is marked as refused.
        if (!Find(rs, past->kind, index < 0 ? 0 : static_cast<uint32_t>(index)))
            throw CodegenError(std::string("no ") + RegionName(past->kind) + " to put past the handle");
        // Drop the identity-mode room behind a moved transfer record: the
        // record is last, so its TD lies past every other one anyway.
        if (past->kind == RegionKind::transfer && rs.back().kind == RegionKind::filler) rs.pop_back();
        MoveLast(rs, past->kind, index);
        // The single filler byte goes in front of the region just moved to the end, so that its
        // offset is no longer where the region before it stops.
        if (!past->count) rs.insert(rs.end() - 1, Filler(1));
    }
    // The bad forms write data offsets such as 311 straight into TD words, which needs the two
    // offsets to be equal.
    if (s.mode == TDMode::cluster && m != SetupMalform::none)
        throw CodegenError("the malformed images are laid out with identity TD offsets");
    // From here on the list of regions must not change, because the lambdas below hand out the
    // offsets set now.
    Place(rs);
    uint32_t end = rs.back().offset + rs.back().size;
    uint32_t size = end;
    // Three nodes need 12 bytes. The offset form leaves 11 of them in the handle; the count form
    // claims four nodes, 16 bytes, where 15 are present.
    if (past) size = past->count ? end + past->elem - 1 : end - 1;

    Bytes& b = im.bytes;
    b.assign(size, 0);
    // 0 can stand for an absent region because offset 0 belongs to the header and so to no table.
    auto region = [&](RegionKind k, uint32_t index = 0) -> uint32_t {
        Region* r = Find(rs, k, index);
        return r ? r->offset : 0;
    };
    // What a header or dco word holds for a region: its TD offset.
    auto tdOf = [&](RegionKind k, uint32_t index = 0) -> uint32_t {
        Region* r = Find(rs, k, index);
        if (!r) return 0;
        uint32_t t = s.mode == TDMode::identity ? r->offset : r->tdOffset;
        // Asking for a TD offset also records it for ConvertTD. A TD offset that was never written
        // into the image therefore does not convert.
        im.td[t] = r->offset;
        return t;
    };
    // Writes what fits: the cut-off bytes of a region past the handle are
    // not there.
    auto fill = [&](uint32_t at, uint32_t n, uint8_t v) {
        // Stops at the handle's end, which the offset forms place one byte inside the region.
        for (uint32_t i = 0; i < n && at + i < size; ++i) b[at + i] = v;
    };

    SetupLayout& L = im.at;
    L.nodes = region(RegionKind::nodes);
    L.signals = region(RegionKind::signals);
    L.dcos = region(RegionKind::dcos);
    L.clumps = region(RegionKind::clumps);
    L.params = region(RegionKind::params);
    L.lists = region(RegionKind::lists);
    L.bytes = region(RegionKind::bytes);
    L.tableD = region(RegionKind::tableD);
    L.tableE = region(RegionKind::tableE);
    // One entry per dco. The entry in `slot` stays 0 for a dco without one.
    L.transfer.assign(ndco, 0);
    L.copy0.assign(ndco, 0);
    L.slot.assign(ndco, 0);
    L.valueSize.assign(ndco, 0);
    for (uint32_t j = 0; j < ndco; ++j) {
        L.transfer[j] = region(RegionKind::transfer, j);
        // Repeats the placing that TransferTD's cluster implies: a record at 1000 with a DBL under
        // alignment 8 has its header end at 1012 and copy 0 at 1016.
        L.copy0[j] = RoundUp(L.transfer[j] + xfer::kHeaderSize, ValueAlign(s.dcos[j].value, A));
        L.valueSize[j] = ValueSize(s.dcos[j].value, A);
        if (s.dcos[j].slot) L.slot[j] = region(RegionKind::slot, j);
    }

    // The procedure header.
    const uint32_t P = ds::kProcHeader;
    // A later call for the same word replaces the earlier value, which the malformed TD offsets
    // further down make use of.
    auto hdr = [&](uint32_t off, uint32_t v) { Put32At(b, P + off, v); };
    // The comparison adds 1 to the count for that one form and 0 otherwise; the other count fields
    // work alike.
    hdr(ph::kNodeCount, s.nodes + (m == SetupMalform::nodesCountPast));
    hdr(ph::kNodeTD, tdOf(RegionKind::nodes));
    hdr(ph::kSignalCount, s.signals + (m == SetupMalform::signalsCountPast));
    // A 1 marks the table as present. Expected wants the table's data offset in this word after
    // the set-up; the parameter table and table D are marked the same way.
    hdr(ph::kSignalData, s.signals ? 1 : 0);
    hdr(ph::kSignalTD, tdOf(RegionKind::signals));
    hdr(ph::kDcoCount, ndco + (m == SetupMalform::dcosCountPast));
    hdr(ph::kDcoTD, tdOf(RegionKind::dcos));
    hdr(ph::kClumpCount, s.clumps + (m == SetupMalform::clumpsCountPast));
    hdr(ph::kClumpTD, tdOf(RegionKind::clumps));
    hdr(ph::kConnectorCount, s.connectors);
    hdr(ph::kParamData, s.paramTable ? 1 : 0);
    hdr(ph::kParamTD, tdOf(RegionKind::params));
    hdr(ph::kEntry, im.entry);
    hdr(ph::kAltEntry, im.altEntry);
    hdr(ph::kMainEntry, im.mainEntry);
    hdr(ph::kTableDData, s.tableD ? 1 : 0);
    hdr(ph::kTableDTD, tdOf(RegionKind::tableD));
    hdr(ph::kListsTD, tdOf(RegionKind::lists));
    // Under listsCountPast, list 7 claims one entry more than was laid out, and that entry starts
    // where its own entries end.
    for (uint32_t k = 1; k <= ph::kLists; ++k)
        hdr(ph::ListCount(k), static_cast<uint32_t>(s.lists[k].size()) + (m == SetupMalform::listsCountPast && k == 7));
    hdr(ph::kList4Refresh, s.list4Refresh);
    hdr(ph::kTableETD, tdOf(RegionKind::tableE));
    hdr(ph::kByteCount, s.bytes + (m == SetupMalform::bytesCountPast));
    hdr(ph::kByteTD, tdOf(RegionKind::bytes));
    // With real entries in list 7, only the added one lies past the handle.
    if (m == SetupMalform::listsCountPast && s.lists[7].empty()) throw CodegenError("list 7 is empty");

    // The tables' contents.
    fill(L.nodes, 4 * s.nodes, kNodeFill);
    fill(L.signals, 8 * s.signals, kSignalFill);
    fill(L.bytes, s.bytes, kByteFill);
    fill(L.tableD, s.tableD, kTableDFill);
    fill(L.tableE, s.tableE, kTableEFill);
    // Runs on through all the lists without a reset; Expected steps through them in the same way
    // to find where each one starts.
    uint32_t at = L.lists;
    for (uint32_t k = 1; k <= ph::kLists; ++k)
        for (uint32_t i = 0; i < s.lists[k].size(); ++i, at += 4) {
            uint32_t v = s.lists[k][i];
            // The first index out of range: with four dcos, 0 to 3 are good and 4 is not.
            if (i == 0 && k == 1 && m == SetupMalform::listIndexAtDcoCount) v = ndco;
            // List 6 holds connector numbers, so its limit is the connector count and not the dco
            // count.
            if (i == 0 && k == 6 && m == SetupMalform::list6AtConnectorCount) v = s.connectors;
            // Under listsOffsetPast the last entry is short of one byte and is left out whole.
            if (at + 4 <= size) Put32At(b, at, v);
        }
    // An empty list has no first entry to replace, so the bad form would never have been written.
    if (m == SetupMalform::listIndexAtDcoCount && s.lists[1].empty()) throw CodegenError("list 1 is empty");
    if (m == SetupMalform::list6AtConnectorCount && s.lists[6].empty()) throw CodegenError("list 6 is empty");

    // The dcos and their records.
    bool sawOwnCopy = false, sawBefore = false, sawAfter = false;
    for (uint32_t j = 0; j < ndco; ++j) {
        const DcoSpec& d = s.dcos[j];
        const uint32_t D = L.dcos + dco::kSize * j;
        // Applies to dcosOffsetPast, where the last dco lacks one byte and stays all zero.
        if (D + dco::kSize > size) break;  // a table past the handle: what is there is valid
        ArrayFields af = ArrayFieldsOf(d.value);
        Put16At(b, D + dco::kControlId, static_cast<uint16_t>(d.controlId));
        Put16At(b, D + dco::kTerminal, d.terminal);
        b[D + dco::kLockFlag] = d.lockFlag;
        b[D + dco::kKeepFifth] = d.keepFifth;
        b[D + dco::kNoShrinkOff] = d.noShrinkOff;
        b[D + dco::kConNum] = static_cast<uint8_t>(d.conNum);
        Put32At(b, D + dco::kTransfer, kJunk);
        Put32At(b, D + dco::kTransferTD, tdOf(RegionKind::transfer, j));
        Put32At(b, D + dco::kValueSize, kJunk);
        b[D + dco::kAltRefresh] = d.altRefresh;
        Put32At(b, D + dco::kCopy0, kJunk);
        Put32At(b, D + dco::kMtCopy, kJunk);
        // Unlike the table words this is a data offset already, and 0 means that the dco has no
        // slot.
        Put32At(b, D + dco::kSlot, L.slot[j]);
        Put32At(b, D + dco::kElemSize, af.elemSize);
        b[D + dco::kArrayHeader] = af.header;
        b[D + dco::kDims] = af.dims;
        // One past the kinds 0 to 15 that EveryCopyKind lays out, and given to the first dco only.
        b[D + dco::kKind] = (m == SetupMalform::kind16 && j == 0) ? 16 : d.kind;
        uint32_t own = 0, before = 0, after = 0;
        if (d.kind == 15) {
            // The code size is the first offset outside the block. Only the first kind-15 dco gets
            // it, and the flag also tells the check after the loop that one was found.
            own = (m == SetupMalform::ownCopyPastCode && !sawOwnCopy) ? im.code.size : im.copyProc;
            sawOwnCopy = true;
        }
        if (d.beforePanel) {
            before = (m == SetupMalform::beforePanelPastCode && !sawBefore) ? im.code.size : im.beforePanel;
            sawBefore = true;
        }
        if (d.afterPanel) {
            after = (m == SetupMalform::afterPanelPastCode && !sawAfter) ? im.code.size : im.afterPanel;
            sawAfter = true;
        }
        Put32At(b, D + dco::kOwnCopy, own);
        Put32At(b, D + dco::kBeforePanel, before);
        Put32At(b, D + dco::kAfterPanel, after);
        // What the slot holds before the set-up. The test leaves out the slot that slotPast cuts
        // short.
        if (d.slot && L.slot[j] + 4 <= size) Put32At(b, L.slot[j], d.slotHolds);
        // Copy 1 follows copy 0 at once. Values with handles keep zeros there, as a pattern would
        // read as a handle to nowhere; filling byte by byte keeps the limit at the handle's end.
        if (!ValueHasHandles(d.value))
            for (uint32_t k = 0; k < L.valueSize[j]; ++k) fill(L.copy0[j] + L.valueSize[j] + k, 1, Copy1Pattern(j, k));
    }
    if (m == SetupMalform::ownCopyPastCode && !sawOwnCopy) throw CodegenError("no kind-15 dco");
    if (m == SetupMalform::beforePanelPastCode && !sawBefore) throw CodegenError("no dco with a +52 hook");
    if (m == SetupMalform::afterPanelPastCode && !sawAfter) throw CodegenError("no dco with a +56 hook");

    // The malformed TD offsets.
    if (m == SetupMalform::tableAt311) {
        // 311 is the last header byte, just below the procedure header at 312.
        if (!s.nodes) throw CodegenError("no node table to put at 311");
        hdr(ph::kNodeTD, 311);
        // The offset is made to convert, so what is wrong is where the table lies and not the
        // conversion.
        im.td[311] = 311;
    }
    if (m == SetupMalform::tdDoesNotConvert) {
        // One byte past the node table's own offset. It must not be known to ConvertTD, or the
        // form would name a real element.
        uint32_t bad = Get32(&b[P + ph::kNodeTD]) + 1;
        if (im.td.count(bad)) throw CodegenError("the unconvertible TD offset names an element");
        hdr(ph::kNodeTD, bad);
    }
    if (m == SetupMalform::dcoTableAtZero) {
        if (!ndco) throw CodegenError("no dcos");
        // The dco count stays above 0, so the header claims dcos but gives no place for them.
        hdr(ph::kDcoTD, 0);
    }

    // The data space's type: one cluster of every region (cluster mode), or
    // the header and the procedure header, with each transfer record's TD
    // at its data offset (identity mode).
    if (s.mode == TDMode::cluster) {
        // The elements are in the order Place used, so each region's TD falls on the offset
        // computed for it.
        std::vector<Bytes> elems;
        for (const Region& r : rs) elems.push_back(r.td);
        im.typeDesc = ClusterOf(elems);
        // The measured size may exceed `end` by the rounding at the cluster's end, but must not
        // fall short of it.
        if (MeasureTD(im.typeDesc.data(), A).size < end) throw CodegenError("the cluster does not cover the regions");
    } else {
        // This cluster is only 6 + 8 + 8 = 22 bytes long. The record TDs lie far behind it in the
        // same vector, with zeros between, and its size word does not cover them.
        im.typeDesc = ClusterOf({BlockOf(ds::kHeaderSize), BlockOf(ph::kSize)});
        for (const Region& r : rs) {
            if (r.kind != RegionKind::transfer) continue;
            // Grows the vector where needed and never shrinks it, so records may come in any
            // order.
            if (im.typeDesc.size() < r.offset + r.td.size()) im.typeDesc.resize(r.offset + r.td.size(), 0);
            memcpy(&im.typeDesc[r.offset], r.td.data(), r.td.size());
        }
    }
    if (!s.pane.empty()) im.conPane = ConPaneOf(s.pane);
    // Expected ties the call-options byte to this word: 1 when it is 0, and 0 when a data space is
    // linked.
    if (s.linkedDS) Put32At(b, 204, s.linkedDS);
    if (s.mode == TDMode::cluster) {
        // The set-up finds the procedure header from the first element.
        if (ElementOffset(im.typeDesc, 1, A) != ds::kProcHeader) throw CodegenError("the procedure header moved");
    }
}

// ---- the default set-up (kind 8) ----

void BuildProxy(SetupImage& im) {
    const SetupSpec& s = im.spec;
    const int32_t A = s.alignment;
    const uint32_t n = static_cast<uint32_t>(s.pane.size());
    // Field i supplies the address of terminal i, so both lists must run in step.
    if (s.fields.size() != n) throw CodegenError("a kind-8 fixture has one field per terminal");
    std::vector<Bytes> fields;
    for (Value v : s.fields) fields.push_back(ValueTD(v));
    Bytes values = ClusterOf(fields);
    std::vector<Bytes> elems = {BlockOf(ds::kHeaderSize), BlockOf(ptab::Size(n)), values};
    // Without the values element the type has two elements, `values` and the field offsets stay
    // unset, and the handle ends with the parameter table.
    if (s.malform == SetupMalform::kind8NotThreeElements) elems.pop_back();
    im.typeDesc = ClusterOf(elems);
    // A copy, so that spec.pane keeps the good flags.
    std::vector<TerminalSpec> pane = s.pane;
    if (s.malform == SetupMalform::kind8AliasPastPane) {
        bool found = false;
        for (TerminalSpec& t : pane)
            if (t.flags & dco::kAliasBit) {
                // The low five bits name the terminal that the alias stands for. With six
                // terminals, numbered 0 to 5, the alias now names 6.
                t.flags = static_cast<uint16_t>((t.flags & ~31u) | n);
                found = true;
                break;
            }
        // A number above 31 does not fit the five bits and would spill into the flags.
        if (!found || n > 31) throw CodegenError("no alias terminal to point past the pane");
    }
    im.conPane = ConPaneOf(pane);
    SetupLayout& L = im.at;
    L.params = ElementOffset(im.typeDesc, 1, A);
    uint32_t end = L.params + ptab::Size(n);
    if (elems.size() == 3) {
        L.values = ElementOffset(im.typeDesc, 2, A);
        end = L.values + MeasureTD(values.data(), A).size;
        for (uint32_t i = 0; i < n; ++i) L.fieldOffset.push_back(ElementOffset(values, i, A));
    }
    // One byte less leaves the end of the connector values outside the handle.
    uint32_t size = s.malform == SetupMalform::kind8PastHandle ? end - 1 : end;
    // Nothing is written in advance: unlike the compiled image, this one carries no counts or
    // offsets in its data.
    im.bytes.assign(size, 0);
}

}  // namespace

// ---- value types ----

std::vector<uint8_t> ValueTD(Value v) {
    switch (v) {
        case Value::none: return Num(code::Void);
        case Value::u8: return Num(code::U8);
        case Value::i16: return Num(code::I16);
        case Value::i32: return Num(code::I32);
        case Value::dbl: return Num(code::DBL);
        case Value::cdb: return Num(code::CDB);
        case Value::ext: return Num(code::EXT);
        case Value::i32x3: return ClusterOf({Num(code::I32), Num(code::I32), Num(code::I32)});
        // A block has alignment 1, so its five copies lie 33 bytes apart with no padding.
        case Value::bytes33: return BlockOf(33);
        case Value::string: return LengthWord(code::String);
        case Value::path: return LengthWord(code::Path);
        case Value::i32Array: return ArrayOf(Num(code::I32));
        case Value::dblArray: return ArrayOf(Num(code::DBL));
        case Value::waveform: {
            // t0, dt, Y, the error cluster, the high-resolution t0, the attributes.
            Bytes inner = ClusterOf({Num(code::DBL), Num(code::DBL), ArrayOf(Num(code::DBL)),
                                     ClusterOf({Num(code::Boolean), Num(code::I32), LengthWord(code::String)}),
                                     ClusterOf({Num(code::DBL), Num(code::DBL)}), Num(code::Variant)});
            // The 16-bit word before the cluster is the one MeasureTD steps over when it starts at
            // byte 6.
            Bytes body;
            Put16(body, 1);
            body.insert(body.end(), inner.begin(), inner.end());
            return TDOf(code::WDT, body);
        }
        case Value::packedRecord: return ClusterOf({Num(code::U8), Num(code::I32), LengthWord(code::String)});
        case Value::stringArray: return ArrayOf(LengthWord(code::String));
        case Value::i32String: return ClusterOf({Num(code::I32), LengthWord(code::String)});
        // One more than 0x0FFFFFFF, the largest size that Expected lets stand in a parameter
        // table's size word. In Aliases it appears in the pane alone, so no such data is laid out.
        case Value::huge: return BlockOf(0x10000000);
    }
    throw CodegenError("unknown value type");
}

// Builds the TD anew and measures it, so the layout and the expectations get their sizes from one
// rule.
uint32_t ValueSize(Value v, int32_t alignment) { return MeasureTD(ValueTD(v).data(), alignment).size; }
uint32_t ValueAlign(Value v, int32_t alignment) { return MeasureTD(ValueTD(v).data(), alignment).align; }

// Must agree with ValueTD: a value whose TD has a string, path, array or variant anywhere inside
// belongs here, or the pattern would be written over its handle words.
bool ValueHasHandles(Value v) {
    switch (v) {
        case Value::string:
        case Value::path:
        case Value::i32Array:
        case Value::dblArray:
        case Value::waveform:
        case Value::packedRecord:
        case Value::stringArray:
        case Value::i32String: return true;
        default: return false;
    }
}

// ---- malformed forms ----

std::span<const SetupMalform> AllSetupMalforms() { return kAllMalforms; }

// The name is also the `fault` text of a refused image and part of the error messages.
const char* SetupMalformName(SetupMalform m) {
    switch (m) {
        case SetupMalform::none: return "none";
        case SetupMalform::nodesOffsetPast: return "nodesOffsetPast";
        case SetupMalform::nodesCountPast: return "nodesCountPast";
        case SetupMalform::signalsOffsetPast: return "signalsOffsetPast";
        case SetupMalform::signalsCountPast: return "signalsCountPast";
        case SetupMalform::dcosOffsetPast: return "dcosOffsetPast";
        case SetupMalform::dcosCountPast: return "dcosCountPast";
        case SetupMalform::clumpsOffsetPast: return "clumpsOffsetPast";
        case SetupMalform::clumpsCountPast: return "clumpsCountPast";
        case SetupMalform::paramsOffsetPast: return "paramsOffsetPast";
        case SetupMalform::listsOffsetPast: return "listsOffsetPast";
        case SetupMalform::listsCountPast: return "listsCountPast";
        case SetupMalform::bytesOffsetPast: return "bytesOffsetPast";
        case SetupMalform::bytesCountPast: return "bytesCountPast";
        case SetupMalform::transferPast: return "transferPast";
        case SetupMalform::slotPast: return "slotPast";
        case SetupMalform::tableAt311: return "tableAt311";
        case SetupMalform::tdDoesNotConvert: return "tdDoesNotConvert";
        case SetupMalform::kind16: return "kind16";
        case SetupMalform::listIndexAtDcoCount: return "listIndexAtDcoCount";
        case SetupMalform::list6AtConnectorCount: return "list6AtConnectorCount";
        case SetupMalform::ownCopyPastCode: return "ownCopyPastCode";
        case SetupMalform::beforePanelPastCode: return "beforePanelPastCode";
        case SetupMalform::afterPanelPastCode: return "afterPanelPastCode";
        case SetupMalform::oneElementCluster: return "oneElementCluster";
        case SetupMalform::dcoTableAtZero: return "dcoTableAtZero";
        case SetupMalform::kind8NotThreeElements: return "kind8NotThreeElements";
        case SetupMalform::kind8AliasPastPane: return "kind8AliasPastPane";
        case SetupMalform::kind8PastHandle: return "kind8PastHandle";
    }
    return "?";
}

// ---- the image ----

SetupImage BuildSetupImage(const SetupSpec& spec) {
    SetupImage im;
    im.spec = spec;
    bool kind8 = spec.kind == 8;
    // A valid spec passes with any kind; a bad form must belong to the builder that will run.
    if (kind8 != IsKind8Malform(spec.malform) && spec.malform != SetupMalform::none)
        throw CodegenError(std::string(SetupMalformName(spec.malform)) + " does not apply to this kind");
    if (kind8)
        BuildProxy(im);
    else
        BuildCompiled(im);
    // Every form but none counts as refused, which empties Expected and switches Check to its
    // stricter half.
    im.refused = spec.malform != SetupMalform::none;
    if (im.refused) im.fault = SetupMalformName(spec.malform);
    // The prints of a valid image (a refused one prints nothing of these).
    if (!im.refused && !kind8 && spec.paramTable) {
        // Only kind 2 without this flag compares the connector count with the pane.
        bool counted = spec.kind == 2 && !(spec.flags2 & kConnectorsNotCounted);
        // On a mismatch the parameter table is dropped, so nothing is printed about its aliases.
        if (!(counted && spec.connectors != spec.pane.size())) {
            for (uint32_t i = 0; i < spec.connectors; ++i)
                for (const DcoSpec& d : spec.dcos) {
                    if (d.conNum != static_cast<int8_t>(i)) continue;
                    if (d.terminal & dco::kAliasBit) {
                        int32_t a = d.terminal & 31;
                        bool has = std::any_of(spec.dcos.begin(), spec.dcos.end(),
                                               [&](const DcoSpec& x) { return x.conNum == a; });
                        if (!has) {
                            char text[48];
                            snprintf(text, sizeof text, "WHY no dco with conNum #%d??", a);
                            im.prints.push_back(text);
                        }
                    }
                    // Just the first dco on a connector counts, so a connector gives one line at
                    // most.
                    break;
                }
        }
    }
    return im;
}

// 0 is the answer for any offset that the image never recorded.
uint32_t SetupImage::ConvertTD(uint32_t tdOffset) const {
    auto it = td.find(tdOffset);
    return it == td.end() ? 0 : it->second;
}

// Rebuilds the outcome from the spec and the layout, without reading the image's bytes. Absolute
// addresses come from `base`, so it must describe the data space, code and VI that the set-up
// really ran on. A refused image gives an empty list.
std::vector<Expect> SetupImage::Expected(const SetupBases& base) const {
    std::vector<Expect> out;
    if (refused) return out;
    const SetupSpec& s = spec;
    const SetupLayout& L = at;
    auto eq = [&](uint32_t off, uint32_t width, uint32_t v, std::string what) {
        out.push_back(Expect{off, width, Expect::Is::equal, v, {}, std::move(what)});
    };
    auto nonzero = [&](uint32_t off, std::string what) {
        out.push_back(Expect{off, 4, Expect::Is::nonzero, 0, {}, std::move(what)});
    };
    auto bytesAre = [&](uint32_t off, std::vector<uint8_t> v, std::string what) {
        uint32_t n = static_cast<uint32_t>(v.size());
        // A value of size 0 gives no entry.
        if (n) out.push_back(Expect{off, n, Expect::Is::bytes, 0, std::move(v), std::move(what)});
    };
    // An absent table must give a null address, not the address of the data space itself.
    auto addr = [&](uint32_t off) { return off ? base.ds + off : 0; };
    auto named = [](const char* what, uint32_t i) { return std::string(what) + " " + std::to_string(i); };

    eq(ds::kSetUp, 1, 1, "set-up byte +35");
    // The embedded QEs.
    eq(ds::kCalleeQE + qe::kDataSpace, 4, base.ds, "callee QE's data space");
    eq(ds::kCalleeQE + qe::kInputCount, 4, 1, "callee QE's input count");
    eq(ds::kCalleeQE + qe::kIndex, 4, 2, "callee QE's index");
    eq(ds::kTopQE + qe::kDataSpace, 4, base.ds, "top-level QE's data space");
    eq(ds::kTopQE + qe::kIndex, 4, 1, "top-level QE's index");
    eq(ds::kNotice, 1, 0, "notice byte +43");
    eq(ds::kList1, 1, !s.lists[1].empty(), "list-1 byte +49");
    eq(ds::kList3, 1, !s.lists[3].empty(), "list-3 byte +50");
    eq(ds::kDcoCount, 4, static_cast<uint32_t>(s.dcos.size()), "dco count +268");
    eq(ds::kDcoOffset, 4, L.dcos, "dco table +272");

    // The parameter table's fixed words.
    auto ptabWords = [&]() {
        const uint32_t p = L.params;
        eq(ds::kParamTable, 4, base.ds + p, "parameter table +184");
        eq(ds::kFirstClumpRecord, 4, base.ds + p, "first clump record +196");
        eq(p + ptab::kProfTimes, 4, 0, "PTAB +0");
        eq(p + ptab::kVI, 4, base.vi, "PTAB +4 (VI)");
        eq(p + ptab::kFirstCall, 4, 0, "PTAB +8");
        eq(p + ptab::kRunWord, 4, 0, "PTAB +12");
        eq(p + ptab::kZero16, 4, 0, "PTAB +16");
        eq(p + ptab::kTag, 4, Tag("PTAB"), "PTAB tag");
        eq(p + ptab::kZero24, 4, 0, "PTAB +24");
    };

    if (s.kind == 8) {
        const uint32_t n = static_cast<uint32_t>(s.pane.size());
        ptabWords();
        std::vector<uint32_t> address(n, 0), sizeWord(n, 0);
        // The direct addresses are found in a pass of their own, so an alias can stand for a
        // terminal that comes after it. A Void field keeps address 0.
        for (uint32_t i = 0; i < n; ++i)
            if (!(s.pane[i].flags & dco::kAliasBit) && s.fields[i] != Value::none)
                address[i] = base.ds + L.values + L.fieldOffset[i];
        for (uint32_t i = 0; i < n; ++i) {
            // The tests go in order of precedence: alias, then 0x100, then 0x200, then plain. In
            // ProxyCaller terminal 4 takes the address of terminal 0, whose size word stays 0
            // because it is aliased, while terminals 3 and 5 are marked as unaliased inputs.
            uint16_t f = s.pane[i].flags;
            if (f & dco::kAliasBit) {
                address[i] = address[f & 31];
            } else if (f & 0x100) {
            } else if (f & 0x200) {
                sizeWord[i] = ptab::kFlaggedTerminal;
            } else {
                bool aliased = false;
                for (uint32_t t = 0; t < n; ++t)
                    if (t != i && (s.pane[t].flags & dco::kAliasBit) && (s.pane[t].flags & 31) == i) aliased = true;
                if (!aliased) sizeWord[i] = ptab::kUnaliasedInput;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            eq(L.params + ptab::Address(i), 4, address[i], named("PTAB address", i));
            eq(L.params + ptab::SizeWord(i), 4, sizeWord[i], named("PTAB size word", i));
        }
        eq(ds::kClumpCount, 4, 0, "clump count +240");
        eq(ds::kClumps, 4, 0, "clump array +244");
        // A proxy has no procedure header, dcos or code entry, so the rest does not apply to it.
        return out;
    }

    const uint32_t P = ds::kProcHeader;
    const bool sub = (s.flags & vi::kSubroutinePriority) != 0;
    const bool remote = (s.flags2 & kRemotePanel) != 0;
    eq(ds::kCallOptions, 1, s.linkedDS == 0, "call-options byte +31");
    eq(ds::kSubroutine, 1, sub, "subroutine byte +51");
    eq(ds::kEntry, 4, base.code + entry, "entry address +288");

    eq(ds::kNodeCount, 4, s.nodes, "node count +232");
    eq(ds::kNodes, 4, addr(L.nodes), "node table +236");
    if (s.nodes) {
        // The procedure header receives a data offset, the data-space header the full address; the
        // other tables follow the same split.
        eq(P + ph::kNodeData, 4, L.nodes, "header node data +0x04");
        bytesAre(L.nodes, std::vector<uint8_t>(4 * s.nodes, 0), "node table cleared");
    }
    eq(ds::kByteCount, 4, s.bytes, "byte count +248");
    eq(ds::kBytes, 4, addr(L.bytes), "byte table +252");
    if (s.bytes) {
        eq(P + ph::kByteData, 4, L.bytes, "header byte data +0xa4");
        bytesAre(L.bytes, std::vector<uint8_t>(s.bytes, 1), "byte table all 1");
    }
    eq(ds::kSignalCount, 4, s.signals, "signal count +224");
    eq(ds::kSignals, 4, addr(L.signals), "table C +228");
    if (s.signals) eq(P + ph::kSignalData, 4, L.signals, "header table C data +0x10");
    eq(P + ph::kDcoData, 4, L.dcos, "header dco data +0x1c");

    for (uint32_t j = 0; j < s.dcos.size(); ++j) {
        const DcoSpec& d = s.dcos[j];
        const uint32_t D = L.dcos + dco::kSize * j, rec = L.transfer[j], c0 = L.copy0[j], sz = L.valueSize[j];
        std::string w = "dco " + std::to_string(j);
        eq(D + dco::kTransfer, 4, rec, w + " +8 (transfer record)");
        eq(D + dco::kValueSize, 4, sz, w + " +16 (value size)");
        eq(D + dco::kCopy0, 4, c0, w + " +24 (copy 0)");
        // Single-threaded, this is copy 0 itself. Multithreaded it is copy 2, for an 8-byte value
        // 16 bytes further on.
        eq(D + dco::kMtCopy, 4, base.multithreaded ? c0 + 2 * sz : c0, w + " +28 (multithreaded copy)");
        // A remote panel turns kind 15 into 0 and clears the slot. In other images neither field
        // is listed here, so Check demands that they stay as they were.
        if (remote) {
            eq(D + dco::kKind, 1, d.kind == 15 ? 0 : d.kind, w + " +44 (kind)");
            eq(D + dco::kSlot, 4, 0, w + " +32 (slot)");
            eq(rec + xfer::kRemote, 1, 1, w + " transfer +9");
        }
        // The mutex value cannot be known beforehand, so it is only required not to be 0.
        if (base.multithreaded)
            nonzero(rec + xfer::kLock, w + " transfer +4 (mutex)");
        else
            eq(rec + xfer::kLock, 4, 0, w + " transfer +4 (no mutex)");
        eq(rec + xfer::kLockFlag, 1, d.lockFlag != 0, w + " transfer +11");
        // Only kind 2 gets its slots pointed at copy 4, and an alias is passed over because
        // another connector's dco stands for it.
        if (s.kind == 2 && !(d.terminal & dco::kAliasBit) && d.slot && !remote) {
            // A slot that is kept is not listed, so Check reports any change to it.
            if (!(d.altRefresh && d.slotHolds != 0))
                eq(L.slot[j], 4, base.ds + c0 + 4 * sz, w + " slot (copy 4)");
            if (sub) {
                if (ValueHasHandles(d.value))
                    throw CodegenError("copy 4 of a value with handles: the fixture cannot say it");
                // For dco 0 with an i32 the bytes are 41 41 43 43 in hexadecimal. The copying is
                // expected even where the slot itself is kept.
                std::vector<uint8_t> copy1(sz);
                for (uint32_t k = 0; k < sz; ++k) copy1[k] = Copy1Pattern(j, k);
                bytesAre(c0 + 4 * sz, std::move(copy1), w + " copy 4 = copy 1");
            }
        }
    }

    if (s.paramTable) {
        bool counted = s.kind == 2 && !(s.flags2 & kConnectorsNotCounted);
        // The data word, written as 1, must go back to 0 together with both addresses.
        if (counted && s.connectors != s.pane.size()) {
            eq(P + ph::kParamData, 4, 0, "header parameter data +0x34");
            eq(ds::kParamTable, 4, 0, "parameter table +184");
            eq(ds::kFirstClumpRecord, 4, 0, "first clump record +196");
        } else {
            eq(P + ph::kParamData, 4, L.params, "header parameter data +0x34");
            ptabWords();
            // Returns the first dco on the connector, or -1.
            auto dcoOn = [&](int32_t con) -> int32_t {
                for (uint32_t j = 0; j < s.dcos.size(); ++j)
                    if (s.dcos[j].conNum == con) return static_cast<int32_t>(j);
                return -1;
            };
            for (uint32_t i = 0; i < s.connectors; ++i) {
                if (i >= s.pane.size()) throw CodegenError("a connector past the pane: the fixture cannot say it");
                int32_t j = dcoOn(static_cast<int32_t>(i));
                // One step only. In Aliases connector 2 leads to the dco of connector 0 and gets
                // its copy 0; connector 3 leads to 6, finds no dco and gets address 0.
                if (j >= 0 && (s.dcos[j].terminal & dco::kAliasBit)) j = dcoOn(s.dcos[j].terminal & 31);
                // The size comes from the pane, so even a connector without a dco has one.
                uint32_t size = ValueSize(s.pane[i].value, s.alignment);
                eq(L.params + ptab::Address(i), 4, j < 0 ? 0 : base.ds + L.copy0[j], named("PTAB address", i));
                eq(L.params + ptab::SizeWord(i), 4, size > 0x0FFFFFFF ? ptab::kSizeTooLarge : size,
                   named("PTAB size word", i));
            }
        }
    } else {
        eq(ds::kParamTable, 4, 0, "parameter table +184");
        eq(ds::kFirstClumpRecord, 4, 0, "first clump record +196");
    }

    if (s.tableD) eq(P + ph::kTableDData, 4, L.tableD, "header table D data +0x4c");
    // Without any list these header words are not listed here, so they must keep the zeros they
    // were written with.
    bool anyList = false;
    for (uint32_t k = 1; k <= ph::kLists; ++k) anyList |= !s.lists[k].empty();
    if (anyList) {
        uint32_t next = L.lists;
        for (uint32_t k = 1; k <= ph::kLists; ++k) {
            // An empty list gets 0 and takes no room. In Full, with lists of 1, 1 and 2 entries at
            // the front, lists 2, 3 and 4 start 4, 8 and 16 bytes into the region.
            eq(P + ph::ListData(k), 4, s.lists[k].empty() ? 0 : next, named("header list data", k));
            next += 4 * static_cast<uint32_t>(s.lists[k].size());
        }
    }
    if (s.tableE) eq(P + ph::kTableEData, 4, L.tableE, "header table E data +0x98");

    eq(ds::kClumpCount, 4, s.clumps, "clump count +240");
    eq(ds::kClumps, 4, addr(L.clumps), "clump array +244");
    eq(P + ph::kClumpData, 4, L.clumps, "header clump data +0x28");
    for (uint32_t i = 0; i < s.clumps; ++i) {
        uint32_t q = L.clumps + qe::kSize * i;
        eq(q + qe::kDataSpace, 4, base.ds, named("clump QE data space", i));
        eq(q + qe::kInputCount, 4, 1, named("clump QE input count", i));
        // The clumps count on from the two embedded QEs, which have indexes 1 and 2.
        eq(q + qe::kIndex, 4, i + 3, named("clump QE index", i));
    }
    return out;
}

namespace {

// Narrow fields are extended with zeros, which on a little-endian machine leaves the value in the
// low bytes. The width must not exceed 4.
uint32_t Read(const uint8_t* p, uint32_t off, uint32_t width) {
    uint32_t v = 0;
    memcpy(&v, p + off, width);
    return v;
}

std::string Hex(uint32_t v) {
    char t[16];
    snprintf(t, sizeof t, "0x%X", v);
    return t;
}

// The header fields either set-up writes: a refused image keeps them.
const std::pair<uint32_t, uint32_t> kSetupHeaderFields[] = {
    {ds::kCallOptions, 1}, {ds::kNotice, 1},     {ds::kList1, 1},      {ds::kList3, 1},
    {ds::kSubroutine, 1},  {ds::kParamTable, 4}, {ds::kFirstClumpRecord, 4},
    {ds::kSignalCount, 4}, {ds::kSignals, 4},    {ds::kNodeCount, 4},  {ds::kNodes, 4},
    {ds::kClumpCount, 4},  {ds::kClumps, 4},     {ds::kByteCount, 4},  {ds::kBytes, 4},
    {ds::kDcoCount, 4},    {ds::kDcoOffset, 4},  {ds::kEntry, 4},
    {ds::kCalleeQE + qe::kDataSpace, 4}, {ds::kCalleeQE + qe::kInputCount, 4}, {ds::kCalleeQE + qe::kIndex, 4},
    {ds::kTopQE + qe::kDataSpace, 4},    {ds::kTopQE + qe::kIndex, 4},
};

}  // namespace

// Returns one line per difference, so an empty result means success. Both pointers must reach
// Size() bytes: `before` taken ahead of the set-up, `after` when it is done.
std::vector<std::string> SetupImage::Check(const uint8_t* before, const uint8_t* after, const SetupBases& b) const {
    std::vector<std::string> out;
    const uint32_t n = Size();
    std::vector<bool> covered(n, false);
    if (refused) {
        if (after[ds::kSetUp] != 0) out.push_back("set-up byte +35 set after a refusal (" + fault + ")");
        // A refusal must leave these header fields as they were. They are compared with their old
        // contents and not with 0, since the caller may have filled the header.
        for (auto [off, width] : kSetupHeaderFields)
            if (Read(before, off, width) != Read(after, off, width))
                out.push_back("+" + std::to_string(off) + " written: " + Hex(Read(before, off, width)) + " -> " +
                              Hex(Read(after, off, width)) + " (" + fault + ")");
    } else {
        for (const Expect& e : Expected(b)) {
            // An expectation that does not fit the image is reported and never read.
            if (e.offset + e.width > n) {
                out.push_back(e.what + ": past the handle");
                continue;
            }
            // Marked whether or not the value is right, so a wrong field is reported once and not
            // again as an unexpected change.
            for (uint32_t i = 0; i < e.width; ++i) covered[e.offset + i] = true;
            switch (e.is) {
                case Expect::Is::equal: {
                    uint32_t v = Read(after, e.offset, e.width);
                    if (v != e.value) out.push_back(e.what + ": " + Hex(v) + ", not " + Hex(e.value));
                    break;
                }
                case Expect::Is::nonzero:
                    if (Read(after, e.offset, 4) == 0) out.push_back(e.what + ": 0");
                    break;
                case Expect::Is::bytes:
                    for (uint32_t i = 0; i < e.width; ++i)
                        if (after[e.offset + i] != e.bytes[i]) {
                            out.push_back(e.what + ": byte " + std::to_string(i) + " is " + Hex(after[e.offset + i]) +
                                          ", not " + Hex(e.bytes[i]));
                            // The first wrong byte is enough; the rest of the field is not listed.
                            break;
                        }
                    break;
            }
        }
    }
    // Past the header, only what the set-up computes changes.
    for (uint32_t i = ds::kHeaderSize; i < n; ++i) {
        if (covered[i] || before[i] == after[i]) continue;
        uint32_t j = i;
        while (j < n && !covered[j] && before[j] != after[j]) ++j;
        out.push_back("bytes +" + std::to_string(i) + " .. +" + std::to_string(j - 1) + " changed (first " +
                      Hex(before[i]) + " -> " + Hex(after[i]) + ")" + (refused ? " (" + fault + ")" : ""));
        // Byte j is covered, unchanged or past the end, so the loop's own increment may skip it.
        i = j;
    }
    return out;
}

// ---- the fixtures ----

namespace setupfix {

// All defaults, with nothing added.
SetupSpec Empty() { return SetupSpec{}; }

SetupSpec EveryCopyKind() {
    SetupSpec s;
    // The position in the array is the dco kind that goes with the value.
    const Value values[16] = {Value::i32String, Value::u8,       Value::i16,      Value::i32,
                              Value::dbl,       Value::cdb,      Value::i32x3,    Value::string,
                              Value::path,      Value::i32Array, Value::dblArray, Value::waveform,
                              Value::packedRecord, Value::string, Value::stringArray, Value::i32};
    for (uint8_t k = 0; k < 16; ++k) {
        DcoSpec d;
        d.kind = k;
        d.value = values[k];
        d.slot = true;
        // Each of these dcos gets its own control number, 100 to 115.
        d.controlId = static_cast<int16_t>(100 + k);
        s.dcos.push_back(d);
    }
    // Kind 6 at the sizes where the copy changes method: nothing, and a block move.
    DcoSpec empty, large;
    empty.kind = large.kind = 6;
    empty.value = Value::none;
    large.value = Value::bytes33;
    s.dcos.push_back(empty);
    s.dcos.push_back(large);
    return s;
}

SetupSpec Aliases() {
    SetupSpec s;
    s.paramTable = true;
    s.connectors = 5;
    // Connector 4 has no dco, so its address must be 0, while its size goes over the limit of the
    // size word.
    s.pane = {{0, Value::i32}, {0, Value::dbl}, {0, Value::i32}, {0, Value::string}, {0, Value::huge}};
    DcoSpec d0, d1, d2, d3;
    d0.conNum = 0;
    d1.kind = 4;
    d1.value = Value::dbl;
    d1.conNum = 1;
    d1.slot = true;
    // Connector 2 stands for connector 0, whose dco is d0: its entry is d0's
    // copy 0, and its slot is not pointed at copy 4.
    d2.conNum = 2;
    d2.terminal = dco::kAliasBit | 0;
    d2.slot = true;
    // Any value but 0 does: an alias's slot must come through unchanged, and a 0 could not be told
    // from a cleared slot.
    d2.slotHolds = 0x5107F00D;
    // Connector 3 stands for connector 6, which no dco carries.
    d3.kind = 7;
    d3.value = Value::string;
    d3.conNum = 3;
    d3.terminal = dco::kAliasBit | 6;
    s.dcos = {d0, d1, d2, d3};
    return s;
}

// Three connectors against a pane of two. Where kind 2 counts them, Expected wants no parameter
// table.
SetupSpec ConnectorsDiffer() {
    SetupSpec s;
    s.paramTable = true;
    s.connectors = 3;
    s.pane = {{0, Value::i32}, {0, Value::i32}};
    DcoSpec d0;
    d0.conNum = 0;
    s.dcos = {d0};
    return s;
}

// The counts differ here too, 2 against 3, but the flag switches the comparison off and the table
// is filled in for the two connectors. The third terminal gets no entry.
SetupSpec ConnectorsNotCounted() {
    SetupSpec s;
    s.flags2 = kConnectorsNotCounted;
    s.paramTable = true;
    s.connectors = 2;
    s.pane = {{0, Value::i32}, {0, Value::dbl}, {0, Value::i32}};
    DcoSpec d0, d1;
    d0.conNum = 0;
    d1.kind = 4;
    d1.value = Value::dbl;
    d1.conNum = 1;
    s.dcos = {d0, d1};
    return s;
}

// A kind other than 2 skips the connector comparison without needing the flag, and leaves the
// slot's word alone.
SetupSpec OtherKind() {
    SetupSpec s = ConnectorsNotCounted();
    s.kind = 1;
    s.flags2 = 0;
    s.dcos[0].slot = true;
    s.dcos[0].slotHolds = 0x0D15EA5E;
    return s;
}

// Covers both rewrites of a remote panel: kind 15 becoming 0, and slots cleared instead of pointed
// at copy 4.
SetupSpec RemotePanel() {
    SetupSpec s;
    s.flags2 = kRemotePanel;
    DcoSpec d0, d1;
    d0.kind = 15;
    d0.slot = true;
    d1.slot = true;
    d1.lockFlag = 1;
    s.dcos = {d0, d1};
    return s;
}

SetupSpec AltRefreshAndSubroutine() {
    SetupSpec s;
    // With this flag Expected compares copy 4 with copy 1 and throws on a value with handles, so
    // each slotted dco here that is no alias needs a plain value.
    s.flags = vi::kSubroutinePriority;
    DcoSpec kept, set, overwritten, alias, noSlot;
    kept.slot = set.slot = overwritten.slot = alias.slot = true;
    kept.altRefresh = 1;
    kept.slotHolds = 0x0BADF00D;  // +22 and a value: the slot stays
    set.kind = 4;
    set.value = Value::dbl;
    set.altRefresh = 1;  // +22 without a value: the slot gets copy 4
    set.keepFifth = 1;
    overwritten.kind = 1;
    overwritten.value = Value::u8;
    overwritten.slotHolds = 0x12345678;  // no +22: overwritten
    alias.terminal = dco::kAliasBit | 0;
    alias.conNum = 1;
    noSlot.kind = 2;
    noSlot.value = Value::i16;
    s.dcos = {kept, set, overwritten, alias, noSlot};
    return s;
}

SetupSpec LinkedDataSpace() {
    SetupSpec s;
    s.linkedDS = 0x4C4B0000;  // a handle word the set-up only tests against 0
    DcoSpec d0;
    s.dcos = {d0};
    return s;
}

SetupSpec ProxyCaller() {
    SetupSpec s;
    s.kind = 8;
    // Terminal 4 stands for terminal 0 (so 0 is aliased); 1 is flagged 0x200,
    // 2 is of class 0x100, 3 has a Void field; 5 is a plain unaliased input.
    // The alias comes after every terminal it could shift.
    s.pane = {{0, Value::i32},      {0x200, Value::dbl},   {0x100, Value::i32},
              {0, Value::none},     {0x400 | 0, Value::i32}, {0, Value::string}};
    // Takes each field's type from its terminal, which also gives BuildProxy the equal counts it
    // insists on.
    for (const TerminalSpec& t : s.pane) s.fields.push_back(t.value);
    return s;
}

// Here TD offsets and data offsets differ, so a set-up that confused them would be caught; in
// identity mode they are equal and the confusion would not show.
SetupSpec RealClusterTD() {
    SetupSpec s;
    s.mode = TDMode::cluster;
    s.nodes = 2;
    s.signals = 1;
    s.clumps = 1;
    s.bytes = 4;
    DcoSpec d0, d1, d2, d3;
    d0.conNum = 0;
    d0.slot = true;
    d1.kind = 4;
    d1.value = Value::dbl;
    d1.conNum = 1;
    d2.kind = 0;
    d2.value = Value::i32String;
    d2.slot = true;
    d3.kind = 7;
    d3.value = Value::string;
    s.dcos = {d0, d1, d2, d3};
    s.paramTable = true;
    s.connectors = 2;
    s.pane = {{0, Value::i32}, {0, Value::dbl}};
    s.lists[3] = {0 | ph::kListFlag, 2};
    s.lists[4] = {0 | ph::kListFlag};
    s.list4Refresh = 1;
    return s;
}

// The base of every malformed compiled image, so it needs each table, a filled list 1, 6 and 7, a
// slot, a kind-15 dco and both hooks. Take one away and BuildCompiled throws for the forms that
// bend it.
SetupSpec Full() {
    SetupSpec s;
    s.nodes = 3;
    s.signals = 2;
    s.clumps = 2;
    s.bytes = 5;
    DcoSpec d0, d1, d2, d3;
    d0.conNum = 0;
    d0.slot = true;
    d0.beforePanel = d0.afterPanel = true;
    d1.kind = 4;
    d1.value = Value::dbl;
    d1.conNum = 1;
    d1.slot = true;
    d1.lockFlag = 1;
    d2.kind = 7;
    d2.value = Value::string;
    d2.noShrinkOff = 1;
    d3.kind = 15;
    d3.slot = true;
    s.dcos = {d0, d1, d2, d3};
    s.paramTable = true;
    s.connectors = 2;
    s.pane = {{0, Value::i32}, {0, Value::dbl}};
    s.lists[1] = {0};
    s.lists[2] = {1};
    s.lists[3] = {0 | ph::kListFlag, 1};
    s.lists[4] = {0 | ph::kListFlag, 3};
    s.list4Refresh = 1;
    s.lists[5] = {1};
    // Connector numbers, unlike list 1, whose entries are dco indexes; both must stay below their
    // own count.
    s.lists[6] = {0, 1};
    s.lists[7] = {2};
    s.tableD = 8;
    s.tableE = 8;
    return s;
}

// Only marks the spec; the image is bent when BuildSetupImage runs.
SetupSpec Malformed(SetupMalform m) {
    SetupSpec s = IsKind8Malform(m) ? ProxyCaller() : Full();
    s.malform = m;
    return s;
}

namespace {
// Holds the functions and not finished specs, so each call gives a fresh one that a test may
// alter. A new fixture is reached through ValidFixtures only once it is entered here.
const Named kValid[] = {
    {"Empty", Empty},
    {"EveryCopyKind", EveryCopyKind},
    {"Aliases", Aliases},
    {"ConnectorsDiffer", ConnectorsDiffer},
    {"ConnectorsNotCounted", ConnectorsNotCounted},
    {"OtherKind", OtherKind},
    {"RemotePanel", RemotePanel},
    {"AltRefreshAndSubroutine", AltRefreshAndSubroutine},
    {"LinkedDataSpace", LinkedDataSpace},
    {"ProxyCaller", ProxyCaller},
    {"RealClusterTD", RealClusterTD},
    {"Full", Full},
};
}  // namespace

std::span<const Named> ValidFixtures() { return kValid; }

}  // namespace setupfix

}  // namespace codegen
