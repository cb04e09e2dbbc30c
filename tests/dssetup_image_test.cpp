// The set-ups against data-space images whose expected fields another
// engineer computed from the layout's description (tests/codegen/dsimage):
// every valid fixture, in one thread and several, set up twice and again
// after a tear-down; and every malformed image refused with nothing
// written.
#include <gtest/gtest.h>

#include <cstring>

#include "mgsource/memory.h"
#include "qvsource/data/datatype.h"
#include "qvsource/exec/dshdrhndl.h"
#include "qvsource/exec/dssetup.h"
#include "qvsource/exec/exec.h"
#include "qvsource/loader/loaderhooks_seam.h"
#include "tests/codegen/dsimage.h"

namespace {

using namespace codegen;

// The converter hook is a plain function with no context argument, so it finds the image through
// this global. Loaded points it at its own image, so a second Loaded alive at the same time would
// redirect the first one's conversions.
const SetupImage* gImage = nullptr;
int32_t ImageTDOffset(UHandle, int32_t tdOffset, int32_t) {
    return static_cast<int32_t>(gImage->ConvertTD(static_cast<uint32_t>(tdOffset)));
}

uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Fills a handle and gives it back, so that allocation and filling fit in one expression. A null
// handle or empty content is passed through untouched; otherwise the handle must be at least as
// large as the bytes.
UHandle Copy(UHandle h, const std::vector<uint8_t>& bytes) {
    if (h && !bytes.empty()) memcpy(*h, bytes.data(), bytes.size());
    return h;
}

// The image in handles as the loader leaves it.
class Loaded {
  public:
    // The converter, the data alignment and the threading switch are process-wide, so they are set
    // here before the set-up can run and put back by the destructor. The image is held by
    // reference and must outlive this object.
    explicit Loaded(const SetupImage& im, bool multithreaded) : im_(im) {
        gImage = &im_;
        LoaderHooksSetTDOffsetConverter(ImageTDOffset);
        savedAlignment_ = gDataAlignment;
        gDataAlignment = static_cast<int16_t>(im.spec.alignment);
        ExecSetMultithreaded(multithreaded);
        memset(&vi_, 0, sizeof vi_);
        vi_.kind = im.spec.kind;
        vi_.flags = im.spec.flags;
        vi_.flags2 = im.spec.flags2;
        td_ = Copy(DSNewHandle(static_cast<int32_t>(im.typeDesc.size())), im.typeDesc);
        if (!im.conPane.empty()) vi_.conPaneTypes = pane_ = Copy(DSNewHandle(static_cast<int32_t>(im.conPane.size())), im.conPane);
        if (!im.code.bytes.empty()) vi_.code = code_ = Copy(DSHNewHandle(static_cast<int32_t>(im.code.bytes.size())), im.code.bytes);
        ds_ = Copy(DSHNewHandle(static_cast<int32_t>(im.Size())), im.bytes);
        VIDataSpace* d = D();
        d->cprocs = &table_;
        d->typeDesc = td_;
        d->ownHandle = reinterpret_cast<DSHandle>(ds_);
        d->vi = &viPtr_;
        d->codeBase = code_ ? *code_ : nullptr;
        vi_.dataSpace = d->ownHandle;
        // The expected image cannot know where the handles land, so Check gets the real addresses
        // here, together with the threading mode the set-up runs in.
        bases_ = {Addr(d), Addr(&viPtr_), Addr(d->codeBase), multithreaded};
    }
    ~Loaded() {
        // The tear-down needs the data space and its VI, so it comes before the handles are
        // disposed of. Kind 8 went through SetupDefaultDataSpace and has no such tear-down.
        if (D()->setUp && im_.spec.kind != 8) TeardownCodeDataSpace(D());
        DSHDisposeHandle(ds_);
        if (code_) DSHDisposeHandle(code_);
        if (pane_) DSDisposeHandle(pane_);
        DSDisposeHandle(td_);
        ExecSetMultithreaded(0);
        gDataAlignment = savedAlignment_;
        LoaderHooksSetTDOffsetConverter(nullptr);
    }
    VIDataSpace* D() const { return reinterpret_cast<VIDataSpace*>(*ds_); }
    MgErr Setup() { return im_.spec.kind == 8 ? SetupDefaultDataSpace(D()) : SetupCodeDataSpace(D()); }
    std::vector<uint8_t> Bytes() const { return std::vector<uint8_t>(*ds_, *ds_ + im_.Size()); }
    std::vector<std::string> Check(const std::vector<uint8_t>& before) const {
        return im_.Check(before.data(), *ds_, bases_);
    }
    Instrument& VI() { return vi_; }

  private:
    const SetupImage& im_;
    Instrument vi_;
    // The data space reaches its VI through the address of this member, so a Loaded must stay
    // where it was built.
    Instrument* viPtr_ = &vi_;
    CProcs table_{};
    UHandle ds_ = nullptr, td_ = nullptr, pane_ = nullptr, code_ = nullptr;
    SetupBases bases_;
    int16_t savedAlignment_ = 1;
};

std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
}

TEST(SetupImages, EveryFixtureAsComputed) {
    for (const setupfix::Named& n : setupfix::ValidFixtures()) {
        for (bool multithreaded : {false, true}) {
            SCOPED_TRACE(std::string(n.name) + (multithreaded ? " (threads)" : ""));
            SetupImage im = BuildSetupImage(n.make());
            Loaded l(im, multithreaded);
            std::vector<uint8_t> before = l.Bytes();
            MgErr err = l.Setup();
            EXPECT_EQ(err, noErr);
            // A failed set-up leaves nothing worth comparing; going on with the next fixture still
            // reports the others.
            if (err != noErr) continue;
            EXPECT_EQ(Joined(l.Check(before)), "");
            EXPECT_FALSE(l.VI().flags & kVINotExecutable);
            // A second set-up changes nothing.
            std::vector<uint8_t> once = l.Bytes();
            EXPECT_EQ(l.Setup(), noErr);
            EXPECT_EQ(l.Bytes(), once);
            // After a tear-down the set-up lays it out again.
            if (im.spec.kind != 8) {
                // The check after the second set-up uses the bytes from before the first one, so a
                // field the tear-down left in a state the set-up does not redo shows up as a
                // difference.
                EXPECT_EQ(TeardownCodeDataSpace(l.D()), noErr);
                EXPECT_EQ(l.D()->setUp, 0);
                EXPECT_EQ(l.Setup(), noErr);
                EXPECT_EQ(Joined(l.Check(before)), "");
            }
        }
    }
}

// The builder must mark the image as refused itself, otherwise the comparison would be against the
// wrong expectation. The not-executable flag is the one visible trace of a refusal, and it sits in
// the VI, outside the compared bytes.
TEST(SetupImages, EveryMalformedImageIsRefused) {
    for (SetupMalform m : AllSetupMalforms()) {
        if (m == SetupMalform::none) continue;
        SCOPED_TRACE(SetupMalformName(m));
        SetupImage im = BuildSetupImage(setupfix::Malformed(m));
        ASSERT_TRUE(im.refused);
        Loaded l(im, true);
        std::vector<uint8_t> before = l.Bytes();
        EXPECT_EQ(l.Setup(), kDSRefused);
        EXPECT_EQ(Joined(l.Check(before)), "");
        EXPECT_EQ(l.D()->setUp, 0);
        EXPECT_TRUE(l.VI().flags & kVINotExecutable);
    }
}

}  // namespace
