// DbgPrint into the debug log; ASSERT and KeBugCheckEx through the verifier.
#include "debug_log.h"
#include "kernel.h"
#include "verifier.h"

#include <gtest/gtest.h>

namespace {

// Checks what the kernel's print calls leave in the debug log and what ASSERT and KeBugCheckEx
// report to the verifier. Each test gets its own Kernel from the fixture, makes the driver-facing
// calls, then reads back the log entries or the captured violations. A failed ASSERT can be held
// by a ViolationCapture, while a bug check ends the process regardless, so it is tested with
// EXPECT_DEATH.
class BaseDebugPrint : public ::testing::Test {
protected:
    platform::Kernel kernel;
    platform::DebugLog& log = kernel.Log();
};

// vDbgPrintEx takes a va_list, so this opens the variadic arguments as a driver's own print
// wrapper would, and closes them before returning the status.
ULONG PrintThroughVaList(ULONG component, ULONG level, PCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    const ULONG status = vDbgPrintEx(component, level, format, args);
    va_end(args);
    return status;
}

TEST_F(BaseDebugPrint, EachCallIsOneLogEntryWithItsComponentAndLevel)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Lumo i2");
    EXPECT_EQ(DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Lumoi2DRV: %wZ at %u Hz, status %08X\n", &name,
                         48000u, static_cast<ULONG>(STATUS_INSUFFICIENT_RESOURCES)),
              STATUS_SUCCESS);
    EXPECT_EQ(DbgPrint("DbgPrint %s %d\n", "plain", -1), STATUS_SUCCESS);
    EXPECT_EQ(PrintThroughVaList(DPFLTR_IHVDRIVER_ID, DPFLTR_TRACE_LEVEL, "%ws", u"via va_list"), STATUS_SUCCESS);

    const auto entries = log.Entries();
    // Fatal on mismatch, because the lines below index into the entries.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].component, static_cast<ULONG>(DPFLTR_IHVAUDIO_ID));
    EXPECT_EQ(entries[0].level, static_cast<ULONG>(DPFLTR_ERROR_LEVEL));
    EXPECT_EQ(entries[0].text, "Lumoi2DRV: Lumo i2 at 48000 Hz, status C000009A\n");
    // DbgPrint is the default component at the information level.
    EXPECT_EQ(entries[1].component, static_cast<ULONG>(DPFLTR_DEFAULT_ID));
    EXPECT_EQ(entries[1].level, static_cast<ULONG>(DPFLTR_INFO_LEVEL));
    EXPECT_EQ(entries[1].text, "DbgPrint plain -1\n");
    EXPECT_EQ(entries[2].text, "via va_list");
}

TEST_F(BaseDebugPrint, LongLinesAreKeptWhole)
{
    std::string longText(2000, 'x');
    DbgPrint("%s\n", longText.c_str());
    EXPECT_TRUE(log.Contains(longText + "\n"));
}

TEST_F(BaseDebugPrint, FailedAssertionIsAViolationNamingTheExpressionAndCaller)
{
    platform::ViolationCapture capture;
    const int frames = 3;
    ASSERT(frames == 3);
    EXPECT_TRUE(capture.Violations().empty());
    ASSERT(frames == 4);
    // Has to stay directly below the failing ASSERT: the reported caller is compared with this
    // line number.
    const int line = __LINE__ - 1;
    const auto violations = capture.Violations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, "ASSERTION_FAILURE");
    EXPECT_EQ(violations[0].message, "ASSERT(frames == 4) failed");
    EXPECT_NE(violations[0].caller.find("base_debug_print_test.cpp:" + std::to_string(line)), std::string::npos);
}

using BaseDebugPrintDeathTest = BaseDebugPrint;

TEST_F(BaseDebugPrintDeathTest, BugCheckEndsTheMachineEvenUnderACapture)
{
    // The pattern is a regular expression, hence the escaped parentheses. The bug check code is
    // padded to eight digits, the four parameters are not.
    EXPECT_DEATH(KeBugCheckEx(0xC4, 0x62, 1, 2, 3),
                 "VERIFIER: KERNEL_BUGCHECK: KeBugCheckEx\\(0x000000C4, 0x62, 0x1, 0x2, 0x3\\)");
    EXPECT_DEATH(
        {
            platform::ViolationCapture capture;
            KeBugCheckEx(0x44, 0, 0, 0, 0);
        },
        "VERIFIER: KERNEL_BUGCHECK: KeBugCheckEx\\(0x00000044, .*base_debug_print_test.cpp");
}

}  // namespace
