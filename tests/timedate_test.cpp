// Time and date: the 1904 calendar against the Julian-day formulas and known
// dates under UTC and a zone with daylight saving (including 2038 and the
// u32 end in 2040), the date and time texts, the time display codes and
// their parsers, and FormatDateTimeString with its own directives and with
// results longer than its estimate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "mgsource/memory.h"
#include "mgsource/timedate.h"
#include "tests/testsupport.h"

namespace {

// 2004-01-05 13:07:09 UTC, a Monday.
constexpr uint32_t kMon2004 = 3156152829u;

// Sets the C library's zone for its lifetime.
class ZoneScope {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may go stale once the environment changes.
    explicit ZoneScope(const char* tz) {
        const char* old = getenv("TZ");
        hadOld_ = old != nullptr;
        if (old) old_ = old;
        setenv("TZ", tz, 1);
        // The C library keeps its own copy of the zone rules, so a new TZ is sure to reach the
        // local-time calls after tzset.
        tzset();
    }
    // A TZ that was unset before must be unset again, since an empty or left-over value would
    // select a zone for the tests that follow.
    ~ZoneScope() {
        if (hadOld_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

  private:
    // Tells an unset TZ from one set to the empty string; old_ is empty in both cases.
    bool hadOld_ = false;
    std::string old_;
};

// Settings and preferences as start-up leaves them, restored after a test.
class TimeTest : public ::testing::Test {
  protected:
    // The settings are put to their defaults first, so the snapshot does not depend on what an
    // earlier test left behind.
    void SetUp() override {
        InitIntlTimeSettings();
        GetIntlTimeSettings(&intl_);
        GetDateTimePrefs(&prefs_);
    }
    // Runs even after a failed ASSERT, so a test may change settings and preferences freely and
    // return early.
    void TearDown() override {
        SetIntlTimeSettings(&intl_);
        SetDateTimePrefs(&prefs_);
    }
    // Tests also copy this as the starting point for their own settings, so each change is made
    // against the defaults.
    IntlTimeSettings intl_;
    DateTimePrefs prefs_;
};

// As a member, the zone is set before SetUp runs and put back after TearDown, so a whole test, its
// fixture calls included, sees one zone.
class UtcTest : public TimeTest {
    ZoneScope zone_{"UTC"};
};

// The name is looked up in the system's zone database; on a machine without it the offsets and
// daylight flags expected below do not hold.
class NewYorkTest : public TimeTest {
    ZoneScope zone_{"America/New_York"};
};

// Fills the fields as given, without a range check, so tests can build dates such as month 13 or
// hour -1. The weekday, day of the year and daylight flag stay 0.
DateRec Date(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    DateRec r = {};
    r.year = y;
    r.month = mo;
    r.day = d;
    r.hour = h;
    r.minute = mi;
    r.second = s;
    return r;
}

// Only reinterprets the pointer; nothing is copied, so the text must outlive the call it is passed
// to.
const uint8_t* U(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// The size is the limit told to the formatter, not the size of buf. Tests pass small values to
// force the overflow text, and it must stay within 128.
std::string Rel(double x, int32_t code, int32_t size = 64) {
    char buf[128];
    NumToRelTimeText(&x, kNumDbl, code, buf, size, '.');
    return buf;
}

// Same contract as Rel: size may be set below what the text needs, but not above the 128 bytes of
// buf.
std::string Abs(double x, int32_t code, int32_t size = 64) {
    char buf[128];
    NumToAbsTimeText(&x, kNumDbl, code, buf, size, '.');
    return buf;
}

// The 4 extra bytes hold the count in front of the characters. No NUL is stored, so the count
// alone marks the end. The caller owns the handle and must dispose of it.
LStrHandle NewLStr(const std::string& s) {
    LStrHandle h = reinterpret_cast<LStrHandle>(DSNewHandle(static_cast<int32_t>(s.size()) + 4));
    (*h)->cnt = static_cast<int32_t>(s.size());
    memcpy((*h)->str, s.data(), s.size());
    return h;
}

// Takes the length from the count rather than from a terminator, so the string is a copy that
// outlives the handle.
std::string Text(LStrHandle h) { return std::string(reinterpret_cast<char*>((*h)->str), (*h)->cnt); }

// FormatDateTimeString of a format (null: none) into a fresh handle.
std::string Format(const char* format, double t) {
    // A null format stays a null handle, which is not the same as an empty one: the empty format
    // gives an empty text, the null one a full date and time.
    LStrHandle f = format ? NewLStr(format) : nullptr;
    LStrHandle out = NewLStr("");
    EXPECT_EQ(FormatDateTimeString(f, &t, out), noErr);
    // The text must be copied out before the handle that holds it is disposed of below.
    std::string s = Text(out);
    if (f) DSDisposeHandle(reinterpret_cast<UHandle>(f));
    DSDisposeHandle(reinterpret_cast<UHandle>(out));
    return s;
}

// ---- clocks and counts ----

TEST(Clock, TicksAndWallClock) {
    // The counter wraps at 2^32 and the comparison is a signed difference: 4294967291 is 5 ticks
    // before the wrap and 5 is 5 ticks after it, so they lie 10 apart, not four billion.
    EXPECT_EQ(MillisecCmp(5, 4294967291u), 10);
    EXPECT_EQ(MillisecCmp(4294967291u, 5), -10);
    uint32_t a = MilliSecs(), b = MilliSecs();
    // Compared by difference and not with >=, because the counter may wrap between the two reads.
    EXPECT_GE(MillisecCmp(b, a), 0);

    double t;
    GetFloat64Time(&t);
    // 2082844800 is the number of seconds from the start of 1904 to the start of 1970, the epoch
    // of time(). The tolerance of 5 seconds leaves room for a slow machine.
    double now = static_cast<double>(time(nullptr)) + 2082844800.0;
    EXPECT_NEAR(t, now, 5.0);
    double ms = (t - std::floor(t)) * 1000;
    // A double of this size has steps of about 4.8e-7 s, so a whole millisecond can be off by some
    // 2.4e-4 ms; 1e-3 accepts that but no real fraction.
    EXPECT_NEAR(ms, std::nearbyint(ms), 1e-3);  // a whole number of milliseconds
    EXPECT_NEAR(static_cast<double>(TimeInSecs()), now, 5.0);
    uint32_t s = 1234;
    // Checks only that the two conversions undo each other, whatever the value in between.
    StdToT(&s);
    TToStd(&s);
    EXPECT_EQ(s, 1234u);
}

TEST(Clock, HiLo64Arithmetic) {
    HiLo64 out;
    HiLo64 a{1, 0}, b{0, 1};
    // The low word has to borrow: 2^32 - 1 leaves a high word of 0 and a low word of 4294967295.
    HiLo64Sub(&a, &b, &out);
    EXPECT_EQ(out.hi, 0u);
    EXPECT_EQ(out.lo, 4294967295u);
    // The output is also the first operand, so the carry out of the low word must be worked out
    // from the operand's old value. The sum brings back 2^32.
    HiLo64Add(&out, &b, &out);  // into an operand
    EXPECT_EQ(out.hi, 1u);
    EXPECT_EQ(out.lo, 0u);
    HiLo64 big{0xFFFFFFFF, 0xFFFFFFFF}, one{0, 1};
    HiLo64Add(&big, &one, &out);  // wraps to zero
    EXPECT_EQ(out.hi, 0u);
    EXPECT_EQ(out.lo, 0u);

    // The high word decides before the low one, and both compare as unsigned: 0x80000000 in the
    // high word is larger than 1, where a signed comparison would make it negative.
    const struct {
        HiLo64 a, b;
        int32_t cmp;
    } cases[] = {{{0, 5}, {0, 7}, -1}, {{0, 7}, {0, 5}, 1}, {{1, 0}, {0, 0xFFFFFFFF}, 1},
                 {{0x80000000, 0}, {1, 0}, 1}, {{3, 3}, {3, 3}, 0}};
    for (auto& c : cases) EXPECT_EQ(HiLo64Cmp(&c.a, &c.b), c.cmp);

    HiLo64 ms{1, 1000};
    // The high word counts for 2^32, so the value is 4294967296 + 1000 = 4294968296 units, each a
    // thousandth of a millisecond.
    EXPECT_DOUBLE_EQ(HiLo64ToMs(&ms), 4294968296.0 * 0.001);
    HiLo64Clear(&ms);
    EXPECT_EQ(ms.hi | ms.lo, 0u);
}

TEST(Clock, RndToNearestU32) {
    // Ties go to the even neighbour (2.5 to 2, 3.5 to 4), negatives give 0 and NaN gives all ones.
    // Large values keep their low 32 bits: 4294967301 - 2^32 = 5, and 1e300 is a multiple of 2^32,
    // hence 0.
    const struct {
        double x;
        uint32_t r;
    } cases[] = {{std::nan(""), 4294967295u}, {-1, 0}, {-0.4, 0}, {0.5, 0}, {2.5, 2}, {3.5, 4},
                 {4294967295.4, 4294967295u}, {4294967296.0, 0}, {4294967301.0, 5},  // no upper limit: the low word
                 {1e300, 0}, {HUGE_VAL, 0}};
    for (auto& c : cases) EXPECT_EQ(RndToNearestU32(c.x), c.r) << c.x;
}

// ---- calendar ----

TEST(Calendar, JulianDays) {
    EXPECT_EQ(DateToJulianDay(2000, 1, 1), 2451545);
    // The first day of the 1904 calendar, 35064 days before 2000-01-01: 96 years of 365 days plus
    // 24 leap days. Other tests add secs / 86400 to it.
    EXPECT_EQ(DateToJulianDay(1904, 1, 1), 2416481);
    // A day past the end of the month rolls into the next month, while a month outside 1 to 12, a
    // day 0 or a year 0 gives 0 as the failure mark.
    EXPECT_EQ(DateToJulianDay(2000, 2, 30), DateToJulianDay(2000, 3, 1));
    EXPECT_EQ(DateToJulianDay(2001, 2, 29), DateToJulianDay(2001, 3, 1));
    EXPECT_EQ(DateToJulianDay(2000, 13, 1), 0);
    EXPECT_EQ(DateToJulianDay(2000, 0, 1), 0);
    EXPECT_EQ(DateToJulianDay(2000, 1, 0), 0);
    EXPECT_EQ(DateToJulianDay(0, 1, 1), 0);
    int32_t y, m, d;
    JulianDayToDate(0, &y, &m, &d);
    // Day 0, the failure mark, comes back as an all-zero date; the OR checks the three fields at
    // once.
    EXPECT_EQ(y | m | d, 0);

    // Every day from 1800 to 2400 against a plain day counter.
    int32_t year = 1800, month = 1, day = 1;
    // The counter moves by one day per pass and the date is advanced by hand below, so the two
    // stay in step only if each month length and leap day is right. ASSERT stops at the first
    // mismatch instead of reporting each later day too.
    for (int32_t jd = DateToJulianDay(1800, 1, 1); year < 2400; ++jd) {
        ASSERT_EQ(DateToJulianDay(year, month, day), jd);
        JulianDayToDate(jd, &y, &m, &d);
        ASSERT_TRUE(y == year && m == month && d == day) << jd;
        ASSERT_TRUE(IsValidDate(year, month, day));
        // The range holds both kinds of century year: 1800, 1900, 2100, 2200 and 2300 have no leap
        // day, 2000 does.
        bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
        int32_t last = month == 2 ? (leap ? 29 : 28) : (month == 4 || month == 6 || month == 9 || month == 11) ? 30 : 31;
        // IsValidDate is stricter than DateToJulianDay here: it refuses the day after the last,
        // which the other function would roll into the next month.
        ASSERT_FALSE(IsValidDate(year, month, last + 1));
        if (++day > last) {
            day = 1;
            if (++month > 12) {
                month = 1;
                ++year;
            }
        }
    }
    EXPECT_FALSE(IsValidDate(2000, 13, 1));
    EXPECT_FALSE(IsValidDate(2000, 1, 0));
}

TEST_F(UtcTest, SecsToDateKnownDates) {
    const struct {
        uint32_t secs;
        // Weekdays run from 1 for Sunday to 7 for Saturday, so Friday 1904-01-01 is 6. The day of
        // the year starts at 1, so 29 February is 31 + 29 = 60.
        int y, mo, d, h, mi, s, wday, yday;
    } cases[] = {
        {0, 1904, 1, 1, 0, 0, 0, 6, 1},
        {5140800, 1904, 2, 29, 12, 0, 0, 2, 60},
        {31622399, 1904, 12, 31, 23, 59, 59, 7, 366},
        {2082844800u, 1970, 1, 1, 0, 0, 0, 5, 1},
        {3034650615u, 2000, 2, 29, 6, 30, 15, 3, 60},
        {4230328447u, 2038, 1, 19, 3, 14, 7, 3, 19},
        {4230328448u, 2038, 1, 19, 3, 14, 8, 3, 19},  // past the 32-bit time_t
        {4294967295u, 2040, 2, 6, 6, 28, 15, 2, 37},  // the last u32 time stamp
    };
    for (auto& c : cases) {
        DateRec r;
        // A pattern that matches no expected field, so a field that SecsToDate fails to write
        // shows up as a wrong value.
        memset(&r, 0x55, sizeof r);
        // The return value is the daylight saving flag, the same as r.dst, and is 0 throughout
        // UTC.
        EXPECT_EQ(SecsToDate(c.secs, &r), 0);
        EXPECT_TRUE(r.year == c.y && r.month == c.mo && r.day == c.d && r.hour == c.h && r.minute == c.mi &&
                    r.second == c.s && r.weekday == c.wday && r.yearDay == c.yday && r.dst == 0)
            << c.secs << ": " << r.year << "-" << r.month << "-" << r.day << " " << r.hour << ":" << r.minute << ":"
            << r.second << " wd " << r.weekday << " yd " << r.yearDay;
        EXPECT_EQ(DateToSecs(&r), c.secs);
    }
}

// The C library's calendar against the Julian-day one, across the whole
// u32 range.
TEST_F(UtcTest, CalendarAgreesWithJulianDays) {
    const int32_t jd1904 = DateToJulianDay(1904, 1, 1);
    // Each step is 97 days plus 1 h 1 min 11 s, so the time of day shifts along with the date. The
    // counter has 64 bits because a 32-bit one would wrap before passing the limit and the loop
    // would not end.
    for (uint64_t s = 0; s <= 0xFFFFFFFFu; s += 86400 * 97 + 3671) {
        uint32_t secs = static_cast<uint32_t>(s);
        DateRec r;
        SecsToDate(secs, &r);
        int32_t jd = jd1904 + static_cast<int32_t>(secs / 86400);
        int32_t y, m, d;
        JulianDayToDate(jd, &y, &m, &d);
        uint32_t inDay = secs % 86400;
        ASSERT_TRUE(r.year == y && r.month == m && r.day == d) << secs;
        ASSERT_EQ(r.hour * 3600 + r.minute * 60 + r.second, static_cast<int32_t>(inDay));
        // Julian day 2416481 is Friday 1904-01-01: (2416481 + 1) % 7 is 5, plus 1 gives 6, the
        // number for Friday.
        ASSERT_EQ(r.weekday, (jd + 1) % 7 + 1);
        ASSERT_EQ(r.yearDay, jd - DateToJulianDay(y, 1, 1) + 1);
        ASSERT_EQ(DateToSecs(&r), secs);
        struct tm t;
        // The result is the caller's own struct, not a static one as with localtime.
        ASSERT_EQ(SecsToTm(&secs, &t), &t);
        // struct tm counts the days of the year from 0, DateRec from 1.
        ASSERT_EQ(t.tm_yday, r.yearDay - 1);
        ASSERT_EQ(TmToSecs(&t), secs);
    }
}

TEST_F(UtcTest, DateToSecsNormalisesAndFails) {
    DateRec feb30 = Date(2000, 2, 30, 10, 0, 0), mar1 = Date(2000, 3, 1, 10, 0, 0);
    // A day past the end of its month is rolled over rather than refused, as in DateToJulianDay;
    // the time of day is kept.
    EXPECT_EQ(DateToSecs(&feb30), DateToSecs(&mar1));
    DateRec apr31 = Date(2021, 4, 31), may1 = Date(2021, 5, 1);
    EXPECT_EQ(DateToSecs(&apr31), DateToSecs(&may1));
    // The other fields are not read.
    DateRec odd = Date(2004, 1, 5, 13, 7, 9);
    odd.weekday = 99;
    odd.yearDay = -5;
    odd.dst = 7;
    EXPECT_EQ(DateToSecs(&odd), kMon2004);

    // Unlike the day, the month and the time fields are not normalised: hour 24, minute 60, second
    // 60 and hour -1 are each refused with 0. Code that wants to add to a time must work on the
    // stamp, not on these fields.
    const DateRec bad[] = {
        Date(2000, 13, 1),           Date(2000, 0, 1),       Date(2000, 1, 0),          Date(0, 1, 1),
        Date(2000, 1, 1, 24, 0, 0),  Date(2000, 1, 1, 0, 60), Date(2000, 1, 1, 0, 0, 60), Date(2000, 1, 1, -1),
        Date(1903, 12, 31, 23, 59, 59),  // before the epoch
        Date(2040, 2, 6, 6, 28, 16),     // past the last u32 time stamp: no wrapped stamp of 1904
        Date(2100, 1, 1),
    };
    for (auto& d : bad) EXPECT_EQ(DateToSecs(&d), 0u) << d.year << "-" << d.month << "-" << d.day << " " << d.hour;
    // One second before the refused 06:28:16 above, so the two together pin the exact upper bound.
    DateRec last = Date(2040, 2, 6, 6, 28, 15);
    EXPECT_EQ(DateToSecs(&last), 4294967295u);
    EXPECT_EQ(DateToSecs(nullptr), 0u);
    struct tm t = {};
    // tm_year counts from 1900, so 104 is 2004, and tm_mon counts from 0. mktime would turn month
    // 12 into January 2005, but TmToSecs returns 0.
    t.tm_year = 104;
    t.tm_mon = 12;  // month 13
    t.tm_mday = 1;
    EXPECT_EQ(TmToSecs(&t), 0u);
}

TEST_F(NewYorkTest, LocalFieldsAndDaylightFlagOfTheGivenTime) {
    DateRec r;
    // Midnight UTC at the epoch is 19:00 of the day before in New York, so a valid stamp can show
    // the year 1903. 31 December is day 365 because 1903 has no leap day.
    EXPECT_EQ(SecsToDate(0, &r), 0);
    EXPECT_TRUE(r.year == 1903 && r.month == 12 && r.day == 31 && r.hour == 19 && r.weekday == 5 && r.yearDay == 365);
    EXPECT_EQ(DateToSecs(&r), 0u);

    // The first two rows are both noon local time but lie 4 and 5 hours behind UTC. The flag must
    // follow the stamp in hand, not the season in which the test runs.
    const struct {
        uint32_t secs;
        int y, mo, d, h, dst;
    } cases[] = {
        {3708000000u, 2021, 7, 1, 12, 1},
        {3693574800u, 2021, 1, 15, 12, 0},
        {4275993600u, 2039, 7, 1, 12, 1},  // summer after 2038
        {4294967295u, 2040, 2, 6, 1, 0},
    };
    for (auto& c : cases) {
        EXPECT_EQ(SecsToDate(c.secs, &r), c.dst) << c.secs;
        EXPECT_TRUE(r.year == c.y && r.month == c.mo && r.day == c.d && r.hour == c.h && r.dst == c.dst) << c.secs;
        EXPECT_EQ(DateToSecs(&r), c.secs);
        struct tm t;
        SecsToTm(&c.secs, &t);
        EXPECT_EQ(t.tm_isdst, c.dst);
    }
}

// Every hour of 2021 comes back, but for the hour that the fall-back
// transition shows twice, which may give either of its two stamps.
TEST_F(NewYorkTest, HourlyRoundTripOverAYear) {
    const uint32_t start = 3692322000u, end = 3723858000u;  // 2021-01-01 and 2022-01-01 local
    int ambiguous = 0, dstHours = 0;
    // Steps through real hours, not local ones, so the hour skipped in March produces no sample
    // and the one repeated in November produces two.
    for (uint32_t s = start; s < end; s += 3600) {
        DateRec r;
        // The 1805 seconds put each sample at 30 min 5 s past the hour, so minutes and seconds
        // take part. The returned flag, 0 or 1, counts the daylight saving hours.
        dstHours += SecsToDate(s + 1805, &r);
        uint32_t back = DateToSecs(&r);
        // 01:30:05 on 7 November happens twice, an hour apart, and the date fields alone do not
        // say which is meant. One of the two samples therefore comes back an hour off.
        if (back != s + 1805) {
            ++ambiguous;
            EXPECT_TRUE(back + 3600 == s + 1805 || back == s + 1805 + 3600) << s;
        }
    }
    EXPECT_LE(ambiguous, 1);
    // From 03:00 on 14 March to 03:00 on 7 November would be 238 whole days, but daylight time
    // ends when the clock reaches 02:00, one hour short: 238 * 24 - 1 = 5711.
    EXPECT_EQ(dstHours, 238 * 24 - 1);  // 2021-03-14 03:00 to 2021-11-07 01:00 EDT
}

// ---- date and time texts ----

TEST_F(UtcTest, DateAndTimeTexts) {
    // The Buf functions are given no length, so the buffer has to be of this size.
    char buf[kTimeTextSize];
    EXPECT_STREQ(DateCStringBuf(0, 0, buf), "1/1/04");
    EXPECT_STREQ(DateCStringBuf(0, 1, buf), "Friday, January 1, 1904");
    EXPECT_STREQ(DateCStringBuf(0, 2, buf), "Fri, Jan 1, 1904");
    // Format numbers outside 0 to 2 are accepted too: 3 and -4 give the short date, 9 the
    // abbreviated one.
    EXPECT_STREQ(DateCStringBuf(0, 3, buf), "1/1/04");
    EXPECT_STREQ(DateCStringBuf(0, -4, buf), "1/1/04");
    EXPECT_STREQ(DateCStringBuf(0, 9, buf), "Fri, Jan 1, 1904");
    EXPECT_STREQ(TimeCStringBuf(0, 1, buf), "12:00:00 AM");
    // The second argument chooses whether seconds are shown. Hour 0 is written as 12 AM in the
    // 12-hour clock.
    EXPECT_STREQ(TimeCStringBuf(0, 0, buf), "12:00 AM");
    EXPECT_STREQ(ASCIITimeBuf(0, buf), "Fri, Jan 1, 1904 12:00:00 AM");
    EXPECT_STREQ(TimeCStringBuf(kMon2004, 1, buf), "1:07:09 PM");
    // Moves the time back from 13:07:09 to 12:07:09, since the noon hour must stay 12 and become
    // PM.
    EXPECT_STREQ(TimeCStringBuf(kMon2004 - 13 * 3600 + 12 * 3600, 1, buf), "12:07:09 PM");
    EXPECT_STREQ(DateCStringBuf(3034650615u, 1, buf), "Tuesday, February 29, 2000");
    EXPECT_STREQ(DateCString(kMon2004, 2), "Mon, Jan 5, 2004");
    EXPECT_STREQ(TimeCString(kMon2004, 0), "1:07 PM");
    EXPECT_STREQ(ASCIITime(4294967295u), "Mon, Feb 6, 2040 6:28:15 AM");

    // clock 1 selects 24 hours without AM or PM; with leadingZero set, hour 0 comes out as 00.
    IntlTimeSettings s = intl_;
    s.clock = 1;
    s.leadingZero = 1;
    SetIntlTimeSettings(&s);
    EXPECT_STREQ(TimeCStringBuf(kMon2004, 1, buf), "13:07:09");
    EXPECT_STREQ(TimeCStringBuf(0, 0, buf), "00:00");
    s.clock = 2;  // 12-hour without the designator
    s.leadingZero = 0;
    strcpy(s.timeSep, ".");
    SetIntlTimeSettings(&s);
    EXPECT_STREQ(TimeCStringBuf(kMon2004, 1, buf), "1.07.09");
}

TEST_F(UtcTest, DatePictures) {
    // Only runs of known length are replaced, so a single y or yyy is copied as it stands. Five y
    // are read as yyyy and y, giving 2004y. Text in either kind of quote is literal, a doubled
    // quote adds no character, and an unclosed quote runs to the end.
    const struct {
        const char* picture;
        const char* text;
    } cases[] = {
        {"d dd ddd dddd", "5 05 Mon Monday"},
        {"M MM MMM MMMM", "1 01 Jan January"},
        {"yy yyyy y yyy", "04 2004 y yyy"},
        {"yyyyy dddddd", "2004y Monday05"},  // runs are read four at a time
        {"'dd' \"MM\" 'it''s", "dd MM its"},
        {"'open", "open"},
        {"dd.MM.yyyy", "05.01.2004"},
    };
    char buf[kTimeTextSize];
    for (auto& c : cases) {
        // Starts from the defaults on each pass, so one picture leaves nothing behind for the
        // next.
        IntlTimeSettings s = intl_;
        strcpy(s.shortDate, c.picture);
        SetIntlTimeSettings(&s);
        EXPECT_STREQ(DateCStringBuf(kMon2004, 0, buf), c.text) << c.picture;
    }
}

TEST(Settings, ShortenLongDateFmtAndDefaults) {
    // A run of four d or M outside quotes loses one letter; shorter runs stay. In ddddd the first
    // four become ddd and the fifth is copied, giving dddd. An unclosed quote protects the rest of
    // the text.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"dddd', 'MMMM' 'd', 'yyyy", "ddd', 'MMM' 'd', 'yyyy"},
        {"'dddd' dddd", "'dddd' ddd"},
        {"\"MMMM\" MMMM", "\"MMMM\" MMM"},
        {"ddddd MMM d", "dddd MMM d"},
        {"'open dddd", "'open dddd"},
    };
    char out[100];
    for (auto& c : cases) {
        ShortenLongDateFmt(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    // The size includes the terminator, so 5 leaves room for four characters of the shortened text
    // and the rest is cut off.
    ShortenLongDateFmt("dddd, MMMM", out, 5);
    EXPECT_STREQ(out, "ddd,");

    // This test has no fixture, so it sets the defaults itself before reading them.
    InitIntlTimeSettings();
    IntlTimeSettings s;
    GetIntlTimeSettings(&s);
    EXPECT_EQ(s.clock, 0);
    EXPECT_EQ(s.leadingZero, 0);
    EXPECT_STREQ(s.timeSep, ":");
    EXPECT_STREQ(s.shortDate, "M/d/yy");
    EXPECT_STREQ(s.abbrevDate, "ddd', 'MMM' 'd', 'yyyy");
    EXPECT_EQ(s.morningLen, 2);
    EXPECT_STREQ(s.evening, "PM");

    DateTimePrefs p;
    GetDateTimePrefs(&p);
    DateTimePrefs z = {1, 0, 0, 0};  // NUL separators keep the ones in use
    SetDateTimePrefs(&z);
    DateTimePrefs q;
    GetDateTimePrefs(&q);
    EXPECT_EQ(q.timeSep, p.timeSep);
    EXPECT_EQ(q.dateSep, p.dateSep);
    EXPECT_EQ(q.dayFirst, 1);
    // Put back by hand, because no TearDown does it here.
    SetDateTimePrefs(&p);
}

TEST_F(NewYorkTest, TextsAreLocal) {
    char buf[kTimeTextSize];
    EXPECT_STREQ(ASCIITimeBuf(0, buf), "Thu, Dec 31, 1903 7:00:00 PM");
    EXPECT_STREQ(ASCIITimeBuf(3708000000u, buf), "Thu, Jul 1, 2021 12:00:00 PM");
}

// ---- relative time ----

TEST(RelTime, Texts) {
    // The code minus 200 gives the decimals here. Rounding comes before the split into fields:
    // 59.96 at one decimal is 60.0 and so shows as 1:00.0, not 0:60.0. Minutes and hours appear
    // only when needed, and hours do not turn into days: 90061.25 s is 25:01:01.25.
    const struct {
        double x;
        int32_t code;
        const char* text;
    } cases[] = {
        {3725.5, 201, "1:02:05.5"}, {65, 200, "1:05"},          {5, 200, "5"},
        {59.96, 201, "1:00.0"},     {3599.96, 201, "1:00:00.0"}, {-65, 200, "-1:05"},
        {0, 202, "0.00"},           {600, 200, "10:00"},         {36000, 200, "10:00:00"},
        {3600, 200, "1:00:00"},     {3605, 200, "1:00:05"},      {90061.25, 202, "25:01:01.25"},
        {0.5, 200, "0"},            {1.5, 200, "2"},  // ties to even
        {HUGE_VAL, 200, "Inf"},     {-HUGE_VAL, 200, "-Inf"},    {std::nan(""), 200, "NaN"},
    };
    for (auto& c : cases) EXPECT_EQ(Rel(c.x, c.code), c.text) << c.x << " " << c.code;

    // A text that does not fit is replaced as a whole by size - 1 number signs, not cut short, so
    // a shortened time cannot be taken for a real one.
    EXPECT_EQ(Rel(3725.5, 201, 9), "########");  // needs 10 bytes
    EXPECT_EQ(Rel(3725.5, 201, 10), "1:02:05.5");
    EXPECT_EQ(Rel(std::nan(""), 200, 3), "##");
    EXPECT_EQ(Rel(std::nan(""), 200, 4), "NaN");
    char one[1] = {'x'};
    double v = 5;
    // With a size of 1 there is room for the terminator alone, so the text is empty and not even a
    // number sign is written.
    EXPECT_EQ(NumToRelTimeText(&v, kNumDbl, 200, one, 1, '.'), 0);
    EXPECT_EQ(one[0], 0);

    int32_t i = 65;
    char buf[32];
    NumToRelTimeText(&i, kNumI32, 200, buf, sizeof buf, ',');
    EXPECT_STREQ(buf, "1:05");
    // The last argument is the decimal sign; the colons between the fields do not depend on it.
    double frac = 65.25;
    NumToRelTimeText(&frac, kNumDbl, 202, buf, sizeof buf, ',');
    EXPECT_STREQ(buf, "1:05,25");
}

TEST(RelTime, Parse) {
    // The first field may be of any size, so 90:30 is 90 * 60 + 30 = 5430, but each later field
    // must stay below 60. A fraction may follow the last field only. Blanks are accepted around
    // the text, not inside it.
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"1:02:05.5", true, 3725.5}, {"90:30", true, 5430},   {"  -1:05 ", true, -65}, {"100", true, 100},
        {"0:59.5", true, 59.5},      {"100.25", true, 100.25}, {"inf", true, HUGE_VAL}, {"-INF", true, -HUGE_VAL},
        {"1:60", false, 0},          {"1:60:00", false, 0},    {"1:59:60", false, 0},   {"1:2:3:4", false, 0},
        {"1.5:3", false, 0},         {"1..5", false, 0},       {"", false, 0},          {"   ", false, 0},
        {":5", false, 0},            {"5:", false, 0},         {"-nan", false, 0},      {"1:0x", false, 0},
        {"1 :05", false, 0},         {"-", false, 0},
    };
    for (auto& c : cases) {
        // A marker value: a failed parse must leave the caller's variable as it was.
        double out = -7;
        Bool32 ok = RelTimeTextToNum(U(c.text), static_cast<int32_t>(strlen(c.text)), kNumDbl, &out, 201, '.');
        EXPECT_EQ(ok != 0, c.ok) << c.text;
        // Exact comparison works because the fractions used are halves and quarters, which a
        // double holds without error.
        EXPECT_EQ(out, c.ok ? c.value : -7) << c.text;
    }
    double nan = 0;
    // Kept out of the table, because NaN is not equal to itself and would fail the comparison
    // there.
    EXPECT_TRUE(RelTimeTextToNum(U("NaN"), 3, kNumDbl, &nan, 200, '.'));
    EXPECT_TRUE(std::isnan(nan));

    // Only len bytes count; any kind takes the value.
    int32_t i = 0;
    EXPECT_TRUE(RelTimeTextToNum(U("1:05junk"), 4, kNumI32, &i, 200, '.'));
    EXPECT_EQ(i, 65);
    uint8_t u = 0;
    // 10:00 is 600 seconds, more than an unsigned byte holds, so the result stops at 255 instead
    // of wrapping to 88.
    EXPECT_TRUE(RelTimeTextToNum(U("10:00"), 5, kNumU8, &u, 200, '.'));
    EXPECT_EQ(u, 255);  // saturated

    // Each text that the formatter writes reads back.
    for (double x : {0.0, 5.0, 65.0, 3725.5, 86399.75, -3600.0}) {
        std::string t = Rel(x, 202);
        double back = 0;
        EXPECT_TRUE(RelTimeTextToNum(U(t.c_str()), static_cast<int32_t>(t.size()), kNumDbl, &back, 202, '.'));
        EXPECT_EQ(back, x) << t;
    }

    // A complex number cannot hold a time: the call fails with one report and leaves the array
    // alone. The count is checked before the second refusal, so it covers the first one only.
    ReportRecorder rec;
    double cx[2] = {1, 2};
    EXPECT_FALSE(RelTimeTextToNum(U("5"), 1, kNumCDbl, cx, 200, '.'));
    EXPECT_EQ(rec.Reports(), 1);
    EXPECT_EQ(cx[0], 1);
    EXPECT_FALSE(RelTimeTextToNum(U("5"), 1, kNumNone, cx, 200, '.'));
}

// ---- absolute time ----

enum : int32_t {
    // Codes start at 512 and the flags are added on top, so a flag is tested on code - 512. The 4
    // shows the time, and the two lowest bits hold the number of decimals, 0 to 3.
    kTime = 512 + 4,
    k24 = 8,
    kSecs = 16,
    kDate = 32,
    kDayFirst = 64,
    kYear = 128,
    kYearFirst = 256,
    // Has the same value as the base, so it must be added with + and not with |: 512 + 512 is
    // 1024, while 512 | 512 would lose the flag.
    kYear4 = 512,
    kLocaleTime = 1024,
    kLocaleDate = 2048,
};

TEST_F(UtcTest, AbsTimeTexts) {
    // The nearest double lies a little below, at about .45599985, yet the expected text is .456.
    // Rounding down therefore needs a small allowance, or three decimals would show .455.
    const double t = kMon2004 + 0.456;
    // Time comes before date, each on its own line. Flags that depend on another do nothing alone:
    // decimals need the seconds shown, and year first needs the year.
    const struct {
        int32_t code;
        const char* text;
    } cases[] = {
        {kTime + kSecs, "01:07:09 PM"},
        {kTime + k24 + kSecs, "13:07:09"},
        {kTime, "01:07 PM"},
        {512 + kDate, "01/05"},
        {512 + kDate + kYear, "01/05/04"},
        {512 + kDate + kYear + kYear4, "01/05/2004"},
        {512 + kDate + kYear + kYear4 + kDayFirst, "05/01/2004"},
        {512 + kDate + kYear + kYear4 + kYearFirst, "2004/01/05"},
        {512 + kDate + kYearFirst, "01/05"},  // year first needs the year shown
        {kTime + k24 + kSecs + kDate + kYear, "13:07:09\n01/05/04"},
        {kTime + k24 + kSecs + 3, "13:07:09.456"},
        {kTime + kSecs + 2, "01:07:09.45 PM"},  // rounded down
        {kTime + 3, "01:07 PM"},                // no seconds, no fraction
        {kTime + k24 + kSecs + kDate + kYear + 1, "13:07:09.4\n01/05/04"},
        {kTime + kLocaleTime, "13:07:09"},
        {512 + kDate + kLocaleDate, "01/05/04"},
        {kTime + kLocaleTime + kSecs + 2 + kDate + kLocaleDate, "13:07:09.45\n01/05/04"},
        {512, ""},
    };
    for (auto& c : cases) EXPECT_EQ(Abs(t, c.code), c.text) << c.code;

    EXPECT_EQ(Abs(kMon2004 + 0.3, kTime + k24 + kSecs + 1), "13:07:09.3");
    EXPECT_EQ(Abs(0, kTime + k24 + kSecs + kDate + kYear + kYear4), "00:00:00\n01/01/1904");
    // Half a second into the first second past the u32 range: the formatter takes the double
    // itself and does not wrap to 1904.
    EXPECT_EQ(Abs(4294967296.5, kTime + k24 + kSecs + kDate + kYear + kYear4), "06:28:16\n02/06/2040");
    EXPECT_EQ(Abs(std::nan(""), kTime), "NaN");
    EXPECT_EQ(Abs(-1, kTime), "Neg");
    EXPECT_EQ(Abs(HUGE_VAL, kTime), "Inf");
    EXPECT_EQ(Abs(-1, kTime, 3), "##");
    // The text has 11 characters and needs 12 bytes with the terminator; with 11 bytes the result
    // is ten number signs.
    EXPECT_EQ(Abs(t, kTime + kSecs, 11), "##########");
    EXPECT_EQ(Abs(t, kTime + kSecs, 12), "01:07:09 PM");

    uint32_t u = kMon2004;
    char buf[32];
    NumToAbsTimeText(&u, kNumU32, kTime + k24, buf, sizeof buf, '.');
    EXPECT_STREQ(buf, "13:07");

    DateTimePrefs p = prefs_;
    p.timeSep = '.';
    // A percent sign as separator must come out unchanged and not be taken for the start of a
    // format directive.
    p.dateSep = '%';
    SetDateTimePrefs(&p);
    EXPECT_EQ(Abs(t, kTime + k24 + kSecs + kDate + kYear), "13.07.09\n01%05%04");
}

TEST_F(NewYorkTest, AbsTimeTextsAreLocal) {
    EXPECT_EQ(Abs(3708000000.0, kTime + k24 + kSecs + kDate + kYear + kYear4), "12:00:00\n07/01/2021");
    EXPECT_EQ(Abs(0, kTime + k24 + kDate + kYear + kYear4), "19:00\n12/31/1903");
}

struct AbsCase {
    const char* text;
    int32_t code;
    bool ok;
    double value;
};

// Runs each row against the same reference time, which supplies the fields that the text leaves
// out. Rows marked as failing must also leave the output at its marker value.
void CheckAbsParse(const AbsCase* cases, size_t n, const double* ref) {
    for (size_t i = 0; i < n; ++i) {
        const AbsCase& c = cases[i];
        double out = -7;
        Bool32 ok = AbsTimeTextToNum(U(c.text), static_cast<int32_t>(strlen(c.text)), kNumDbl, &out, c.code, ref,
                                     kNumDbl, '.');
        EXPECT_EQ(ok != 0, c.ok) << c.text << " " << c.code;
        double want = c.ok ? c.value : -7;
        // The difference of two infinities is NaN, which is within no tolerance, so infinite
        // values need an exact comparison.
        if (std::isinf(want))
            EXPECT_EQ(out, want) << c.text;
        else
            EXPECT_NEAR(out, want, 1e-6) << c.text << " " << c.code;
    }
}

TEST_F(UtcTest, AbsTimeParse) {
    const double day = kMon2004 - (13 * 3600 + 7 * 60 + 9);  // 2004-01-05 00:00:00
    // The .75 shows that the reference's fraction is not carried over: 1:20 PM keeps its 9 seconds
    // but ends on a whole second, and a date alone gives kMon2004 exactly.
    const double ref = kMon2004 + 0.75;
    // Expected dates are counted in days from 5 January: 29 February is 26 + 29 = 55 days on, 7
    // March 62. In the 12-hour clock the hour must be 1 to 12, so both 13:07:09 PM and 0:07 AM
    // fail.
    const AbsCase cases[] = {
        // Words in either order; the fields the text leaves out come from the reference.
        {"13:07:09", kTime + k24 + kSecs, true, kMon2004},
        {"1:07:09 PM", kTime + kSecs, true, kMon2004},
        {"1:07:09 pm", kTime + kSecs, true, kMon2004},
        {"1:07:09PM", kTime + kSecs, true, kMon2004},
        {"1:20 PM", kTime, true, day + 13 * 3600 + 20 * 60 + 9},
        {"12:00:00 AM", kTime + kSecs, true, day},
        {"12:30:00 PM", kTime + kSecs, true, day + 12 * 3600 + 1800},
        {"13:07:09.25", kTime + k24 + kSecs + 2, true, kMon2004 + 0.25},
        {"1/5/04", 512 + kDate + kYear, true, kMon2004},
        {"2/29/04", 512 + kDate + kYear, true, kMon2004 + 55 * 86400.0},
        {"5/1/04", 512 + kDate + kYear + kDayFirst, true, kMon2004},
        {"2004/1/5", 512 + kDate + kYear + kYearFirst, true, kMon2004},
        {"2004/5/1", 512 + kDate + kYear + kYearFirst + kDayFirst, true, kMon2004},
        {"3/7", 512 + kDate, true, kMon2004 + 62 * 86400.0},
        {"13:07:09 1/5/04", kTime + k24 + kSecs + kDate, true, kMon2004},
        {"1/5/04 13:07:09", kTime + k24 + kSecs + kDate, true, kMon2004},
        {"13:07:09\n01/05/04", kTime + k24 + kSecs + kDate + kYear, true, kMon2004},
        {"  1/5/2004  ", 512 + kDate, true, kMon2004},
        // Locale pictures, a part on each line.
        {"13:07:09.5\n01/05/04", kTime + kLocaleTime + kSecs + kDate + kLocaleDate, true, kMon2004 + 0.5},
        {"13:07:09", kTime + kLocaleTime, true, kMon2004},
        {"01/05/04", 512 + kDate + kLocaleDate, true, kMon2004},
        {"1:07 PM\n01/05/04", kTime + kDate + kLocaleDate, true, kMon2004},
        {"inf", kTime, true, HUGE_VAL},
        // Failures.
        {"13:07:09 PM", kTime + kSecs, false, 0},
        {"0:07 AM", kTime, false, 0},
        {"24:00", kTime + k24, false, 0},
        {"10:60", kTime + k24, false, 0},
        {"10:59:60", kTime + k24, false, 0},
        {"13/5/04", 512 + kDate + kYear, false, 0},
        {"1/32/04", 512 + kDate + kYear, false, 0},
        {"1/5/04/7", 512 + kDate + kYear, false, 0},
        {"13:07:09 junk", kTime + k24 + kSecs, false, 0},
        {"13:07:09 14:00", kTime + k24 + kSecs, false, 0},
        {"hello", kTime, false, 0},
        {"", kTime, false, 0},
        {"1/5/04", 512 + kDate + kYear + kYear4 + kLocaleDate, true, kMon2004},
        {"1-5-04", 512 + kDate + kLocaleDate, false, 0},
        {"13:07:09\n01/05/04\nmore", kTime + kLocaleTime + kSecs + kDate + kLocaleDate, false, 0},
        {"12345678901:00", kTime + k24, false, 0},
    };
    CheckAbsParse(cases, sizeof cases / sizeof cases[0], &ref);

    // Whole days times 86400 are added to kMon2004, so the reference's time of day is kept. For
    // 1903 the result is negative, which the parser accepts although the formatter writes Neg for
    // it.
    const double jd2004 = DateToJulianDay(2004, 1, 5);
    // Two-digit years pivot at 38; the day and month order of a code that
    // shows no date is the preference.
    const AbsCase years[] = {
        {"1/5/37", 512 + kDate + kYear, true, kMon2004 + (DateToJulianDay(2037, 1, 5) - jd2004) * 86400.0},
        {"1/5/38", 512 + kDate + kYear, true, kMon2004 + (DateToJulianDay(1938, 1, 5) - jd2004) * 86400.0},
        {"1/5/1903", 512 + kDate + kYear, true, kMon2004 + (DateToJulianDay(1903, 1, 5) - jd2004) * 86400.0},
        {"2/1/2004", kTime, true, kMon2004 + 27 * 86400.0},
    };
    CheckAbsParse(years, sizeof years / sizeof years[0], &ref);
    DateTimePrefs p = prefs_;
    p.dayFirst = 1;
    SetDateTimePrefs(&p);
    double out = 0;
    EXPECT_TRUE(AbsTimeTextToNum(U("6/1/2004"), 8, kNumDbl, &out, kTime, &ref, kNumDbl, '.'));
    EXPECT_EQ(out, kMon2004 + 0.0 + 86400.0);  // 6 January
    p.yearFirst = 1;
    SetDateTimePrefs(&p);
    // With both preferences set the order is year, day, month, so the text still means 6 January.
    EXPECT_TRUE(AbsTimeTextToNum(U("2004/6/1"), 8, kNumDbl, &out, kTime, &ref, kNumDbl, '.'));
    EXPECT_EQ(out, kMon2004 + 86400.0);
    SetDateTimePrefs(&prefs_);

    // Without a reference the missing fields are those of 0; other kinds.
    EXPECT_TRUE(AbsTimeTextToNum(U("0:00:05"), 7, kNumDbl, &out, kTime + kSecs + k24, nullptr, kNumNone, '.'));
    // The missing date is that of stamp 0, the epoch day itself, so five seconds past midnight is
    // the value 5.
    EXPECT_EQ(out, 5.0);
    uint32_t u = 0;
    uint32_t uref = kMon2004;
    EXPECT_TRUE(AbsTimeTextToNum(U("1:07:10 PM"), 10, kNumU32, &u, kTime + kSecs, &uref, kNumU32, '.'));
    EXPECT_EQ(u, kMon2004 + 1);
    EXPECT_TRUE(AbsTimeTextToNum(U("nan"), 3, kNumDbl, &out, kTime, nullptr, kNumNone, '.'));
    EXPECT_TRUE(std::isnan(out));
}

// Every text that the absolute-time codes write reads back as the value,
// rounded down to the decimals shown.
TEST_F(NewYorkTest, AbsTimeRoundTrip) {
    // Each code shows date, time and seconds, because the texts are read back without a reference
    // and a missing field would fall back to the epoch.
    const int32_t codes[] = {
        kTime + k24 + kSecs + kDate + kYear + kYear4 + 3,
        kTime + kSecs + kDate + kYear + kYear4 + kDayFirst + 2,
        kTime + kSecs + kDate + kYear + kYear4 + kYearFirst + 1,
        kTime + kSecs + kDate + kYear + 3,
        kTime + kLocaleTime + kSecs + kDate + kLocaleDate + 3,
        kTime + kLocaleTime + kSecs + kDate + kYear + kYear4 + 3,
    };
    const double times[] = {3708000000.125, 3693574800.5, 4294967295.0, 3100000000.75, 3720000000.001, 4250000000.999};
    for (int32_t code : codes)
        for (double t : times) {
            // 4228761600 is the start of 2038 in UTC. From there on a two-digit year such as 38
            // would be read back as 1938, so these pairs cannot make the round trip.
            if (!((code - 512) & kYear4) && t >= 4228761600.0) continue;  // two-digit years end in 2037
            std::string text = Abs(t, code);
            double back = 0;
            ASSERT_TRUE(AbsTimeTextToNum(U(text.c_str()), static_cast<int32_t>(text.size()), kNumDbl, &back, code, nullptr,
                                         kNumNone, '.'))
                << text;
            double scale = std::pow(10.0, code & 3);
            // Works out the rounded-down value independently of the formatter. The 1e-3 covers
            // doubles stored just below their decimal value, which at a scale of 1000 are off by
            // up to about 2.4e-4.
            EXPECT_NEAR(back, std::floor(t * scale + 1e-3) / scale, 1e-6) << text << " " << code;
        }
}

// ---- FormatDateTimeString ----

TEST_F(UtcTest, FormatDateTimeString) {
    const double t = kMon2004 + 0.456789;
    // Ten hours earlier the hour has one digit, so the # flag has a leading zero to remove.
    const double early = kMon2004 - 10 * 3600 + 0.0123;  // 03:07:09.0123
    // The digit before u sets the decimals, six by default and none for 0; they are cut, not
    // rounded, so %1u of .456789 is .4. An incomplete code at the end of the format is copied as
    // it is.
    const struct {
        const char* format;
        double t;
        const char* text;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", t, "2004-01-05 13:07:09"},
        {"%A %B %a %b %p %j %y", t, "Monday January Mon Jan PM 005 04"},
        {"%#d/%#m/%Y %#H:%M", early, "5/1/2004 3:07"},
        {"%#H:%#M:%#S", kMon2004 - 13 * 3600 - 7 * 60 - 9, "0:0:0"},
        {"%#c", early, "Mon Jan  5 3:07:09 2004"},
        {"%#j", t, "5"},
        {"%S%u", t, "09.456789"},
        {"%3u|%1u|%7u|%0u|", t, ".456|.4|.4567890||"},
        {"%#3u", early, ".012"},
        {"%S%u", 5.9999999996, "06.000000"},  // the rounded fraction carries
        {"%c", 0, "Fri Jan  1 00:00:00 1904"},
        {"%x %X", t, "01/05/04 13:07:09"},
        {"100%% %", t, "100% %"},
        {"%#", t, "%#"},
        {"no codes", t, "no codes"},
        {"", t, ""},
        {"%Y", 4294967296.0 + 86400.0 * 366, "2041"},
        {"%Y-%m-%d", std::nan(""), "1904-01-01"},
    };
    for (auto& c : cases) EXPECT_EQ(Format(c.format, c.t), c.text) << c.format;
    EXPECT_EQ(Format(nullptr, t), "Mon Jan  5 13:07:09 2004");
}

TEST_F(UtcTest, FormatDateTimeStringLongResults) {
    // More than the per-code estimate (five-digit years) and more than the
    // stack buffer.
    const double far = 1e12;
    // Some 31,700 years after 1904 the year has five digits, one more than usual. The expected
    // texts are built from this single result, so the loops below test growth and not the
    // calendar.
    std::string one = Format("%Y", far);
    ASSERT_EQ(one.size(), 5u);
    std::string format, expect;
    for (int count : {1000, 3000}) {  // growing from the stack, and from a pointer block
        format.clear();
        expect.clear();
        for (int i = 0; i < count; ++i) {
            format += "%Y";
            expect += one;
        }
        EXPECT_EQ(Format(format.c_str(), far), expect);
    }

    // An estimate above the stack buffer, literal text between the codes.
    format.clear();
    expect.clear();
    // Each round adds 10 characters, so the expected result is 20000 long; a byte lost or doubled
    // while copying would shift the text after it.
    for (int i = 0; i < 2000; ++i) {
        format += "%A|%#d, ";
        expect += "Monday|5, ";
    }
    EXPECT_EQ(Format(format.c_str(), kMon2004), expect);
}

TEST_F(UtcTest, FormatDateTimeStringHandles) {
    double t = kMon2004;
    LStrHandle h = NewLStr("%H:%M");
    EXPECT_EQ(FormatDateTimeString(h, nullptr, h), mgArgErr);
    EXPECT_EQ(FormatDateTimeString(h, &t, nullptr), mgArgErr);
    // Both refused calls must leave the handle as it was, including the one where it was the
    // format.
    EXPECT_EQ(Text(h), "%H:%M");
    // The format may be the output handle.
    EXPECT_EQ(FormatDateTimeString(h, &t, h), noErr);
    EXPECT_EQ(Text(h), "13:07");
    DSDisposeHandle(reinterpret_cast<UHandle>(h));
}

}  // namespace
