// The user-mode tests' fixture: a machine with the test driver's root device
// started, and a user process ("app.exe") that the test thread runs in. The
// test thread is the machine's clock thread, so its waits move virtual time.
#pragma once

#include "user_test_driver.h"

#include <cfgmgr32.h>
#include <setupapi.h>
#include <windows.h>
#include <winioctl.h>

#include "clock.h"
#include "machine.h"
#include "process.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace usertest {

// {4d36e97d-e325-11ce-bfc1-08002be10318}, the system setup class.
DEFINE_GUID(kSystemSetupClass, 0x4d36e97d, 0xe325, 0x11ce, 0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18);

// The path the interface has in user mode.
inline constexpr char16_t kDevicePath[] = u"\\\\?\\ROOT#USERIO#0000#{3e1f8b52-7c4d-4a96-b0e3-5d2a9c8f1b67}";

inline platform::MachineOptions TestMachine()
{
    platform::MachineOptions options;
    options.drivers = {{kHardwareId, u"usertest", DriverEntry, kSystemSetupClass, u"User-mode test device"}};
    return options;
}

class UserModeTest : public ::testing::Test {
protected:
    UserModeTest() : machine(TestMachine())
    {
        ResetLog();
        device = machine.AddRootDevice({u"UserIo", {kHardwareId}, {}, u"user-mode test device"});
        app = platform::ProcessReference(Processes().Create("app.exe"));
        m_inApp.emplace(app.Get());
    }

    // The processes end while their devices are still there, as at a shutdown.
    ~UserModeTest() override
    {
        m_inApp.reset();
        for (PEPROCESS process : Processes().Running()) {
            if (process != Processes().SystemProcess()) {
                Processes().End(process, STATUS_SUCCESS);
            }
        }
    }

    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }
    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    LONGLONG NowMs() { return Clock().Now() / platform::Clock::kMillisecond; }

    // Another user process, which the fixture ends.
    PEPROCESS NewProcess(const char* name)
    {
        others.emplace_back(Processes().Create(name));
        return others.back().Get();
    }

    HANDLE Open(DWORD flags = FILE_FLAG_OVERLAPPED, DWORD access = GENERIC_READ | GENERIC_WRITE)
    {
        return CreateFileW(kDevicePath, access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags,
                           nullptr);
    }

    platform::Machine machine;
    platform::DeviceNode* device = nullptr;
    platform::ProcessReference app;
    std::vector<platform::ProcessReference> others;

private:
    std::optional<platform::ProcessScope> m_inApp;
};

// An OVERLAPPED with a manual-reset event of its own.
struct OverlappedWithEvent : OVERLAPPED {
    OverlappedWithEvent() : OVERLAPPED{}
    {
        hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~OverlappedWithEvent() { CloseHandle(hEvent); }
    OverlappedWithEvent(const OverlappedWithEvent&) = delete;
    OverlappedWithEvent& operator=(const OverlappedWithEvent&) = delete;
};

// Sends IOCTL_USERTEST_PEND; answers what DeviceIoControl answered.
inline BOOL Pend(HANDLE file, OVERLAPPED* overlapped, USERTEST_PEND_RESULT* result, ULONG delayMs = 0,
                 ULONG flags = 0)
{
    USERTEST_PEND pend{delayMs, flags};
    DWORD bytes = 0;
    return DeviceIoControl(file, IOCTL_USERTEST_PEND, &pend, sizeof(pend), result, sizeof(*result), &bytes,
                           overlapped);
}

inline NTSTATUS StatusOf(const OVERLAPPED& overlapped)
{
    return static_cast<NTSTATUS>(overlapped.Internal);
}

}  // namespace usertest
