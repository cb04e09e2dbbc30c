// A seeded random walk of the linker against a plain model: publics made
// and removed, streams of the test-file writer loaded, run-time references
// added and taken out, publics renamed, over a pool of 12 names spelt in
// either case. After every step the tables hold together (LinkCheck) and
// agree with the model: the publics, each reference's places, whether it
// waits or to what it is bound, and what the patch methods last wrote.
// Then every allocation of a stream's reading fails in turn.
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <random>
#include <set>
#include <tuple>

#include "tests/linkfixture.h"

using namespace linktest;

namespace {

// Runs 20000 random operations on the link tables and repeats each one in a simple Model, then
// compares the two. The model knows a public by its object number, which the walk never gives out
// twice, and not by its record index. Patch methods installed for the link classes record their
// writes in one shared set, and Compare matches that set against the rows the model expects. The
// model has to be brought up to date after the linker call and before Compare. A second test reads
// one rich stream under a growing allocation limit.
constexpr int kNames = 12;
// The order matters: the branches that turn a model class back into an index use 0 for QVIN, 1 for
// XLib and 2 for QVSB.
const char* const kClasses[] = {"QVIN", "XLib", "QVSB"};

std::string Lower(std::string s) {
    // The cast keeps a negative char away from tolower, for which it would be undefined.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// What the patch methods last wrote: (owner object, class, place, public
// object), kept by the recording methods below.
using Written = std::set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>>;
// The recording methods are plain functions without a fixture to reach, so they share this static
// set. It outlives a test, which is why SetUp and TearDown clear it.
Written& Writes() {
    static Written w;
    return w;
}

// A negative entry means every place of the reference, otherwise it is an index into them. An
// index past the end selects nothing.
std::vector<uint32_t> Selected(int32_t ref, int32_t entry) {
    std::vector<uint32_t> all = PlacesOf(ref);
    if (entry < 0) return all;
    return entry < static_cast<int32_t>(all.size()) ? std::vector<uint32_t>{all[entry]} : std::vector<uint32_t>{};
}
// A reference's object field is the record index of its owner public, so the owner's own object is
// one step further.
uint32_t OwnerObject(int32_t ref) { return LinkRec(LinkRec(ref)->object)->object; }

// Patching the same place twice leaves one row, since the rows form a set.
void WritePatch(int32_t pub, int32_t ref, int32_t entry) {
    for (uint32_t p : Selected(ref, entry))
        Writes().insert({OwnerObject(ref), LinkRecClass(LinkRec(ref)), p, LinkRec(pub)->object});
}
void WriteUnpatch(int32_t ref, int32_t entry) {
    // An unresolved reference has written nothing, and its chain field does not lead to a public
    // that could be read below.
    if (LinkRec(ref)->flags & kLinkUnresolved) return;
    // The public's object is part of the row, so the reference must still be bound to it when this
    // runs, or the row would not be found.
    uint32_t pub = LinkRec(LinkRec(ref)->chain)->object;
    for (uint32_t p : Selected(ref, entry)) Writes().erase({OwnerObject(ref), LinkRecClass(LinkRec(ref)), p, pub});
}

// ---- the model ----

struct MPublic {
    std::string name;  // lower case
    uint32_t cls;
    // Unique over the whole walk, so it still identifies the public after a rename.
    uint32_t object;
};
// There is one of these for an owner, target and class; further links with the same three only add
// places.
struct MRef {
    uint32_t owner;  // the owner public's object
    std::string target;
    uint32_t cls;
    std::set<uint32_t> places;
    uint32_t boundTo = 0;  // the public's object, 0 while waiting
};

// The lookups return pointers into the two vectors, which go stale as soon as an element is added
// to or erased from that vector.
struct Model {
    std::vector<MPublic> publics;
    std::vector<MRef> refs;

    MPublic* Find(const std::string& name, uint32_t cls) {
        for (MPublic& p : publics)
            if (p.name == name && p.cls == cls) return &p;
        return nullptr;
    }
    MPublic* ByObject(uint32_t object) {
        for (MPublic& p : publics)
            if (p.object == object) return &p;
        return nullptr;
    }
    MRef* Ref(uint32_t owner, const std::string& target, uint32_t cls) {
        for (MRef& r : refs)
            if (r.owner == owner && r.target == target && r.cls == cls) return &r;
        return nullptr;
    }
    int BoundCount(uint32_t object) const {
        int n = 0;
        for (const MRef& r : refs) n += r.boundTo == object;
        return n;
    }
    // Publics of these two classes disappear with the last reference bound to them, while a QVIN
    // public stays until it is removed.
    static bool Idle(uint32_t cls) { return cls == kLinkXLib || cls == kLinkQVSB; }

    // Binds only waiting references; one that is already bound keeps its public.
    void Resolve(const MPublic& p) {
        for (MRef& r : refs)
            if (!r.boundTo && r.target == p.name && r.cls == p.cls) r.boundTo = p.object;
    }
    void Add(const std::string& name, uint32_t cls, uint32_t object) {
        publics.push_back({name, cls, object});
        Resolve(publics.back());
    }
    // Called only after a reference has gone. A new XLib public that nobody has used yet therefore
    // stays.
    void DisposeIdleIfUnused(uint32_t object) {
        MPublic* t = ByObject(object);
        if (t && Idle(t->cls) && BoundCount(object) == 0) Unlink(object);
    }
    void Unlink(uint32_t object) {
        // Runs before the owned references are removed, so a public that refers to itself is no
        // longer its own target and is not disposed a second time below.
        for (MRef& r : refs)
            if (r.boundTo == object) r.boundTo = 0;
        for (size_t i = 0; i < refs.size();) {
            if (refs[i].owner != object) {
                ++i;
                continue;
            }
            // Kept aside because the erase on the next line takes the reference away.
            uint32_t target = refs[i].boundTo;
            refs.erase(refs.begin() + static_cast<long>(i));
            if (target) DisposeIdleIfUnused(target);
            // Disposing the target can call Unlink again and shift the vector, so the scan starts
            // over instead of trusting the index.
            i = 0;
        }
        // Searched for only now, since the nested removals above may have moved this public within
        // the vector.
        for (size_t i = 0; i < publics.size(); ++i)
            if (publics[i].object == object) {
                publics.erase(publics.begin() + static_cast<long>(i));
                break;
            }
    }
};

// One pre-written stream: its owner's name and entries.
struct WalkStream {
    int owner;
    std::vector<std::tuple<int, int, std::vector<uint32_t>>> entries;  // name, class, places
    B bytes;
};

// Gives each name 16 four-byte slots behind the 312-byte header: name 2 with k 3 is 312 + 4 * 35 =
// 452. Different names get different places here, while two classes of one name can share one.
uint32_t PlaceFor(int name, int k) { return kDataSpaceHeaderSize + 4 * (16 * name + k); }

// Flips the spelling letter by letter, so the linker must match names without regard to case.
// Digits stay as they are but still use up a random number.
std::string NameOf(int i, std::mt19937& rng) {
    std::string s = "Vi" + std::to_string(i);
    for (char& c : s)
        if (rng() % 2) c = static_cast<char>(isupper(static_cast<unsigned char>(c)) ? tolower(c) : toupper(c));
    return s;
}

class LinkWalk : public LinkerTest {
  protected:
    void SetUp() override {
        LinkerTest::SetUp();
        if (!HavePython()) GTEST_SKIP() << "no python3 for the test-file writer";
        // Comes after the skip and after the base set-up; the same two recording methods serve the
        // classes, and the class is part of the row.
        for (uint32_t i = 0; i < kLinkClassCount; ++i) LinkSetClassMethods(i, WritePatch, RecordLoad, WriteUnpatch);
        Writes().clear();
    }
    void TearDown() override {
        Writes().clear();
        LinkerTest::TearDown();
    }

    // Collects the descriptions first and has them written in a single call, with the stream's
    // number as the key that leads each result back to its entry.
    std::vector<WalkStream> MakeStreams(std::mt19937& rng, int count) {
        std::vector<WalkStream> out;
        std::vector<std::array<std::string, 3>> specs;
        for (int s = 0; s < count; ++s) {
            WalkStream w;
            w.owner = static_cast<int>(rng() % kNames);
            std::string d = R"({"owners": [{"class": "QVIN", "name": ")" + NameOf(w.owner, rng) + R"(", "entries": [)";
            int n = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < n; ++e) {
                int name = static_cast<int>(rng() % kNames), cls = static_cast<int>(rng() % 3);
                // The test of e comes first because the first entry has none before it to repeat.
                if (e && rng() % 4 == 0) {  // now and then a duplicate of the entry before
                    name = std::get<0>(w.entries.back());
                    cls = std::get<1>(w.entries.back());
                }
                std::vector<uint32_t> places;
                for (int k = 0, m = 1 + static_cast<int>(rng() % 2); k < m; ++k)
                    places.push_back(PlaceFor(name, static_cast<int>(rng() % 16)));
                d += (e ? ", " : "") + std::string(R"({"class": ")") + kClasses[cls] + R"(", "name": ")" +
                     NameOf(name, rng) + R"(", "places": [)";
                for (size_t k = 0; k < places.size(); ++k) d += (k ? ", " : "") + std::to_string(places[k]);
                d += "]}";
                w.entries.push_back({name, cls, places});
            }
            d += "]}]}";
            specs.push_back({std::to_string(s), d, ""});
            out.push_back(w);
        }
        auto written = WriteStreams(specs);
        for (int s = 0; s < count; ++s) out[s].bytes = written[std::to_string(s)].bytes;
        return out;
    }

    // The model keeps class indices, while the linker's calls take four-character codes.
    static uint32_t ClassIndex(int cls) { return LinkClassIndex(Code(kClasses[cls])); }

    // The linker against the model.
    static void Compare(Model& m, int step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const char* why = nullptr;
        // Checked before the loops below, which follow the record chains and rely on them being
        // whole.
        ASSERT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        std::set<std::tuple<std::string, uint32_t, uint32_t>> real, want;
        int32_t cap = reinterpret_cast<LinkTableHeader*>(*LinkRecordTable())->capacity;
        int refs = 0;
        // Starts at 1 because index 0 stands for no record.
        for (int32_t i = 1; i < cap; ++i) {
            const LinkRecord* r = LinkRec(i);
            if (LinkRecIsPublic(r)) real.insert({Lower(Text(r->name->name)), LinkRecClass(r), r->object});
            // The later loop goes from the model to the linker only, so a reference the model
            // lacks shows up just in this count.
            refs += LinkRecIsRef(r);
        }
        for (const MPublic& p : m.publics) want.insert({p.name, p.cls, p.object});
        ASSERT_EQ(real, want);
        ASSERT_EQ(refs, static_cast<int>(m.refs.size()));
        Written expect;
        for (const MRef& r : m.refs) {
            MPublic* owner = m.ByObject(r.owner);
            ASSERT_NE(owner, nullptr);
            int32_t op = 0;
            // The owner's record is searched for by object at each step, as the model keeps no
            // record indices.
            for (int32_t i = 1; i < cap && !op; ++i)
                if (LinkRecIsPublic(LinkRec(i)) && LinkRec(i)->object == r.owner) op = i;
            int32_t ref = 0;
            // The owner's references hang on its owned chain, which ends at 0.
            for (int32_t i = LinkRec(op)->owned; i && !ref; i = LinkRec(i)->owned)
                if (Lower(Text(LinkRec(i)->name->name)) == r.target && LinkRecClass(LinkRec(i)) == r.cls) ref = i;
            ASSERT_NE(ref, 0) << r.target;
            std::vector<uint32_t> places = PlacesOf(ref);
            // Compared as sets, so the order in which the linker keeps the places does not matter.
            ASSERT_EQ(std::set<uint32_t>(places.begin(), places.end()), r.places) << r.target;
            ASSERT_EQ(Waiting(ref), r.boundTo == 0) << r.target;
            if (r.boundTo) {
                ASSERT_EQ(LinkRec(LinkRec(ref)->chain)->object, r.boundTo) << r.target;
                // A bound reference is expected to have written one row for each place; a waiting
                // one adds none.
                for (uint32_t p : r.places) expect.insert({r.owner, r.cls, p, r.boundTo});
            }
        }
        // Equality finds a missing patch as well as a row that an unpatch should have taken out.
        ASSERT_EQ(Writes(), expect);
    }
};

TEST_F(LinkWalk, TwentyThousandStepsAgainstAModel) {
    // A fixed seed, used with plain remainders, makes a failure return at the same step.
    std::mt19937 rng(20240611);
    std::vector<WalkStream> streams = MakeStreams(rng, 120);
    ASSERT_FALSE(streams.empty());
    Model m;
    uint32_t next = 0x10000;
    ReportRecorder quiet;  // the refused places and owners are reported
    testing::internal::CaptureStdout();  // and the duplicates alerted
    for (int step = 0; step < 20000; ++step) {
        // Of 100 draws 20 add a public, 20 load a stream, 15 add a run-time reference, 20 take
        // places out, 15 remove a public and 10 rename a VI.
        int op = static_cast<int>(rng() % 100);
        int name = static_cast<int>(rng() % kNames), cls = static_cast<int>(rng() % 3);
        std::string spelt = NameOf(name, rng), key = Lower(spelt);
        uint32_t ci = ClassIndex(cls);
        B pname = PS(spelt);
        if (op < 20) {  // a public
            uint32_t object = next++;
            bool had = m.Find(key, ci) != nullptr;
            // A second public of the same name and class is answered with 1 and the first one
            // stays; the object number is then simply skipped.
            ASSERT_EQ(LinkAddRef(object, pname.data(), nullptr, Code(kClasses[cls]), 0), had ? 1 : 0);
            if (!had) m.Add(key, ci, object);
        } else if (op < 40) {  // a stream
            const WalkStream& w = streams[rng() % streams.size()];
            std::string owner = "vi" + std::to_string(w.owner);
            uint32_t object = next++;
            int32_t why = -1;
            Load(object, w.bytes, &why);
            // When the owner's name is already public the stream is refused as a whole, so the
            // model does not change.
            if (m.Find(owner, kLinkQVIN)) {
                ASSERT_EQ(why, kLinkInfoOwnerPublic);
            } else {
                ASSERT_EQ(why, kLinkInfoOk);
                // Goes in before the entries, so an entry that names the owner itself finds it.
                // Older references waiting for this name are bound by the Resolve after the loop.
                m.publics.push_back({owner, kLinkQVIN, object});
                for (const auto& [tn, tc, places] : w.entries) {
                    std::string t = "vi" + std::to_string(tn);
                    uint32_t c = ClassIndex(tc);
                    MRef* r = m.Ref(object, t, c);
                    if (!r) {
                        MPublic* target = m.Find(t, c);
                        m.refs.push_back({object, t, c, {}, target ? target->object : 0u});
                        // Fetched after the push, which may have moved the vector.
                        r = &m.refs.back();
                    }
                    r->places.insert(places.begin(), places.end());
                }
                m.Resolve(m.publics.back());
            }
        } else if (op < 55) {  // a run-time reference
            std::vector<uint32_t> owners;
            for (const MPublic& p : m.publics)
                if (p.cls == kLinkQVIN) owners.push_back(p.object);
            // About one call in ten uses an owner that no public has, as does a step without any
            // VI; such a call must add nothing.
            bool none = owners.empty() || rng() % 10 == 0;
            uint32_t owner = none ? next++ : owners[rng() % owners.size()];
            std::string ownerName = none ? "nobody" : m.ByObject(owner)->name;
            uint32_t place = PlaceFor(name, static_cast<int>(rng() % 16));
            int32_t r = LinkRelinkRef(owner, static_cast<int32_t>(place), PS(ownerName).data(), Code("QVIN"),
                                      pname.data(), nullptr, Code(kClasses[cls]), nullptr, nullptr);
            if (none) {
                ASSERT_EQ(r, 0);
            } else {
                MRef* ref = m.Ref(owner, key, ci);
                if (!ref) {
                    MPublic* target = m.Find(key, ci);
                    m.refs.push_back({owner, key, ci, {}, target ? target->object : 0u});
                    ref = &m.refs.back();
                }
                ref->places.insert(place);
                // The answer tells whether the reference is bound now, not whether it is new.
                ASSERT_EQ(r, ref->boundTo ? 1 : 0);
            }
        } else if (op < 75) {  // places taken out
            // One time in eight, or when there are no references, an unknown owner is used and the
            // call must answer 0.
            MRef* pick = m.refs.empty() || rng() % 8 == 0 ? nullptr : &m.refs[rng() % m.refs.size()];
            uint32_t owner = pick ? pick->owner : next++;
            std::string target = pick ? pick->target : key;
            uint32_t c = pick ? pick->cls : ci;
            int32_t place = kLinkAllPlaces;
            // Three times in four a single place the reference really holds; otherwise the whole
            // reference goes.
            if (pick && rng() % 4) place = static_cast<int32_t>(*std::next(pick->places.begin(), rng() % pick->places.size()));
            // Now and then replaces the choice with place 376, which the reference may not hold.
            // Then nothing changes and the answer must be 0.
            if (rng() % 10 == 0) place = static_cast<int32_t>(PlaceFor(0, 15) + 4);
            int cix = c == kLinkQVIN ? 0 : c == kLinkXLib ? 1 : 2;
            int32_t r = LinkUnref(owner, place, PS("unused").data(), Code("QVIN"), PS(target).data(), Code(kClasses[cix]));
            MRef* ref = m.Ref(owner, target, c);
            bool gone = false;
            if (ref && place == kLinkAllPlaces) {
                ref->places.clear();
                gone = true;
            } else if (ref && ref->places.erase(static_cast<uint32_t>(place))) {
                gone = ref->places.empty();
            }
            if (gone) {
                // Read before the erase, after which ref no longer points at this reference.
                uint32_t bound = ref->boundTo;
                m.refs.erase(m.refs.begin() + (ref - m.refs.data()));
                if (bound) m.DisposeIdleIfUnused(bound);
            }
            // The answer is 1 only when the reference itself went; taking one of several places
            // out gives 0.
            ASSERT_EQ(r, gone ? 1 : 0);
        } else if (op < 90) {  // a public removed
            if (m.publics.empty()) continue;
            // A copy, because Unlink erases the element from the vector.
            MPublic p = m.publics[rng() % m.publics.size()];
            int cix = p.cls == kLinkQVIN ? 0 : p.cls == kLinkXLib ? 1 : 2;
            LinkRemovePublic(PS(p.name).data(), Code(kClasses[cix]));
            m.Unlink(p.object);
        } else {  // a VI renamed
            std::vector<MPublic*> vis;
            for (MPublic& p : m.publics)
                if (p.cls == kLinkQVIN) vis.push_back(&p);
            // A rename to a name that a VI already has, including its own in another case, is not
            // tried. Nothing has changed, so the step can skip Compare.
            if (vis.empty() || m.Find(key, kLinkQVIN)) continue;
            MPublic* p = vis[rng() % vis.size()];
            LinkName* oldName = LinkNameFind(PS(p->name).data());
            LinkName* newName = nullptr;
            int16_t nb = LinkNameLookup(pname.data(), &newName);
            ASSERT_NE(newName, nullptr);
            LinkMovePublic(LinkNameBucket(oldName), nb, Code("QVIN"), oldName, newName, nullptr);
            uint32_t object = p->object;
            p->name = key;
            // Bound references follow the VI to its new name, while those waiting for other names
            // keep theirs.
            for (MRef& r : m.refs)
                if (r.boundTo == object) r.target = key;
            // A waiting reference of the new name whose owner holds one bound
            // to the VI joins that one.
            for (size_t i = 0; i < m.refs.size();) {
                MRef& u = m.refs[i];
                MRef* bound = nullptr;
                if (!u.boundTo && u.target == key && u.cls == kLinkQVIN)
                    for (MRef& x : m.refs)
                        if (&x != &u && x.owner == u.owner && x.boundTo == object && x.cls == u.cls) bound = &x;
                // If an owner's reference to vi3 with place 504 is bound and another with place
                // 632 waits for vi5, renaming vi3 to vi5 gives both the same key. They become one
                // with places 504 and 632.
                if (bound) {
                    bound->places.insert(u.places.begin(), u.places.end());
                    m.refs.erase(m.refs.begin() + static_cast<long>(i));
                    continue;
                }
                ++i;
            }
            // The other references that were waiting for the new name are bound now, after the
            // joining, so none is bound beside its double.
            m.Resolve(*m.ByObject(object));
        }
        Compare(m, step);
        // A failed assertion inside Compare leaves only Compare, so the walk has to stop itself.
        if (HasFatalFailure()) break;
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cout << out;  // gtest's own lines went there too
    RemoveAll();
    EXPECT_EQ(Records(), 0);
    EXPECT_EQ(Names(), 0);
    // Removing the publics must have run the unpatch method for whatever was still written.
    EXPECT_TRUE(Writes().empty());
}

// Every allocation of reading a stream fails in turn: the tables hold
// together after each, and removing every public leaves nothing.
TEST_F(LinkWalk, OutOfMemoryAtEveryAllocationOfAStream) {
    // The stream has two owners and mixes entries with types, with relative and absolute paths, a
    // repeated sub.vi and names without a public, so that the failures strike in different parts
    // of the reading.
    auto s = WriteStreams({{"s", R"({"owners": [
        {"class": "QVIN", "name": "top.vi", "entries": [
          {"class": "QVIN", "name": "sub.vi", "places": [312, 316], "td": {"code": "ConPane", "terms": ["I32", "String"]},
           "path": {"type": 1, "names": ["subs", "sub.vi"]}},
          {"class": "XLib", "name": "lib.dll", "places": [400], "path": {"type": 0, "names": ["C", "lib.dll"]}},
          {"class": "QVIN", "name": "sub.vi", "places": [320]},
          {"class": "QVIN", "name": "absent.vi", "places": [330]}]},
        {"class": "VIDS", "name": "top.vi", "entries": [
          {"class": "XFun", "name": "f", "places": [340, 344]}]}]})", ""}});
    const B& stream = s["s"].bytes;
    ASSERT_FALSE(stream.empty());
    testing::internal::CaptureStdout();
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        // Stops the test if the reading never succeeds, since the loop has no end of its own.
        ASSERT_LT(n, 500);
        // Added again in each round because RemoveAll emptied the tables. With them sub.vi and
        // lib.dll have publics to bind to, while absent.vi has none.
        LinkAddRef(0x10, PS("sub.vi").data(), nullptr, Code("QVIN"), 0);
        LinkAddRef(0x11, PS("lib.dll").data(), nullptr, Code("XLib"), 0);
        int32_t why = -1, r;
        // Made before the shortage begins, so that only the reading itself can fail.
        UHandle h = HandleOf(stream);
        {
            NoMemory nomem(n);
            r = LinkLoadInfo(0x20, h, nullptr, &why);
        }
        AZDisposeHandle(h);
        Check("after the failure");
        RemoveAll();
        // After a failure at any point, removing the publics must leave no record and no name
        // behind.
        EXPECT_EQ(Records(), 0);
        EXPECT_EQ(Names(), 0);
        // The first round that reads the whole stream ends the loop; by then the limit has passed
        // through the earlier allocations one by one.
        if (why == kLinkInfoOk) {
            EXPECT_EQ(r, 0);  // absent.vi's load answered 0
            break;
        }
        // Until then the reason must be the lack of memory, not a complaint about the stream's
        // contents.
        EXPECT_EQ(why, kLinkInfoMemory);
        EXPECT_EQ(r, 0);
    }
    std::string out = testing::internal::GetCapturedStdout();
    if (HasFailure()) std::cout << out;
}

}  // namespace
