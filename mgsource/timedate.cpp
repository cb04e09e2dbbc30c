// Time and date: the clocks, the 1904-based calendar, the date and time
// texts, the time display codes of the number formatter and their parsers,
// and FormatDateTimeString. Local time and daylight rules are the C
// library's (localtime_r, mktime); strftime codes are produced in the C
// locale, whatever the process locale is.
#include "mgsource/timedate.h"

#include <locale.h>
#include <time.h>

#include <cmath>
#include <cstring>

#include "mgsource/diag.h"
#include "mgsource/inifile.h"
#include "mgsource/memory.h"
#include "mgsource/mgstring.h"
#include "mgsource/numtext.h"
#include "mgsource/support.h"
#include "platform/win32.h"

// Time stamps past 2038 go through the C library's time_t.
static_assert(sizeof(time_t) == 8);

namespace {

const char kSource[] = "support";

const char* const kWeekdayNames[7] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};
const int32_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const int32_t kMonthStart[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

// The pictures of the C locale's "%X" and "%x", which the locale-format
// display codes write and their parser reads back.
const char kLocaleTimePicture[] = "HH:mm:ss";
const char kLocaleDatePicture[] = "MM/dd/yy";

// Beyond this many seconds (about 3 billion years) no calendar applies.
constexpr double kMaxCalendarSecs = 1e17;
// The calendar years a time stamp may name.
constexpr int32_t kMinYear = 1;
constexpr int32_t kMaxYear = 9999;

IntlTimeSettings gIntl = {0, 0, ":", "M/d/yy", "dddd', 'MMMM' 'd', 'yyyy", "ddd', 'MMM' 'd', 'yyyy", "AM", "PM", 2, 2};
DateTimePrefs gPrefs = {0, 0, ':', '/'};

char gDateText[kTimeTextSize];
char gTimeText[kTimeTextSize];
char gASCIIText[kTimeTextSize];

bool IsLeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsBlankChar(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(const char* a, const char* b, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

// strftime in the C locale: the engine's texts do not follow the process
// locale, which start-up points at the environment.
locale_t CLocale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc ? loc : LC_GLOBAL_LOCALE;
}

size_t StrftimeC(char* buf, size_t size, const char* format, const struct tm* t) {
    return strftime_l(buf, size, format, t, CLocale());
}

// ---- bounded text ----

// Writes at most size - 1 bytes and remembers whether anything was cut.
class TextOut {
  public:
    TextOut(char* buf, int32_t size) : buf_(size > 0 ? buf : nullptr), cap_(size > 0 && buf ? size - 1 : 0) {}
    void Put(char c) {
        if (len_ < cap_)
            buf_[len_++] = c;
        else
            cut_ = true;
    }
    void Put(const char* s, int32_t n) {
        for (int32_t i = 0; i < n; ++i) Put(s[i]);
    }
    void Put(const char* s) {
        while (*s) Put(*s++);
    }
    // Decimal digits, zero-padded to at least minDigits.
    void PutUInt(uint64_t v, int32_t minDigits) {
        char d[24];
        int32_t n = 0;
        do {
            d[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n < minDigits && n < 24) d[n++] = '0';
        while (n) Put(d[--n]);
    }
    int32_t Len() const { return len_; }
    bool Cut() const { return cut_; }
    const char* Text() const { return buf_; }
    // NUL-ends the text; answers its length.
    int32_t End() {
        if (buf_) buf_[len_] = 0;
        return len_;
    }

  private:
    char* buf_;
    int32_t cap_;
    int32_t len_ = 0;
    bool cut_ = false;
};

int32_t FillHashes(char* buf, int32_t size) {
    if (!buf || size <= 0) return 0;
    memset(buf, '#', static_cast<size_t>(size - 1));
    buf[size - 1] = 0;
    return size - 1;
}

// A finished text into the caller's buffer, or '#' fill when it does not fit.
int32_t DeliverText(const char* text, int32_t len, bool cut, char* buf, int32_t size) {
    if (cut || len + 1 > size) return FillHashes(buf, size);
    memcpy(buf, text, static_cast<size_t>(len));
    buf[len] = 0;
    return len;
}

// "NaN", "Neg", "Inf": written only when the buffer holds the word and its NUL.
int32_t DeliverWord(const char* word, char* buf, int32_t size) {
    return DeliverText(word, static_cast<int32_t>(strlen(word)), false, buf, size);
}

// ---- calendar ----

// The fields of Friday 1904-01-01 00:00:00, which stand for a time stamp
// that the C library cannot convert.
struct tm FallbackTm() {
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_mday = 1;
    t.tm_year = 4;
    t.tm_wday = 5;
    t.tm_zone = "UTC";
    return t;
}

// Time stamp to local calendar fields; false (with the fallback fields)
// when the C library cannot convert it.
bool SecsToSystemTime(int64_t secs, struct tm* out) {
    if (secs > static_cast<int64_t>(kMaxCalendarSecs) || secs < -static_cast<int64_t>(kMaxCalendarSecs)) {
        *out = FallbackTm();
        return false;
    }
    time_t t = static_cast<time_t>(secs - kSecs1904To1970);
    if (localtime_r(&t, out)) return true;
    *out = FallbackTm();
    return false;
}

// The whole seconds of a double time stamp, for SecsToSystemTime.
int64_t WholeSecs(double x) {
    if (!(x > -kMaxCalendarSecs)) return -static_cast<int64_t>(kMaxCalendarSecs) - 1;  // also NaN: fails
    if (x > kMaxCalendarSecs) return static_cast<int64_t>(kMaxCalendarSecs) + 1;
    return static_cast<int64_t>(std::floor(x));
}

// Local calendar fields to a time stamp in seconds. An invalid date is
// normalised through its Julian day, so that day 31 of a 30-day month is the
// first of the next month.
bool SystemTimeToSecs(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute, int32_t second,
                      int64_t* out) {
    if (!IsValidDate(year, month, day)) {
        int32_t jd = DateToJulianDay(year, month, day);
        if (jd == 0) return false;
        JulianDayToDate(jd, &year, &month, &day);
    }
    if (year < kMinYear || year > kMaxYear) return false;
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return false;
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = -1;  // the zone's rules decide
    t.tm_wday = -1;   // mktime sets it when it succeeds (-1 is also a valid result)
    time_t r = mktime(&t);
    if (t.tm_wday < 0) return false;
    *out = static_cast<int64_t>(r) + kSecs1904To1970;
    return true;
}

// A u32 time stamp of a converted date; dates outside 1904-2040 are dates
// that cannot be converted (0), not a wrapped stamp of another date.
uint32_t SecsToU32(int64_t secs) {
    if (secs < 0 || secs > 0xFFFFFFFFll) return 0;
    return RndToNearestU32(static_cast<double>(secs));
}

// ---- date and time texts ----

void FormatDatePicture(const struct tm& t, const char* picture, TextOut& o) {
    int32_t year = t.tm_year + 1900;
    for (const char* p = picture; *p;) {
        char c = *p;
        if (c == '\'' || c == '"') {
            const char* q = p + 1;
            while (*q && *q != c) o.Put(*q++);
            p = *q ? q + 1 : q;
            continue;
        }
        if (c != 'd' && c != 'M' && c != 'y') {
            o.Put(c);
            ++p;
            continue;
        }
        int32_t n = 1;
        while (n < 4 && p[n] == c) ++n;
        p += n;
        if (c == 'd') {
            const char* name = kWeekdayNames[(t.tm_wday % 7 + 7) % 7];
            if (n <= 2)
                o.PutUInt(static_cast<uint32_t>(t.tm_mday), n);
            else
                o.Put(name, n == 3 ? 3 : static_cast<int32_t>(strlen(name)));
        } else if (c == 'M') {
            const char* name = kMonthNames[(t.tm_mon % 12 + 12) % 12];
            if (n <= 2)
                o.PutUInt(static_cast<uint32_t>(t.tm_mon + 1), n);
            else
                o.Put(name, n == 3 ? 3 : static_cast<int32_t>(strlen(name)));
        } else if (n == 2) {
            o.PutUInt(static_cast<uint32_t>((year % 100 + 100) % 100), 2);
        } else if (n == 4) {
            if (year < 0) o.Put('-');
            o.PutUInt(static_cast<uint32_t>(year < 0 ? -year : year), 1);
        } else {
            o.Put("yyy", n);  // "y" and "yyy" stand for themselves
        }
    }
}

void FormatTimeOfDay(const struct tm& t, bool withSecs, TextOut& o) {
    int32_t h = t.tm_hour;
    if (gIntl.clock != 1) {
        h %= 12;
        if (h == 0) h = 12;
    }
    o.PutUInt(static_cast<uint32_t>(h), gIntl.leadingZero == 1 ? 2 : 1);
    o.Put(gIntl.timeSep);
    o.PutUInt(static_cast<uint32_t>(t.tm_min), 2);
    if (withSecs) {
        o.Put(gIntl.timeSep);
        o.PutUInt(static_cast<uint32_t>(t.tm_sec), 2);
    }
    if (gIntl.clock == 0) {
        o.Put(' ');
        if (t.tm_hour < 12)
            o.Put(gIntl.morning, gIntl.morningLen);
        else
            o.Put(gIntl.evening, gIntl.eveningLen);
    }
}

const char* DatePicture(int32_t style) {
    if (style == 3) style = 0;
    style = Pin(style, 0, 2);
    return style == 0 ? gIntl.shortDate : style == 1 ? gIntl.longDate : gIntl.abbrevDate;
}

// ---- display codes ----

// A double in the number formatter's fixed form with the decimals.
int32_t FixedText(double x, int32_t decimals, char* buf, int32_t size, uint8_t dp) {
    return NumToTextDecPt(&x, kNumDbl, -decimals, buf, size, dp, nullptr);
}

// The value of any kind as a double; a null address is 0, a kind that is no
// number is NaN.
double LoadDouble(const void* value, NumKind kind) {
    if (!value) return 0;
    long double re = 0, im = 0;
    if (NumKindLoadExt(kind, value, &re, &im) == 0) return std::nan("");
    return static_cast<double>(re);
}

// Separators of the display codes, as strftime text: a '%' separator must
// not start a conversion.
void PutFormatSep(TextOut& o, uint8_t sep) {
    if (sep == '%') o.Put('%');
    o.Put(static_cast<char>(sep));
}

void BuildAbsTimeFormat(int32_t bits, TextOut& o) {
    bool showTime = bits & 4, h24 = bits & 8, showSecs = bits & 16, showDate = bits & 32;
    bool dayFirst = bits & 64, showYear = bits & 128, yearFirst = bits & 256;
    const char* year = bits & 512 ? "%Y" : "%y";
    if (showTime) {
        if (bits & 1024) {
            o.Put("%X");
        } else {
            o.Put(h24 ? "%H" : "%I");
            PutFormatSep(o, gPrefs.timeSep);
            o.Put("%M");
            if (showSecs) {
                PutFormatSep(o, gPrefs.timeSep);
                o.Put("%S");
            }
            if (!h24) o.Put(" %p");
        }
    }
    if (showTime && showDate) o.Put('\n');
    if (showDate) {
        if (bits & 2048) {
            o.Put("%x");
        } else {
            if (showYear && yearFirst) {
                o.Put(year);
                PutFormatSep(o, gPrefs.dateSep);
            }
            o.Put(dayFirst ? "%d" : "%m");
            PutFormatSep(o, gPrefs.dateSep);
            o.Put(dayFirst ? "%m" : "%d");
            if (showYear && !yearFirst) {
                PutFormatSep(o, gPrefs.dateSep);
                o.Put(year);
            }
        }
    }
}

// ---- parsers ----

struct Cursor {
    const char* p;
    const char* e;
    bool AtEnd() const { return p >= e; }
    char Peek() const { return p < e ? *p : 0; }
    bool Take(char c) {
        if (p < e && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    void SkipBlanks() {
        while (p < e && IsBlankChar(*p)) ++p;
    }
    void SkipSpaces() {
        while (p < e && (*p == ' ' || *p == '\t')) ++p;
    }
    // The word ends here: the text part ends or a blank follows.
    bool AtWordEnd() const { return p >= e || IsBlankChar(*p); }
};

void Trim(Cursor& c) {
    c.SkipBlanks();
    while (c.e > c.p && IsBlankChar(c.e[-1])) --c.e;
}

// One to maxDigits decimal digits (9 at most, so nothing overflows).
bool ReadUInt(Cursor& c, int32_t maxDigits, int32_t* v) {
    int32_t n = 0, x = 0;
    while (n < maxDigits && c.p < c.e && IsDigitChar(*c.p)) {
        x = x * 10 + (*c.p++ - '0');
        ++n;
    }
    if (n == 0 || (c.p < c.e && IsDigitChar(*c.p))) return false;
    *v = x;
    return true;
}

// The digits of a fraction after its decimal point (none is 0).
double ReadFraction(Cursor& c) {
    long double digits = 0, scale = 1;
    int32_t n = 0;
    while (c.p < c.e && IsDigitChar(*c.p)) {
        if (n < 18) {
            digits = digits * 10 + (*c.p - '0');
            scale *= 10;
            ++n;
        }
        ++c.p;
    }
    return static_cast<double>(digits / scale);
}

// The morning (0) or evening (1) designator at the cursor, case-insensitive
// and ending the word; -1 when there is none. The settings' designators
// come first, then the C locale's, which the display codes write.
int32_t ReadDesignator(Cursor& c) {
    const struct {
        const char* text;
        int32_t len;
        int32_t pm;
    } words[] = {{gIntl.morning, gIntl.morningLen, 0}, {gIntl.evening, gIntl.eveningLen, 1}, {"AM", 2, 0}, {"PM", 2, 1}};
    for (auto& w : words) {
        if (w.len <= 0 || c.e - c.p < w.len || !EqualNoCase(c.p, w.text, w.len)) continue;
        Cursor after{c.p + w.len, c.e};
        if (!after.AtWordEnd()) continue;
        c = after;
        return w.pm;
    }
    return -1;
}

int32_t PivotYear(int32_t y) { return y >= 100 ? y : y >= 38 ? 1900 + y : 2000 + y; }

struct TimeFields {
    int32_t year, month, day, hour, minute, second;
    double fraction;
};

// Hours, minutes, optionally seconds with a fraction, optionally a
// designator; the word ends its text part.
bool ParseTimeWord(Cursor& c, uint8_t dp, TimeFields& f) {
    int32_t h, m, s = f.second;
    double frac = 0;
    bool withSecs = false;
    if (!ReadUInt(c, 9, &h) || !c.Take(static_cast<char>(gPrefs.timeSep))) return false;
    if (!ReadUInt(c, 9, &m) || m > 59) return false;
    if (c.Take(static_cast<char>(gPrefs.timeSep))) {
        if (!ReadUInt(c, 9, &s) || s > 59) return false;
        withSecs = true;
        if (c.Take(static_cast<char>(dp))) frac = ReadFraction(c);
    }
    Cursor beforeDesignator = c;
    c.SkipSpaces();
    int32_t pm = ReadDesignator(c);
    if (pm >= 0) {
        if (h < 1 || h > 12) return false;
        h = h % 12 + (pm ? 12 : 0);
    } else {
        c = beforeDesignator;
        if (h > 23) return false;
    }
    if (!c.AtWordEnd()) return false;
    f.hour = h;
    f.minute = m;
    if (withSecs) {
        f.second = s;
        f.fraction = frac;
    }
    return true;
}

// Two or three numbers joined by the date separator.
bool ParseDateWord(Cursor& c, bool yearFirst, bool dayFirst, TimeFields& f) {
    int32_t n[3];
    int32_t count = 0;
    if (!ReadUInt(c, 9, &n[count++])) return false;
    if (!c.Take(static_cast<char>(gPrefs.dateSep)) || !ReadUInt(c, 9, &n[count++])) return false;
    if (c.Take(static_cast<char>(gPrefs.dateSep)) && !ReadUInt(c, 9, &n[count++])) return false;
    if (!c.AtWordEnd()) return false;
    int32_t year = f.year, first = n[0], second = n[1];
    if (count == 3) {
        if (yearFirst) {
            year = PivotYear(n[0]);
            first = n[1];
            second = n[2];
        } else {
            year = PivotYear(n[2]);
        }
    }
    int32_t day = dayFirst ? first : second;
    int32_t month = dayFirst ? second : first;
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    f.year = year;
    f.month = month;
    f.day = day;
    return true;
}

// Month name (full first, then its first three letters) at the cursor.
int32_t ReadMonthName(Cursor& c) {
    for (int32_t full = 1; full >= 0; --full)
        for (int32_t m = 0; m < 12; ++m) {
            int32_t len = full ? static_cast<int32_t>(strlen(kMonthNames[m])) : 3;
            if (c.e - c.p >= len && EqualNoCase(c.p, kMonthNames[m], len)) {
                c.p += len;
                return m + 1;
            }
        }
    return 0;
}

// A text part against a picture of the locale: h/hh and H/HH hours, m/mm
// minutes, s/ss seconds (a fraction may follow), t/tt the designator, d/dd
// the day (ddd/dddd a weekday name, skipped), M/MM the month (MMM/MMMM its
// name), y/yy/yyyy the year; a blank matches any run of blanks; every other
// character stands for itself.
bool ParsePicture(Cursor& c, const char* picture, uint8_t dp, TimeFields& f) {
    TimeFields g = f;
    int32_t pm = -1;
    bool hours12 = false;
    for (const char* q = picture; *q;) {
        char k = *q;
        int32_t run = 1;
        while (q[run] == k) ++run;
        int32_t v = 0;
        switch (k) {
            case 'h':
            case 'H':
                if (!ReadUInt(c, 2, &v)) return false;
                g.hour = v;
                hours12 = k == 'h';
                break;
            case 'm':
                if (!ReadUInt(c, 2, &v) || v > 59) return false;
                g.minute = v;
                break;
            case 's':
                if (!ReadUInt(c, 2, &v) || v > 59) return false;
                g.second = v;
                g.fraction = c.Take(static_cast<char>(dp)) ? ReadFraction(c) : 0;
                break;
            case 't':
                pm = ReadDesignator(c);
                if (pm < 0) return false;
                break;
            case 'd':
                if (run >= 3) {
                    while (c.p < c.e && ((*c.p >= 'a' && *c.p <= 'z') || (*c.p >= 'A' && *c.p <= 'Z'))) ++c.p;
                } else {
                    if (!ReadUInt(c, 2, &v) || v < 1 || v > 31) return false;
                    g.day = v;
                }
                break;
            case 'M':
                if (run >= 3)
                    v = ReadMonthName(c);
                else if (!ReadUInt(c, 2, &v))
                    return false;
                if (v < 1 || v > 12) return false;
                g.month = v;
                break;
            case 'y':
                if (!ReadUInt(c, 4, &v)) return false;
                g.year = PivotYear(v);
                break;
            case ' ':
                c.SkipSpaces();
                break;
            default:
                for (int32_t i = 0; i < run; ++i)
                    if (!c.Take(k)) return false;
                break;
        }
        q += run;
    }
    if (!c.AtEnd()) return false;
    if (pm >= 0) {
        if (g.hour < 1 || g.hour > 12) return false;
        g.hour = g.hour % 12 + (pm ? 12 : 0);
    } else if (g.hour > 23 || (hours12 && g.hour > 12)) {
        return false;
    }
    f = g;
    return true;
}

// The parts of a text written with the locale-format bits: the time part,
// a newline, the date part; each read with its locale picture or as a word.
bool ParseLocaleParts(Cursor c, int32_t bits, uint8_t dp, bool yearFirst, bool dayFirst, TimeFields& f) {
    bool showTime = bits & 4, showDate = bits & 32;
    const char* nl = static_cast<const char*>(memchr(c.p, '\n', static_cast<size_t>(c.e - c.p)));
    Cursor first{c.p, nl ? nl : c.e};
    Cursor second{nl ? nl + 1 : c.e, c.e};
    if (!(showTime && showDate) && nl) return false;
    Trim(first);
    Trim(second);
    if (showTime) {
        bool ok = bits & 1024 ? ParsePicture(first, kLocaleTimePicture, dp, f) : ParseTimeWord(first, dp, f);
        if (!ok || !first.AtEnd()) return false;
    }
    Cursor& datePart = showTime ? second : first;
    if (showDate && !datePart.AtEnd()) {
        bool ok = bits & 2048 ? ParsePicture(datePart, kLocaleDatePicture, dp, f)
                              : ParseDateWord(datePart, yearFirst, dayFirst, f);
        if (!ok || !datePart.AtEnd()) return false;
    }
    return true;
}

// Whether the trimmed text is exactly the word, in any case.
bool IsWord(const Cursor& c, const char* word) {
    int32_t n = static_cast<int32_t>(strlen(word));
    return c.e - c.p == n && EqualNoCase(c.p, word, n);
}

// Complex kinds never reach the time parsers (the number parser reads them
// as digits); anything that is no number cannot hold a value.
bool ParserKindOK(NumKind kind, int32_t line) {
    int32_t cls = NumKindClass(kind);
    if (cls == kNumClassComplex) {
        DBAssert(kSource, line, "complex kind in a time parser", kEmptyCtx);
        return false;
    }
    return cls != kNumClassNone;
}

void StoreDouble(double v, NumKind kind, void* out) { ConvertNum(kNumDbl, &v, kind, out); }

// ---- FormatDateTimeString ----

// The widest text of each strftime code in the C locale; literal text
// counts one byte a character.
int32_t CodeWidth(char code) {
    switch (code) {
        case 'a': case 'b': case 'h': case 'j': return 3;
        case 'A': case 'B': return 9;
        case 'c': return 24;
        case 'D': case 'T': case 'x': case 'X': return 8;
        case 'F': return 10;
        case 'r': return 11;
        case 'R': return 5;
        case 'Y': case 'G': return 4;
        case 'z': return 5;
        case 'Z': return 16;
        case 's': return 20;
        case 'n': case 't': case 'w': case '%': return 1;
        default: return 2;
    }
}

// The result grows on the stack up to 4096 bytes and in pointer blocks
// beyond; the estimate only chooses where it starts.
class GrowText {
  public:
    explicit GrowText(int32_t estimate) {
        if (estimate > kStackSize) Reserve(estimate);
    }
    ~GrowText() {
        if (heap_) DSDisposePtr(heap_);
    }
    GrowText(const GrowText&) = delete;
    GrowText& operator=(const GrowText&) = delete;

    bool Append(const char* s, int32_t n) {
        if (failed_) return false;
        if (n > cap_ - len_) {
            int64_t need = int64_t{len_} + n;
            if (!Reserve(need * 2 <= kMaxText ? need * 2 : need)) return false;
        }
        memcpy(data_ + len_, s, static_cast<size_t>(n));
        len_ += n;
        return true;
    }
    bool Failed() const { return failed_; }
    const char* Data() const { return data_; }
    int32_t Len() const { return len_; }

  private:
    static constexpr int32_t kStackSize = 4096;
    static constexpr int32_t kMaxText = 0x3FFFFFF0;

    bool Reserve(int64_t want) {
        if (want > kMaxText) {
            failed_ = true;
            return false;
        }
        UPtr p = DSNewPtr(static_cast<int32_t>(want));
        if (!p) {
            failed_ = true;
            return false;
        }
        memcpy(p, data_, static_cast<size_t>(len_));
        if (heap_) DSDisposePtr(heap_);
        heap_ = p;
        data_ = reinterpret_cast<char*>(p);
        cap_ = static_cast<int32_t>(want);
        return true;
    }

    char stack_[kStackSize];
    char* data_ = stack_;
    UPtr heap_ = nullptr;
    int32_t cap_ = kStackSize;
    int32_t len_ = 0;
    bool failed_ = false;
};

// "%#": leading zeros of the numbers in a code's text go, keeping a
// number's last digit; a zero after a digit, ':' or '.' is no leading zero.
int32_t StripLeadingZeros(char* s, int32_t n) {
    int32_t out = 0;
    bool leading = false;
    for (int32_t i = 0; i < n; ++i) {
        char c = s[i];
        char before = i > 0 ? s[i - 1] : 0;
        bool startsNumber = leading || !(IsDigitChar(before) || before == ':' || before == '.');
        if (c == '0' && startsNumber && i + 1 < n && IsDigitChar(s[i + 1])) {
            leading = true;
            continue;
        }
        leading = false;
        s[out++] = c;
    }
    return out;
}

}  // namespace

// ---- calendar helpers ----

bool IsValidDate(int32_t year, int32_t month, int32_t day) {
    if (month < 1 || month > 12 || day < 1) return false;
    int32_t last = kMonthDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
    return day <= last;
}

// Fliegel and Van Flandern, in 64 bits so that no field overflows.
int32_t DateToJulianDay(int32_t year, int32_t month, int32_t day) {
    if (month < 1 || month > 12 || year < 1 || day < 1) return 0;
    int64_t a = (14 - month) / 12;
    int64_t y = int64_t{year} + 4800 - a;
    int64_t m = month + 12 * a - 3;
    int64_t jd = day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
    return jd > 0x7FFFFFFF ? 0 : static_cast<int32_t>(jd);
}

void JulianDayToDate(int32_t julianDay, int32_t* year, int32_t* month, int32_t* day) {
    int32_t y = 0, m = 0, d = 0;
    if (julianDay > 0) {
        int64_t a = int64_t{julianDay} + 32044;
        int64_t b = (4 * a + 3) / 146097;
        int64_t c = a - 146097 * b / 4;
        int64_t dd = (4 * c + 3) / 1461;
        int64_t e = c - 1461 * dd / 4;
        int64_t mm = (5 * e + 2) / 153;
        d = static_cast<int32_t>(e - (153 * mm + 2) / 5 + 1);
        m = static_cast<int32_t>(mm + 3 - 12 * (mm / 10));
        y = static_cast<int32_t>(100 * b + dd - 4800 + mm / 10);
    }
    if (year) *year = y;
    if (month) *month = m;
    if (day) *day = d;
}

void ShortenLongDateFmt(const char* picture, char* out, int32_t size) {
    if (!out || size <= 0) return;
    TextOut o(out, size);
    for (const char* p = picture ? picture : ""; *p;) {
        char c = *p;
        if (c == '\'' || c == '"') {
            const char* q = p + 1;
            while (*q && *q != c) ++q;
            if (*q) ++q;
            o.Put(p, static_cast<int32_t>(q - p));
            p = q;
        } else if (c == 'd' || c == 'M') {
            int32_t run = 0;
            for (; *p == c; ++p, ++run)
                if (run != 3) o.Put(c);
        } else {
            o.Put(c);
            ++p;
        }
    }
    o.End();
}

// ---- settings ----

void GetIntlTimeSettings(IntlTimeSettings* out) {
    if (out) *out = gIntl;
}

void SetIntlTimeSettings(const IntlTimeSettings* in) {
    if (!in) return;
    IntlTimeSettings s = *in;
    // Every text stays NUL-ended within its field, and the kept lengths
    // within their texts.
    s.timeSep[sizeof s.timeSep - 1] = 0;
    s.shortDate[sizeof s.shortDate - 1] = 0;
    s.longDate[sizeof s.longDate - 1] = 0;
    s.abbrevDate[sizeof s.abbrevDate - 1] = 0;
    s.morning[sizeof s.morning - 1] = 0;
    s.evening[sizeof s.evening - 1] = 0;
    s.morningLen = Pin(s.morningLen, 0, StrLen(s.morning));
    s.eveningLen = Pin(s.eveningLen, 0, StrLen(s.evening));
    gIntl = s;
}

void GetDateTimePrefs(DateTimePrefs* out) {
    if (out) *out = gPrefs;
}

void SetDateTimePrefs(const DateTimePrefs* in) {
    if (!in) return;
    DateTimePrefs p = *in;
    if (!p.timeSep) p.timeSep = gPrefs.timeSep;
    if (!p.dateSep) p.dateSep = gPrefs.dateSep;
    gPrefs = p;
}

extern "C" {

// ---- clocks ----

uint32_t MilliSecs(void) { return GetTickCount(); }

int32_t MillisecCmp(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

void GetFloat64Time(double* out) {
    if (!out) return;
    struct timespec ts;
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        *out = 0;
        return;
    }
    int64_t ms = ts.tv_nsec / 1000000;
    *out = static_cast<double>(static_cast<int64_t>(ts.tv_sec) + kSecs1904To1970) + static_cast<double>(ms) / 1000.0;
}

uint32_t TimeInSecs(void) {
    double t;
    GetFloat64Time(&t);
    return RndToNearestU32(t);
}

void HiLo64Clear(HiLo64* x) {
    if (x) x->hi = x->lo = 0;
}

void HiLo64Add(const HiLo64* a, const HiLo64* b, HiLo64* out) {
    if (!a || !b || !out) return;
    uint32_t lo = a->lo + b->lo;
    uint32_t hi = a->hi + b->hi + (lo < a->lo ? 1 : 0);
    out->hi = hi;
    out->lo = lo;
}

void HiLo64Sub(const HiLo64* a, const HiLo64* b, HiLo64* out) {
    if (!a || !b || !out) return;
    uint32_t lo = a->lo - b->lo;
    uint32_t hi = a->hi - b->hi - (a->lo < b->lo ? 1 : 0);
    out->hi = hi;
    out->lo = lo;
}

int32_t HiLo64Cmp(const HiLo64* a, const HiLo64* b) {
    if (!a || !b) return 0;
    if (a->hi != b->hi) return a->hi < b->hi ? -1 : 1;
    if (a->lo != b->lo) return a->lo < b->lo ? -1 : 1;
    return 0;
}

double HiLo64ToMs(const HiLo64* x) {
    if (!x) return 0;
    return (static_cast<double>(x->hi) * 4294967296.0 + static_cast<double>(x->lo)) * 0.001;
}

void StdToT(uint32_t* secs) { (void)secs; }
void TToStd(uint32_t* secs) { (void)secs; }

// ---- calendar ----

uint32_t RndToNearestU32(double x) {
    if (std::isnan(x)) return 0xFFFFFFFFu;
    if (x < 0) return 0;
    // As the 64-bit integer store does: the low word, and the indefinite
    // integer (low word 0) beyond its range.
    double r = std::nearbyint(x);
    if (!(r < 9223372036854775808.0)) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(r)));
}

int32_t SecsToDate(uint32_t secs, DateRec* out) {
    struct tm t;
    SecsToSystemTime(secs, &t);
    int32_t dst = t.tm_isdst > 0 ? 1 : 0;
    if (!out) return dst;
    out->second = t.tm_sec;
    out->minute = t.tm_min;
    out->hour = t.tm_hour;
    out->day = t.tm_mday;
    out->month = t.tm_mon + 1;
    out->year = t.tm_year + 1900;
    out->weekday = t.tm_wday + 1;
    out->yearDay = t.tm_yday + 1;
    out->dst = dst;
    return dst;
}

uint32_t DateToSecs(const DateRec* date) {
    if (!date) return 0;
    int64_t secs;
    if (!SystemTimeToSecs(date->year, date->month, date->day, date->hour, date->minute, date->second, &secs)) return 0;
    return SecsToU32(secs);
}

struct tm* SecsToTm(const uint32_t* secs, struct tm* out) {
    if (!secs || !out) {
        DBAssert(kSource, __LINE__, "SecsToTm without seconds or tm", kEmptyCtx);
        return nullptr;
    }
    SecsToSystemTime(*secs, out);
    int32_t mon = (out->tm_mon % 12 + 12) % 12;
    out->tm_yday = kMonthStart[mon] + out->tm_mday - 1 + (mon > 1 && IsLeapYear(out->tm_year + 1900) ? 1 : 0);
    out->tm_isdst = out->tm_isdst > 0 ? 1 : 0;
    return out;
}

uint32_t TmToSecs(const struct tm* t) {
    if (!t) return 0;
    int64_t secs;
    if (!SystemTimeToSecs(t->tm_year + 1900, t->tm_mon + 1, t->tm_mday, t->tm_hour, t->tm_min, t->tm_sec, &secs))
        return 0;
    return SecsToU32(secs);
}

// ---- texts ----

char* DateCStringBuf(uint32_t secs, int32_t style, char* buf) {
    if (!buf) return nullptr;
    struct tm t;
    SecsToSystemTime(secs, &t);
    TextOut o(buf, kTimeTextSize);
    FormatDatePicture(t, DatePicture(style), o);
    o.End();
    return buf;
}

char* TimeCStringBuf(uint32_t secs, Bool32 withSecs, char* buf) {
    if (!buf) return nullptr;
    struct tm t;
    SecsToSystemTime(secs, &t);
    TextOut o(buf, kTimeTextSize);
    FormatTimeOfDay(t, withSecs != 0, o);
    o.End();
    return buf;
}

char* ASCIITimeBuf(uint32_t secs, char* buf) {
    if (!buf) return nullptr;
    struct tm t;
    SecsToSystemTime(secs, &t);
    TextOut o(buf, kTimeTextSize);
    FormatDatePicture(t, DatePicture(2), o);
    o.Put(' ');
    FormatTimeOfDay(t, true, o);
    o.End();
    return buf;
}

char* DateCString(uint32_t secs, int32_t style) { return DateCStringBuf(secs, style, gDateText); }
char* TimeCString(uint32_t secs, Bool32 withSecs) { return TimeCStringBuf(secs, withSecs, gTimeText); }
char* ASCIITime(uint32_t secs) { return ASCIITimeBuf(secs, gASCIIText); }

MgErr FormatDateTimeString(LStrHandle format, const double* time, LStrHandle out) {
    if (!time || !out) return mgArgErr;
    const char* f = "%c";
    int32_t n = 2;
    if (format && *format) {
        f = reinterpret_cast<const char*>((*format)->str);
        n = (*format)->cnt > 0 ? (*format)->cnt : 0;
    }

    // Whole seconds and nanoseconds, the fraction rounded as "%.9f" rounds
    // it, carrying into the seconds.
    struct tm t = FallbackTm();
    int32_t nanos = 0;
    double x = *time;
    if (std::isfinite(x)) {
        double whole = std::floor(x);
        nanos = static_cast<int32_t>(std::nearbyint((x - whole) * 1e9));
        if (nanos >= 1000000000) {
            whole += 1;
            nanos = 0;
        }
        SecsToSystemTime(WholeSecs(whole), &t);
    }

    int32_t estimate = 0;
    for (int32_t i = 0; i < n; ++i) {
        if (f[i] == '%' && i + 1 < n) {
            char c = f[++i];
            if (c == '#' && i + 1 < n) c = f[++i];
            if ((c == 'E' || c == 'O') && i + 1 < n) c = f[++i];
            estimate += c == 'u' ? 10 : CodeWidth(c);
        } else {
            ++estimate;
        }
    }
    GrowText text(estimate);

    for (int32_t i = 0; i < n;) {
        if (f[i] != '%' || i + 1 == n) {
            if (!text.Append(f + i, 1)) break;
            ++i;
            continue;
        }
        int32_t j = i + 1;
        bool strip = f[j] == '#';
        if (strip && ++j == n) {
            text.Append(f + i, 2);  // a "%#" that ends the format stays as it is
            break;
        }
        char piece[1024];
        int32_t len = 0;
        int32_t digits = -1;
        if (f[j] == 'u') {
            digits = 6;
            j += 1;
        } else if (IsDigitChar(f[j]) && j + 1 < n && f[j + 1] == 'u') {
            digits = f[j] - '0';
            j += 2;
        }
        if (digits >= 0) {
            if (digits > 0) {
                char nine[10];
                TextOut d(nine, sizeof nine);
                d.PutUInt(static_cast<uint32_t>(nanos), 9);
                piece[len++] = static_cast<char>(gDecimalPoint);
                memcpy(piece + len, nine, static_cast<size_t>(digits));
                len += digits;
            }
        } else {
            char code[4] = {'%', 0, 0, 0};
            int32_t k = 1;
            if ((f[j] == 'E' || f[j] == 'O') && j + 1 < n) code[k++] = f[j++];
            code[k] = f[j++];
            len = static_cast<int32_t>(StrftimeC(piece, sizeof piece, code, &t));
        }
        if (strip) len = StripLeadingZeros(piece, len);
        if (!text.Append(piece, len)) break;
        i = j;
    }
    if (text.Failed()) return mFullErr;

    MgErr err = DSSetHandleSize(reinterpret_cast<UHandle>(out), text.Len() + 4);
    if (err) return err;
    memcpy((*out)->str, text.Data(), static_cast<size_t>(text.Len()));
    (*out)->cnt = text.Len();
    return noErr;
}

// ---- display codes ----

int32_t NumToRelTimeText(const void* value, NumKind kind, int32_t code, char* buf, int32_t size, uint8_t dp) {
    if (!buf || size <= 0) return 0;
    int32_t decimals = Pin(code - 200, 0, 99);
    double x = LoadDouble(value, kind);
    if (std::isnan(x)) return DeliverWord("NaN", buf, size);

    char text[512];
    TextOut o(text, sizeof text);
    if (x < 0) {
        o.Put('-');
        x = -x;
    }
    if (std::isinf(x)) {
        o.Put("Inf");
        return DeliverText(text, o.End(), o.Cut(), buf, size);
    }
    // The remainder of an hour is exact; so are the whole hours for any
    // value that still has a fraction.
    double rest = std::fmod(x, 3600.0);
    double h = std::nearbyint((x - rest) / 3600.0);
    double m = std::trunc(rest / 60.0);
    double s = rest - 60.0 * m;
    if (s < 0) {
        m -= 1;
        s += 60;
    }
    char secText[128];
    int32_t secLen = FixedText(s, decimals, secText, sizeof secText, dp);
    if (secLen >= 2 && secText[0] == '6' && secText[1] == '0' && (secLen == 2 || !IsDigitChar(secText[2]))) {
        secText[0] = '0';  // 59.96 shown with one decimal is the next minute
        if (++m == 60) {
            m = 0;
            h += 1;
        }
    }
    char sep = static_cast<char>(gPrefs.timeSep);
    if (h != 0) {
        char hourText[128];
        o.Put(hourText, FixedText(h, 0, hourText, sizeof hourText, dp));
        o.Put(sep);
    }
    if (h != 0 || m != 0) {
        o.PutUInt(static_cast<uint64_t>(m), h != 0 || m >= 10 ? 2 : 1);
        o.Put(sep);
        int32_t intDigits = 0;
        while (intDigits < secLen && IsDigitChar(secText[intDigits])) ++intDigits;
        if (intDigits == 1) o.Put('0');
    }
    o.Put(secText, secLen);
    return DeliverText(text, o.End(), o.Cut(), buf, size);
}

int32_t NumToAbsTimeText(const void* value, NumKind kind, int32_t code, char* buf, int32_t size, uint8_t dp) {
    if (!buf || size <= 0) return 0;
    double x = LoadDouble(value, kind);
    if (std::isnan(x)) return DeliverWord("NaN", buf, size);
    if (x < 0) return DeliverWord("Neg", buf, size);
    if (std::isinf(x)) return DeliverWord("Inf", buf, size);

    int32_t bits = (code - 512) & 0xFFF;
    int32_t decimals = bits & 3;
    bool withFraction = decimals && (bits & 16) && (bits & 4);
    // Rounded down to the decimals; the sum and product are rounded to
    // double, so that 0.3 shown with one decimal stays 0.3.
    int64_t scale = decimals == 0 ? 1 : decimals == 1 ? 10 : decimals == 2 ? 100 : 1000;
    int64_t whole, fraction = 0;
    if (x < 1e15) {
        volatile double shifted = x + 5e-13;
        volatile double scaled = shifted * static_cast<double>(scale);
        int64_t units = static_cast<int64_t>(std::floor(scaled));
        whole = units / scale;
        fraction = units % scale;
    } else {
        whole = WholeSecs(x);
    }
    struct tm t;
    SecsToSystemTime(whole, &t);

    char format[64];
    TextOut fo(format, sizeof format);
    BuildAbsTimeFormat(bits, fo);
    fo.End();
    char text[512];
    int32_t len = format[0] ? static_cast<int32_t>(StrftimeC(text, 256, format, &t)) : 0;
    text[len] = 0;

    if (withFraction) {
        // After the seconds: before the first blank (the designator) or the
        // newline to the date.
        int32_t at = 0;
        while (at < len && text[at] != ' ' && text[at] != '\n') ++at;
        char frac[8];
        TextOut d(frac, sizeof frac);
        d.Put(static_cast<char>(dp));
        d.PutUInt(static_cast<uint64_t>(fraction), decimals);
        int32_t fl = d.End();
        memmove(text + at + fl, text + at, static_cast<size_t>(len - at + 1));
        memcpy(text + at, frac, static_cast<size_t>(fl));
        len += fl;
    }
    return DeliverText(text, len, false, buf, size);
}

Bool32 RelTimeTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, uint8_t dp) {
    (void)code;  // the decimals only matter to the formatter
    if (!text || len < 0 || !out || !ParserKindOK(kind, __LINE__)) return 0;
    const char* chars = reinterpret_cast<const char*>(text);
    Cursor c{chars, chars + len};
    Trim(c);
    bool negative = c.Take('-');
    if (IsWord(c, "inf")) {
        StoreDouble(negative ? -HUGE_VAL : HUGE_VAL, kind, out);
        return 1;
    }
    if (IsWord(c, "nan")) {
        if (negative) return 0;
        StoreDouble(std::nan(""), kind, out);
        return 1;
    }
    // Up to three fields joined by the time separator; only the last may
    // have a fraction.
    long double field[3] = {0, 0, 0};
    int32_t fields = 0;
    long double cur = 0, fracDigits = 0, fracScale = 1;
    bool digits = false, point = false;
    for (; !c.AtEnd(); ++c.p) {
        char ch = *c.p;
        if (IsDigitChar(ch)) {
            if (!point)
                cur = cur * 10 + (ch - '0');
            else if (fracScale < 1e18L) {
                fracDigits = fracDigits * 10 + (ch - '0');
                fracScale *= 10;
            }
            digits = true;
        } else if (ch == static_cast<char>(gPrefs.timeSep) && !point) {
            if (!digits || fields == 2) return 0;
            field[fields++] = cur;
            cur = 0;
            digits = false;
        } else if (ch == static_cast<char>(dp) && !point) {
            point = true;
        } else {
            return 0;
        }
    }
    if (!digits) return 0;
    long double secs = cur + fracDigits / fracScale;
    long double hours = 0, minutes = 0;
    if (fields == 2) {
        hours = field[0];
        minutes = field[1];
        if (minutes > 59) return 0;
    } else if (fields == 1) {
        minutes = field[0];
    }
    if (fields > 0 && secs >= 60) return 0;
    double v = static_cast<double>(secs + 60 * (minutes + 60 * hours));
    StoreDouble(negative ? -v : v, kind, out);
    return 1;
}

Bool32 AbsTimeTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, const void* ref,
                        NumKind refKind, uint8_t dp) {
    if (!text || len < 0 || !out || !ParserKindOK(kind, __LINE__)) return 0;
    const char* chars = reinterpret_cast<const char*>(text);
    Cursor c{chars, chars + len};
    Trim(c);
    if (IsWord(c, "inf")) {
        StoreDouble(HUGE_VAL, kind, out);
        return 1;
    }
    if (IsWord(c, "nan")) {
        StoreDouble(std::nan(""), kind, out);
        return 1;
    }

    double refSecs = ref ? LoadDouble(ref, refKind) : 0;
    if (!std::isfinite(refSecs)) refSecs = 0;
    struct tm rt;
    SecsToSystemTime(WholeSecs(refSecs), &rt);
    TimeFields f = {rt.tm_year + 1900, rt.tm_mon + 1, rt.tm_mday, rt.tm_hour, rt.tm_min, rt.tm_sec, 0};

    int32_t bits = (code - 512) & 0xFFF;
    bool dateBits = bits & 32;
    bool yearFirst = dateBits ? (bits & 256) != 0 : gPrefs.yearFirst != 0;
    bool dayFirst = dateBits ? (bits & 64) != 0 : gPrefs.dayFirst != 0;
    bool localeParts = ((bits & 1024) && (bits & 4)) || ((bits & 2048) && (bits & 32));
    if (localeParts) {
        if (!ParseLocaleParts(c, bits, dp, yearFirst, dayFirst, f)) return 0;
    } else {
        // The separator found first tells whether the time or the date
        // comes first.
        const char* p = c.p;
        while (p < c.e && *p != static_cast<char>(gPrefs.timeSep) && *p != static_cast<char>(gPrefs.dateSep)) ++p;
        if (p == c.e) return 0;
        bool timeFirst = *p == static_cast<char>(gPrefs.timeSep);
        for (int32_t word = 0; word < 2 && !c.AtEnd(); ++word) {
            bool isTime = (word == 0) == timeFirst;
            if (isTime ? !ParseTimeWord(c, dp, f) : !ParseDateWord(c, yearFirst, dayFirst, f)) return 0;
            c.SkipBlanks();
        }
        if (!c.AtEnd()) return 0;
    }
    int64_t secs;
    if (!SystemTimeToSecs(f.year, f.month, f.day, f.hour, f.minute, f.second, &secs)) return 0;
    StoreDouble(static_cast<double>(secs) + f.fraction, kind, out);
    return 1;
}

// ---- settings ----

void InitIntlTimeSettings(void) {
    IntlTimeSettings s;
    memset(&s, 0, sizeof s);
    s.clock = GetProfileIntA("intl", "iTime", 0);
    s.leadingZero = GetProfileIntA("intl", "iTLZero", 0);
    GetProfileStringA("intl", "sTime", ":", s.timeSep, sizeof s.timeSep);
    GetProfileStringA("intl", "sShortDate", "M/d/yy", s.shortDate, sizeof s.shortDate);
    GetProfileStringA("intl", "sLongDate", "dddd', 'MMMM' 'd', 'yyyy", s.longDate, sizeof s.longDate);
    GetProfileStringA("intl", "s1159", "AM", s.morning, sizeof s.morning);
    GetProfileStringA("intl", "s2359", "PM", s.evening, sizeof s.evening);
    // The profile copy leaves no NUL when a text fills its field.
    s.timeSep[sizeof s.timeSep - 1] = 0;
    s.shortDate[sizeof s.shortDate - 1] = 0;
    s.longDate[sizeof s.longDate - 1] = 0;
    s.morning[sizeof s.morning - 1] = 0;
    s.evening[sizeof s.evening - 1] = 0;
    s.morningLen = StrLen(s.morning);
    s.eveningLen = StrLen(s.evening);
    ShortenLongDateFmt(s.longDate, s.abbrevDate, sizeof s.abbrevDate);
    gIntl = s;
}

}  // extern "C"
