// CPU identification and the engine's clock: the CPUID leaves, the
// calibrated time-stamp frequency against one second of calibration, the
// timestamps that go with the 32-bit frequency, and the probe's handler
// for a processor without CPUID, met with a real invalid instruction.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "mgsource/cpuinfo.h"
#include "mgsource/evlog.h"
#include "platform/rawclock.h"
#include "tests/testsupport.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

uint64_t SteadyNs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

TEST(CpuInfo, ProbeReadsTheLeavesAndCalibratesQuicklyAndClosely) {
    CpuInfo info;
    auto t0 = std::chrono::steady_clock::now();
    CpuInfoProbe(&info);
    double took = Seconds(t0, std::chrono::steady_clock::now());
    ASSERT_GT(info.leafCount, 1u);  // every processor this runs on has CPUID and leaf 1
    EXPECT_EQ(info.eax[0], info.leafCount - 1);
    char vendor[13];
    memcpy(vendor, &info.ebx[0], 4);
    memcpy(vendor + 4, &info.edx[0], 4);
    memcpy(vendor + 8, &info.ecx[0], 4);
    vendor[12] = 0;
    for (char c : std::string(vendor)) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << vendor;
    EXPECT_EQ(strlen(vendor), 12u);

    if (info.TscUsable()) {
        // Start-up does not wait a second for the calibration: the probe
        // returns before the second that wait took (start-up time itself is
        // a benchmark).
        EXPECT_LT(took, 1.0);
        // The frequency agrees with one second of calibration within 100 ppm.
        // That second is measured against the same unadjusted clock: the
        // performance counter follows the rate adjustments of time
        // synchronisation, which may reach such amounts themselves.
        uint32_t lo0, hi0, lo1, hi1;
        uint64_t n0 = ReadAtOneMoment(RawClockNs, [&] { asm volatile("rdtsc" : "=a"(lo0), "=d"(hi0)); }, 10000);
        Sleep(1000);
        uint64_t n1 = ReadAtOneMoment(RawClockNs, [&] { asm volatile("rdtsc" : "=a"(lo1), "=d"(hi1)); }, 10000);
        double ticks = static_cast<double>((static_cast<uint64_t>(hi1) << 32 | lo1) -
                                           (static_cast<uint64_t>(hi0) << 32 | lo0));
        double second = ticks * 1e9 / static_cast<double>(n1 - n0);
        EXPECT_NEAR(static_cast<double>(info.frequency) / second, 1.0, 100e-6)
            << info.frequency << " against " << second;
        EXPECT_GT(info.frequency, 100000000ull);  // above 100 MHz
    } else {
        EXPECT_EQ(info.frequency, 1000000000ull);  // the performance counter's
    }
}

TEST(CpuInfo, TimestampsAgreeWithTheThirtyTwoBitFrequency) {
    CpuInfoProbe(&gCpuInfo);
    const uint64_t real = gCpuInfo.frequency;
    for (uint64_t freq : {real, real * 2 + 0x100000000ull}) {
        SCOPED_TRACE(freq);
        gCpuInfo.frequency = freq;
        uint32_t f32 = 0;
        EventLoggingGetTimestampFreq(&f32);
        EXPECT_EQ(f32, static_cast<uint32_t>(freq >> CpuTimestampShift()));
        EXPECT_GT(f32, 0x7FFFFFFFu >> 2);
        uint32_t hi0, lo0, hi1, lo1;
        uint64_t c0 = ReadAtOneMoment(SteadyNs, [&] { EventLoggingGetTimestamp(&hi0, &lo0); }, 1000000);
        Sleep(200);
        uint64_t c1 = ReadAtOneMoment(SteadyNs, [&] { EventLoggingGetTimestamp(&hi1, &lo1); }, 1000000);
        uint64_t d = (static_cast<uint64_t>(hi1) << 32 | lo1) - (static_cast<uint64_t>(hi0) << 32 | lo0);
        // Timestamp and frequency are shifted alike: the clock runs at the
        // real rate, so a frequency claimed higher makes the seconds fewer
        // in proportion, never off by the shift's power of two.
        double seconds = static_cast<double>(d) / f32;
        double expected = static_cast<double>(c1 - c0) * 1e-9 * static_cast<double>(real) / static_cast<double>(freq);
        EXPECT_NEAR(seconds, expected, 0.25 * expected);
    }
    gCpuInfo.frequency = real;
    uint32_t hi = 5, lo = 6;
    EventLoggingGetTimestamp(&hi, nullptr);
    EventLoggingGetTimestamp(nullptr, &lo);
    EXPECT_EQ(hi, 5u);
    EXPECT_EQ(lo, 6u);
    EventLoggingGetTimestampFreq(nullptr);
}

// Runs an invalid two-byte instruction (as CPUID is on a processor that
// lacks it) with the leaf in EAX, under the probe's handler.
void InvalidCpuId(uint32_t leaf, uint32_t out[4]) {
    uint32_t a = leaf, b = 0x11111111, c = 0x22222222, d = 0x33333333;
    asm volatile("ud2" : "+a"(a), "+b"(b), "+c"(c), "+d"(d));
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = d;
}

TEST(CpuInfo, WithoutCpuIdTheHandlerReportsNoLeaves) {
    ExcSavedHandler saved;
    ASSERT_TRUE(EtsSaveExceptionHandler(kExcInvalidOpcode, &saved));
    ASSERT_TRUE(EtsSetExceptionHandler(kExcInvalidOpcode, CpuIdFaultHandler));
    uint32_t r[4];
    InvalidCpuId(0, r);
    EXPECT_EQ(r[0], 0u);
    EXPECT_EQ(r[1] | r[2] | r[3], 0u);
    InvalidCpuId(1, r);
    EXPECT_EQ(r[0], 0x400u);
    EXPECT_EQ(r[1] | r[2] | r[3], 0u);
    EXPECT_TRUE(EtsRestoreExceptionHandler(kExcInvalidOpcode, &saved));
    EXPECT_FALSE(EtsSaveExceptionHandler(13, &saved));  // only the invalid opcode is hooked
}

}  // namespace
