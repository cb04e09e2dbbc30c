// Time and date: the clock and calendar of the engine. Time stamps count
// seconds since 1904-01-01 00:00:00 UTC, as a u32 (whole seconds, 1904 to
// 2040) or a double (with fractions). This component owns the conversion
// between time stamps and local calendar records, the millisecond tick and
// 64-bit tick arithmetic, the date and time texts in the styles of the
// international settings, the relative-time (200-299) and absolute-time
// (512-4607) display codes of the number formatter with their parsers, and
// the picture-driven formatter FormatDateTimeString.
//
// Local time, time zones and daylight rules come from the C library; every
// strftime code is produced in the C locale, so the process locale never
// changes a text.
#pragma once
#include <ctime>

#include "mgsource/mgtypes.h"
#include "mgsource/numkind.h"

// Seconds from the engine's epoch (1904) to the C library's (1970).
constexpr int64_t kSecs1904To1970 = 2082844800;
// 100-ns units from 1601-01-01 to 1904-01-01 (110667 days).
constexpr uint64_t kFileTime1904Offset = 95616288000000000ull;

// The calendar record of SecsToDate and DateToSecs; compiled code reads it.
struct DateRec {
    int32_t second;   // 0-59
    int32_t minute;   // 0-59
    int32_t hour;     // 0-23
    int32_t day;      // 1-31
    int32_t month;    // 1-12
    int32_t year;     // e.g. 1904
    int32_t weekday;  // 1 = Sunday .. 7 = Saturday
    int32_t yearDay;  // 1-366
    int32_t dst;      // daylight-saving flag
};
static_assert(sizeof(DateRec) == 36);
static_assert(offsetof(DateRec, second) == 0 && offsetof(DateRec, minute) == 4 && offsetof(DateRec, hour) == 8 &&
              offsetof(DateRec, day) == 12 && offsetof(DateRec, month) == 16 && offsetof(DateRec, year) == 20 &&
              offsetof(DateRec, weekday) == 24 && offsetof(DateRec, yearDay) == 28 && offsetof(DateRec, dst) == 32);

// A 64-bit count as two words, the high word first.
struct HiLo64 {
    uint32_t hi;
    uint32_t lo;
};
static_assert(sizeof(HiLo64) == 8);
static_assert(offsetof(HiLo64, hi) == 0 && offsetof(HiLo64, lo) == 4);

// The buffers given to DateCStringBuf, TimeCStringBuf and ASCIITimeBuf hold
// this many bytes: enough for every picture the settings allow.
constexpr int32_t kTimeTextSize = 256;

extern "C" {

// ---- clocks ----
uint32_t MilliSecs(void);
int32_t MillisecCmp(uint32_t a, uint32_t b);  // a - b, meaningful across wrap-around
uint32_t TimeInSecs(void);
void GetFloat64Time(double* out);  // with the millisecond fraction
void HiLo64Clear(HiLo64* x);
void HiLo64Add(const HiLo64* a, const HiLo64* b, HiLo64* out);  // out may be a or b
void HiLo64Sub(const HiLo64* a, const HiLo64* b, HiLo64* out);
int32_t HiLo64Cmp(const HiLo64* a, const HiLo64* b);  // -1, 0 or 1, unsigned
double HiLo64ToMs(const HiLo64* x);                   // the count times 0.001
void StdToT(uint32_t* secs);  // the C library keeps the engine's seconds here: nothing to do
void TToStd(uint32_t* secs);

// ---- calendar ----
int32_t SecsToDate(uint32_t secs, DateRec* out);  // the daylight flag
uint32_t DateToSecs(const DateRec* date);        // 0 when the date cannot be converted
struct tm* SecsToTm(const uint32_t* secs, struct tm* out);
uint32_t TmToSecs(const struct tm* t);
uint32_t RndToNearestU32(double x);

// ---- texts (buffers of kTimeTextSize bytes) ----
char* DateCStringBuf(uint32_t secs, int32_t style, char* buf);  // 0 short, 1 long, 2 abbreviated long
char* TimeCStringBuf(uint32_t secs, Bool32 withSecs, char* buf);
char* ASCIITimeBuf(uint32_t secs, char* buf);
// The same into static buffers of the support library.
char* DateCString(uint32_t secs, int32_t style);
char* TimeCString(uint32_t secs, Bool32 withSecs);
char* ASCIITime(uint32_t secs);
MgErr FormatDateTimeString(LStrHandle format, const double* time, LStrHandle out);

// ---- display codes of the number formatter ----
// Each writes a NUL-ended text of at most size - 1 bytes ('#' fill when the
// text does not fit) and answers its length; dp is the decimal point.
int32_t NumToRelTimeText(const void* value, NumKind kind, int32_t code, char* buf, int32_t size, uint8_t dp);
int32_t NumToAbsTimeText(const void* value, NumKind kind, int32_t code, char* buf, int32_t size, uint8_t dp);
// Each answers 1 and stores the value in the kind, or answers 0 and leaves
// the output alone. The reference time stamp (value address and kind; a
// null address means 0) supplies the fields that the text leaves out.
Bool32 RelTimeTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, uint8_t dp);
Bool32 AbsTimeTextToNum(const uint8_t* text, int32_t len, NumKind kind, void* out, int32_t code, const void* ref,
                        NumKind refKind, uint8_t dp);

// ---- settings, read at support start-up ----
void InitIntlTimeSettings(void);

}  // extern "C"

// The "intl" settings behind the date and time texts.
struct IntlTimeSettings {
    int32_t clock;        // "iTime": 1 24-hour, else 12-hour; 0 also adds the designator
    int32_t leadingZero;  // "iTLZero": 1 two-digit hours
    char timeSep[2];      // "sTime"
    char shortDate[50];   // "sShortDate"
    char longDate[100];   // "sLongDate"
    char abbrevDate[100];  // the long-date picture shortened by ShortenLongDateFmt
    char morning[5];      // "s1159"
    char evening[5];      // "s2359"
    int32_t morningLen;
    int32_t eveningLen;
};
void GetIntlTimeSettings(IntlTimeSettings* out);
void SetIntlTimeSettings(const IntlTimeSettings* in);

// The application's date and time preferences, read by start-up from its
// configuration: the day-first and year-first flags used by the date parser
// when a display code does not show the date, and the separators of the
// display codes and their parsers. Until then ':' and '/', month first. A
// NUL separator keeps the one in use.
struct DateTimePrefs {
    Bool32 dayFirst;
    Bool32 yearFirst;
    uint8_t timeSep;
    uint8_t dateSep;
};
void GetDateTimePrefs(DateTimePrefs* out);
void SetDateTimePrefs(const DateTimePrefs* in);

// Calendar helpers. IsValidDate: month 1-12 and a day within the month
// (February 29 in Gregorian leap years). DateToJulianDay gives 0 for a month
// outside 1-12, a year or day below 1, and days past the representable
// range; a day past the month's end counts on into the next month.
bool IsValidDate(int32_t year, int32_t month, int32_t day);
int32_t DateToJulianDay(int32_t year, int32_t month, int32_t day);
void JulianDayToDate(int32_t julianDay, int32_t* year, int32_t* month, int32_t* day);
// Drops the fourth character of each run of 'd' or 'M' outside quotes, so
// "dddd" becomes "ddd" and "MMMM" becomes "MMM".
void ShortenLongDateFmt(const char* picture, char* out, int32_t size);
