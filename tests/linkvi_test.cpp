// Loading linked VIs and keeping their publics in step, against files of
// the independent VI-file writer: the reference-path rule; identity words
// spread from a loaded VI; a VI's path, identity and pane type in its
// links; renaming a VI (also under every allocation failure); and the
// names of untitled template instances.
#include <gtest/gtest.h>

#include <set>

#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "qvsource/exec/runstate.h"
#include "qvsource/loader/hierarchy.h"
#include "tests/kernelfixture.h"
#include "tests/vihier.h"

namespace {

using namespace vihier;

// Exercises the linker on whole hierarchies: a case writes small VI files through the fixture,
// opens one of them so that its links load too, and compares the loaded handles with the link
// tables. Publics are found by name and class, and a public's bound field leads on to the caller's
// reference. Cases that update, rename or name a VI look its publics up again afterwards and let
// LinkCheck judge the tables. The allocation-failure cases repeat one operation with a growing
// limit until it succeeds. The pointer below exists to register the engine environment during
// static initialisation; gtest owns the object.
const auto* const kEngine = ::testing::AddGlobalTestEnvironment(new kfix::Engine);

class LinkedVI : public Hierarchy {
  protected:
    // Writes one file for the hierarchy; extra is JSON text spliced into the file's description,
    // so it has to begin with a comma, as in the identity cases.
    bool Put(const std::string& name, const std::vector<Link>& links, const std::string& extra = "", int kind = 2) {
        return Write(name, VIFile(name, links, extra, kind));
    }
    // Sets the path type separately from the names, so the same names can give a relative path
    // (type 1) or an absolute one (type 0). The caller disposes the result.
    static Path Make(int32_t type, const std::vector<std::string>& names) {
        Path p = FEmptyPath(nullptr);
        FSetPathType(p, type);
        for (const std::string& n : names) FAppendName(p, P(n).data());
        return p;
    }
    // Goes through the text parser, unlike Make. The path belongs to the caller, also after a
    // rename has been given it.
    static Path Abs(const std::string& text) {
        Path p = nullptr;
        FTextToPath(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()), &p);
        return p;
    }
    static bool HasPublic(const std::string& name, const char* cls) {
        int32_t rec = 0;
        return LinkFindPublic(P(name).data(), FourCC(cls), &rec) != 0;
    }
    // Returns 0 when there is no such public, so callers assert a nonzero result before they hand
    // it to LinkRec.
    static int32_t PublicOf(const std::string& name, const char* cls) {
        int32_t rec = 0;
        return LinkFindPublic(P(name).data(), FourCC(cls), &rec) ? rec : 0;
    }
    static void Idle(VIHandle v) { (*v)->execState = ((*v)->execState & ~15u) | 1; }
};

// Runs each case with an empty result, with a result path already there, and then with allocations
// failing.
TEST_F(LinkedVI, TheReferencePathRule) {
    const struct {
        const char* what;
        int32_t refType;  // -1: no reference path, 2: not a path
        std::vector<std::string> ref;
        bool base;
        std::string want;
        bool reported;
    } kCases[] = {
        {"absolute", 0, {"C", "d", "x.vi"}, true, "C:\\d\\x.vi", false},
        {"relative, joined to the base", 1, {"d", "x.vi"}, true, "C:\\top\\d\\x.vi", false},
        {"relative without a base", 1, {"d", "x.vi"}, false, "d\\x.vi", true},
        {"one name stays relative", 1, {"x.vi"}, true, "x.vi", false},
        {"no reference path", -1, {}, true, "n.vi", false},
        {"not a path", 2, {}, true, "n.vi", false},
    };
    Path base = Make(0, {"C", "top"});
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.what);
        // refType chooses the argument: -1 passes null, 2 passes a not-a-path value, and 0 or 1
        // becomes the type of a path made from the names.
        Path ref = k.refType < 0 ? nullptr : k.refType == 2 ? FNotAPath(nullptr) : Make(k.refType, k.ref);
        for (bool given : {false, true}) {
            // With given set, out comes in holding C:\old. The answer must then be written into
            // that same path object, which the comparison with before checks.
            Path out = given ? Make(0, {"C", "old"}) : nullptr;
            Path before = out;
            ReportRecorder rec;
            EXPECT_EQ(LinkRefPath(ref, k.base ? base : nullptr, P("n.vi").data(), &out), noErr);
            // Only the relative path without a base is reported. The call still answers noErr and
            // gives the path unjoined, d\x.vi.
            EXPECT_EQ(rec.Saw("LinkRefPath: a relative path without a base path"), k.reported);
            ASSERT_NE(out, nullptr);
            if (given) {
                EXPECT_EQ(out, before);
            }
            EXPECT_EQ(TestPathText(out), k.want);
            FDisposePath(out);
        }
        // Out of memory: 2, and nothing made stays.
        for (int n = 0; n < 3; ++n) {
            // Declared ahead of out, so that what the call allocates is counted; Live is read only
            // after out has been disposed.
            CountedMemory counted;
            Path out = nullptr;
            MgErr err;
            {
                ReportRecorder rec;
                // The inner scope ends the shortage before the checks, which build strings and
                // paths of their own.
                NoMemory none(n);
                err = LinkRefPath(ref, k.base ? base : nullptr, P("n.vi").data(), &out);
            }
            // Both answers are right here, because a case that needs few allocations already
            // succeeds at a small n. What is not allowed is another error, or success with a wrong
            // path.
            EXPECT_TRUE(err == noErr || err == mFullErr) << err;
            if (err == noErr) {
                EXPECT_EQ(TestPathText(out), k.want);
            }
            if (out) FDisposePath(out);
            EXPECT_EQ(counted.Live(), 0);
        }
        if (ref) FDisposePath(ref);
    }
    FDisposePath(base);
}

// A link name that cannot be a file's is not looked for.
TEST_F(LinkedVI, ANameNoFileCanHaveLoadsNothing) {
    ASSERT_TRUE(Put("S.vi", {}));
    // The list has an empty name, the two dot names, names holding a separator or a colon, and
    // CON, which Windows reserves for a device.
    for (std::string name : {std::string(), std::string("."), std::string(".."), std::string("a\\b"),
                             std::string("a:b"), std::string("CON")}) {
        SCOPED_TRACE(name);
        CountedMemory counted;
        // The reference path names a file that does exist, so the answer 0 comes from the link
        // name and not from a missing file.
        Path ref = CPath("S.vi");
        EXPECT_EQ(LoadLinkedVI(P(name).data(), nullptr, MemTag("VI* "), ref, kLinkNoneCode, nullptr, 0), 0);
        EXPECT_EQ(LoadedVIListHead(), nullptr);
        // The path was made inside the counted scope and has to go before the count is read.
        FDisposePath(ref);
        EXPECT_EQ(counted.Live(), 0);
    }
}

// The loaded VI's identity words reach its public and the links to it,
// unless its first word is 0.
TEST_F(LinkedVI, ALoadedVISpreadsItsIdentityUnlessItsFirstWordIs0) {
    // With 5 the file holds 5, 6, 7 and the public gets them. With 0 it holds 0, 6, 7 and the
    // public's words must stay 0.
    for (uint32_t first : {5u, 0u}) {
        SCOPED_TRACE(first);
        ASSERT_TRUE(Put("A.vi", {{"S.vi"}}));
        ASSERT_TRUE(Put("S.vi", {}, ", \"identity\": [" + std::to_string(first) + ", 6, 7]"));
        VIHandle a = nullptr;
        ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
        VIHandle s = Find("S.vi");
        ASSERT_TRUE(a && s);
        EXPECT_EQ((*s)->identity[0], first);
        int32_t pub = PublicOf("S.vi", "QVIN");
        ASSERT_NE(pub, 0);
        const uint32_t* id = LinkRec(pub)->identity;
        EXPECT_EQ(id[0], first);
        // The file's second word is 6 in both rounds, so a 0 here shows that the words are held
        // back together, not just the first one.
        EXPECT_EQ(id[1], first ? 6u : 0u);
        // bound leads from the public to a reference bound to it, here the one link that A.vi
        // holds.
        int32_t ref = LinkRec(pub)->bound;
        ASSERT_NE(ref, 0);
        // Twelve bytes are the three 32-bit identity words.
        EXPECT_EQ(memcmp(LinkRec(ref)->identity, id, 12), 0);
        // Unloads both VIs, so the next round reads the rewritten files instead of finding the old
        // S.vi in memory.
        CloseAll();
    }
}

// The lookup ignores case, answers null for an unknown name or a null one, and also finds a file
// opened as a control.
TEST_F(LinkedVI, FindingALoadedVIByName) {
    ASSERT_TRUE(Put("S.vi", {}));
    ASSERT_TRUE(Put("T.ctl", {}, "", 6));
    VIHandle s = nullptr, t = nullptr;
    ASSERT_EQ(Open("S.vi", &s), kFileFoundAtPath);
    ASSERT_EQ(Open("T.ctl", &t, MemTag("QVCC")), kFileFoundAtPath);
    EXPECT_EQ(Find("s.VI"), s);
    EXPECT_EQ(Find("T.ctl"), t);  // only a control file has the name
    EXPECT_EQ(Find("U.vi"), nullptr);
    EXPECT_EQ(LinkFindVI(nullptr), nullptr);
}

// After LinkUpdateVI the callers' links hold the VI's pane type, and its
// data-space public its path and identity.
TEST_F(LinkedVI, UpdatingAVIGivesItsLinksItsPaneAndPath) {
    // The caller's link is saved with two DBL terminals while S.vi's own pane has one I32, so the
    // two types differ until the update.
    Link typed{"S.vi"};
    typed.td = R"({"code": "ConPane", "terms": ["DBL", "DBL"]})";
    ASSERT_TRUE(Put("A.vi", {typed}));
    ASSERT_TRUE(Put("S.vi", {}, R"(, "conpane": {"code": "ConPane", "terms": ["I32"]}, "identity": [1, 2, 3])"));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle s = Find("S.vi");
    ASSERT_TRUE(a && s);
    int32_t pub = PublicOf("S.vi", "QVIN");
    int32_t ref = LinkRec(pub)->bound;
    ASSERT_NE(ref, 0);
    UHandle pane = (*s)->conPaneTypes;
    // Takes the bytes out of the handle now, so the expected value cannot change along with what
    // the update does.
    std::vector<uint8_t> want(*pane, *pane + TDSize(*pane));
    // Reads the type through the record on each call rather than keeping a pointer, since the
    // update replaces what the link holds. A link without a type gives an empty vector.
    auto cell = [&] {
        const TD* t = LinkRecType(LinkRec(ref));
        return t ? std::vector<uint8_t>(t, t + TDSize(t)) : std::vector<uint8_t>{};
    };
    // Loading alone must not have copied the pane, or the equality after LinkUpdateVI would prove
    // nothing.
    ASSERT_NE(cell(), want);
    LinkUpdateVI(s);
    EXPECT_EQ(cell(), want);
    int32_t ds = PublicOf("S.vi", "VIDS");
    ASSERT_NE(ds, 0);
    // A public's extra field is 32 bits wide and holds the low half of the path handle on a 64-bit
    // build, hence the narrowing of the expected value.
    EXPECT_EQ(LinkRec(ds)->extra, static_cast<uint32_t>(reinterpret_cast<uintptr_t>((*s)->path)));
    EXPECT_EQ(LinkRec(ds)->identity[2], 3u);
    EXPECT_EQ(LinkRec(pub)->extra, static_cast<uint32_t>(reinterpret_cast<uintptr_t>((*s)->path)));
}

// The renames run in sequence on one VI, each starting from the name and path the last one left.
// The first changes only the case, the third takes the path away.
TEST_F(LinkedVI, RenamingAVIMovesItsPublicsAndTellsItsCallers) {
    ASSERT_TRUE(Put("A.vi", {{"S.vi"}}));
    ASSERT_TRUE(Put("S.vi", {}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle s = Find("S.vi");
    ASSERT_TRUE(a && s);
    const struct {
        const char* name;
        const char* path;  // null: none
        bool notify;
    } kCases[] = {{"s.VI", "C:\\S.vi", false}, {"Z.vi", "C:\\sub\\Z.vi", true}, {"Y.vi", nullptr, true},
                  {"W.vi", "C:\\W.vi", false}};
    // The name of another loaded VI is refused, nothing changed.
    EXPECT_EQ(LinkRenameVI(s, P("a.vi").data(), nullptr, 1), mgArgErr);
    EXPECT_EQ(NameOf(s), "S.vi");
    EXPECT_EQ(TestPathText((*s)->path), "C:\\S.vi");
    // The name before the current round, needed to check that its publics are gone.
    std::string was = "S.vi";
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Path path = k.path ? Abs(k.path) : nullptr;
        ReportRecorder rec;
        ASSERT_EQ(LinkRenameVI(s, P(k.name).data(), path, k.notify), noErr);
        EXPECT_EQ(NameOf(s), k.name);
        EXPECT_EQ(TestPathText((*s)->path), k.path ? k.path : "");
        if (path) {
            // The VI must not keep the caller's path, because this loop disposes it at the end of
            // the round.
            EXPECT_NE((*s)->path, path);  // a copy of its own
        }
        // A VI has two publics under its name: the QVIN one, whose object is the VI handle, and
        // the VIDS one, whose object is the data space. Both must move.
        for (const char* cls : {"QVIN", "VIDS"}) {
            int32_t pub = PublicOf(k.name, cls);
            ASSERT_NE(pub, 0) << cls;
            EXPECT_EQ(LinkRec(pub)->object, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(
                                                   cls[0] == 'Q' ? reinterpret_cast<void*>(s) : (*s)->dataSpace)));
            EXPECT_EQ(LinkRec(pub)->extra, static_cast<uint32_t>(reinterpret_cast<uintptr_t>((*s)->path)));
            // From S.vi to s.VI the old spelling still finds the public, as lookups ignore case,
            // so its absence is checked only when the names really differ.
            if (!PStrCaseEqual(P(was).data(), P(k.name).data())) {
                EXPECT_FALSE(HasPublic(was, cls)) << cls;
            }
        }
        // The caller's link follows, and the caller hears of it.
        EXPECT_EQ(Names((*s)->callers), std::vector<std::string>{"A.vi"});
        // Goes from the public to the caller's reference and reads the name there, which must be
        // the new one although A.vi's file still says S.vi.
        EXPECT_EQ(Text(LinkRec(LinkRec(PublicOf(k.name, "QVIN"))->bound)->name->name), k.name);
        EXPECT_EQ(rec.Saw("Doc Mod"), k.notify);
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        if (path) FDisposePath(path);
        was = k.name;
    }
}

// A failed rename must leave the name, path, publics and caller's link as they were; a successful
// one must change them together.
TEST_F(LinkedVI, ARenameUnderEveryAllocationFailureChangesAllOrNothing) {
    ASSERT_TRUE(Put("A.vi", {{"S.vi"}}));
    ASSERT_TRUE(Put("S.vi", {}));
    VIHandle a = nullptr;
    ASSERT_EQ(Open("A.vi", &a), kFileFoundAtPath);
    VIHandle s = Find("S.vi");
    ASSERT_TRUE(a && s);
    // What the VI should have at this point; these move on only when a rename succeeds.
    std::string name = "S.vi", path = "C:\\S.vi";
    bool renamed = false;
    // The limit of 50 ends the loop if the rename never gets through, and the last check then
    // fails.
    for (int n = 0; n < 50 && !renamed; ++n) {
        SCOPED_TRACE(n);
        std::string to = "R" + std::to_string(n) + ".vi", toPath = "C:\\R.vi";
        Path p = Abs(toPath);
        MgErr err;
        {
            // Only the rename runs short of memory; the path is made before this scope and
            // disposed after it.
            NoMemory none(n);
            err = LinkRenameVI(s, P(to).data(), p, 1);
        }
        FDisposePath(p);
        ASSERT_TRUE(err == noErr || err == mFullErr) << err;
        renamed = err == noErr;
        if (renamed) {
            name = to;
            path = toPath;
        }
        EXPECT_EQ(NameOf(s), name);
        EXPECT_EQ(TestPathText((*s)->path), path);
        EXPECT_TRUE(HasPublic(name, "QVIN"));
        EXPECT_TRUE(HasPublic(name, "VIDS"));
        EXPECT_EQ(Names((*a)->subVIs), std::vector<std::string>{name});
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
    }
    EXPECT_TRUE(renamed);
}

// Instance names: the template's name without its extension, cut to 196
// characters, the counter, then -1, -2, ... until no loaded VI has it.
TEST_F(LinkedVI, InstanceNamesAvoidEveryLoadedVIIgnoringCase) {
    // Longer than the 196 characters that are kept, so the name made from it must be cut: 196
    // letters and " 1.vi" give 201.
    std::string longName(200, 'x');
    ASSERT_TRUE(Put("T.svi", {}));
    ASSERT_TRUE(Put("t 3.VI", {}));
    ASSERT_TRUE(Put("T 3-1.vi", {}));
    ASSERT_TRUE(Put(longName + ".svi", {}));
    ASSERT_TRUE(Put("C.sctl", {}, "", 6));
    VIHandle t = nullptr, x = nullptr, c = nullptr, other = nullptr;
    ASSERT_EQ(Open("T.svi", &t), kFileFoundAtPath);
    ASSERT_EQ(Open("t 3.VI", &other), kFileFoundAtPath);
    ASSERT_EQ(Open("T 3-1.vi", &other), kFileFoundAtPath);
    ASSERT_EQ(Open(longName + ".svi", &x), kFileFoundAtPath);
    ASSERT_EQ(Open("C.sctl", &c, MemTag("QVCC")), kFileFoundAtPath);
    // For T with counter 3, "T 3.vi" is taken by "t 3.VI" when case is ignored and "T 3-1.vi" is
    // loaded too, so the answer is "T 3-2.vi". The ending follows the template: .svi gives .vi and
    // .sctl gives .ctl.
    const struct {
        VIHandle vi;
        int32_t counter;
        std::string want;
    } kCases[] = {{t, 1, "T 1.vi"},   {t, 3, "T 3-2.vi"}, {t, 12, "T 12.vi"},
                  {x, 1, std::string(196, 'x') + " 1.vi"}, {c, 4, "C 4.ctl"}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.want);
        // Room for a length byte and the 255 characters it can count at most.
        uint8_t out[256];
        ASSERT_EQ(MakeInstanceName(k.vi, k.counter, out), noErr);
        EXPECT_EQ(Text(out), k.want);
    }
}

// Two untitled instances of one template named in one call get "T <n>"
// and "T <n>-1"; the next call's counter is one more. Their callers hear
// of it, and their old names go.
TEST_F(LinkedVI, UntitledInstancesAreNamedOncePerCall) {
    ASSERT_TRUE(Put("T.svi", {}));
    // Without an extension this name has the same stem as T.svi, so both instances compete for "T
    // <n>.vi".
    ASSERT_TRUE(Put("T", {}));
    ASSERT_TRUE(Put("Top.vi", {{"T.svi"}}));
    SetTemplateMode(3);
    VIHandle t1 = nullptr, t2 = nullptr, top = nullptr;
    ASSERT_EQ(Open("T.svi", &t1), kFileFoundAtPath);
    ASSERT_NE(t1, nullptr);
    // Opening the template moved the mode from 3 to 2.
    EXPECT_EQ(TemplateMode(), 2);
    EXPECT_TRUE(VIIsTemplate(t1));
    EXPECT_EQ((*t1)->path, nullptr);
    EXPECT_EQ(LinkRec(PublicOf("T.svi", "QVIN"))->extra, 0u);
    // Back to ordinary loading, so Top.vi and the file T open as plain VIs with paths.
    SetTemplateMode(0);
    ASSERT_EQ(Open("Top.vi", &top), kFileFoundAtPath);
    // A second instance of the same template, as a VI of the bare name.
    ASSERT_EQ(Open("T", &t2), kFileFoundAtPath);
    ASSERT_NE(t2, nullptr);
    (*t2)->flags2 |= kVI2Template;
    // An untitled instance has no path, so the path goes, and the pointer is cleared to keep the
    // VI from holding a disposed one.
    FDisposePath((*t2)->path);
    (*t2)->path = nullptr;
    // Brings the link records in step with the path just removed.
    LinkUpdateVI(t2);
    int32_t counter = InstanceCounter();
    {
        ReportRecorder rec;
        NameUntitledInstances();
        // Each instance's change is recorded, and the caller of one told.
        int docMods = 0;
        for (const std::string& l : rec.Lines()) docMods += l.find("Doc Mod") != std::string::npos;
        // Two for the instances and one for Top.vi, the only caller.
        EXPECT_EQ(docMods, 3);
    }
    // The counter moves once for the call, not once for each instance; the suffix tells the two
    // apart.
    EXPECT_EQ(InstanceCounter(), counter + 1);
    std::string n = std::to_string(counter + 1);
    std::set<std::string> names{NameOf(t1), NameOf(t2)};
    // Compared as a set, because which instance gets the plain name is not fixed. From a counter
    // of 0 the names are "T 1.vi" and "T 1-1.vi".
    EXPECT_EQ(names, (std::set<std::string>{"T " + n + ".vi", "T " + n + "-1.vi"}));
    for (VIHandle v : {t1, t2}) {
        EXPECT_FALSE(VIIsTemplate(v));
        EXPECT_TRUE(HasPublic(NameOf(v), "QVIN"));
        EXPECT_TRUE(IsLoadedVI(v));
    }
    EXPECT_FALSE(HasPublic("T.svi", "QVIN"));
    EXPECT_FALSE(HasPublic("T", "QVIN"));
    EXPECT_EQ(Names((*top)->subVIs), std::vector<std::string>{NameOf(t1)});
    // Named VIs are not named again; the next instance takes the next number.
    SetTemplateMode(3);
    VIHandle t3 = nullptr;
    // T.svi can be opened as a new instance because the first one no longer has that name.
    ASSERT_EQ(Open("T.svi", &t3), kFileFoundAtPath);
    SetTemplateMode(0);
    NameUntitledInstances();
    EXPECT_EQ(NameOf(t3), "T " + std::to_string(counter + 2) + ".vi");
    EXPECT_EQ(names, (std::set<std::string>{NameOf(t1), NameOf(t2)}));
    const char* why = nullptr;
    EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
}

TEST_F(LinkedVI, NamingUnderEveryAllocationFailureLeavesTheInstanceWhole) {
    ASSERT_TRUE(Put("T.svi", {}));
    bool named = false;
    for (int n = 0; n < 50 && !named; ++n) {
        SCOPED_TRACE(n);
        SetTemplateMode(3);
        VIHandle t = nullptr;
        // Each round needs a fresh untitled instance, which the CloseAll at its end makes
        // possible.
        ASSERT_EQ(Open("T.svi", &t), kFileFoundAtPath);
        SetTemplateMode(0);
        {
            CountedMemory counted(n);
            NameUntitledInstances();
        }
        // NameUntitledInstances gives no result to test, so the template mark tells whether the
        // naming went through.
        named = !VIIsTemplate(t);
        EXPECT_EQ(HasPublic(NameOf(t), "QVIN"), true);
        // The old name must go exactly when the mark does; a new name on a VI still marked, or the
        // reverse, is a half-done change.
        EXPECT_EQ(NameOf(t) == "T.svi", !named);
        const char* why = nullptr;
        EXPECT_EQ(LinkCheck(&why), 0) << (why ? why : "");
        CloseAll();
    }
    EXPECT_TRUE(named);
}

}  // namespace
