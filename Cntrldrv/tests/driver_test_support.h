// What Lumoi2DRV's tests share: a machine with the USB host controller and a
// simulated Lumo i2 plugged in, the driver bound to the device's audio
// function (and a pass-through client on the child and on the MIDI
// function), and ways to look at the driver, the device and the registry.
//
// The audio function is left unbound when the device is plugged in, so that
// a test can plant faults or stored settings first; StartDriver binds and
// starts it.
#pragma once

#include "cntrldrv.h"
#include "client_router_access.h"

#include "clock.h"
#include "debug_log.h"
#include "host_controller.h"
#include "lumo_device.h"
#include "machine.h"
#include "pool.h"
#include "process.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cntrltest {

inline constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
inline constexpr char16_t kMidiHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_03";
// The driver key the tests give the audio function ("MEDIA" class, first instance).
inline constexpr char16_t kDriverKeyName[] = u"{4d36e96c-e325-11ce-bfc1-08002be10318}\\0000";
inline constexpr char16_t kSettingsValueName[] = u"MixerLUMOi2133";

// Every pool tag of the driver.
inline constexpr ULONG kDriverTags[] = {TAG_CONTEXT, TAG_USB, TAG_CHILD_ID, TAG_FEEDBACK, TAG_TRANSFER,
                                        TAG_DEVICE_STATE, TAG_USER_COPY, TAG_ENGINE, TAG_DMA_COMMON_BUFFER,
                                        TAG_DMA_MAP_REGISTERS};

// What the pool holds under any of `tags`.
inline size_t OutstandingCount(const platform::Pool& pool, std::span<const ULONG> tags)
{
    size_t count = 0;
    for (ULONG tag : tags) {
        count += pool.OutstandingCount(tag);
    }
    return count;
}

// "bmRequestType bRequest wValue wIndex wLength[: OUT data]", in hex.
std::string Describe(const sim::SetupRecord& record);
std::vector<std::string> Describe(const std::vector<sim::SetupRecord>& records);

// What a start puts on the bus, from the first descriptor request to the
// clock request with `rateBytes` (the bus asks the device for the whole
// configuration whatever length a function driver reads).
std::vector<std::string> StartRequests(const sim::LumoDeviceConfig& config, const std::string& rateBytes);

// Sends an IRP of the test's own to `target` and waits for it to come back.
struct IrpResult {
    NTSTATUS status;
    ULONG_PTR information;
};
using StackFiller = std::function<void(IO_STACK_LOCATION&)>;
IrpResult SendIrp(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, const StackFiller& fill = {},
                  NTSTATUS initialStatus = STATUS_NOT_SUPPORTED);

// The machine's binding of Lumoi2DRV to the audio function ("MEDIA" class).
platform::DriverBinding AudioDriverBinding();

// A default settings block, as the driver makes it.
CNTRL_SETTINGS_BLOCK DefaultBlock();
std::vector<UCHAR> BytesOf(const CNTRL_SETTINGS_BLOCK& block);

class CntrlDriverTest : public ::testing::Test {
protected:
    explicit CntrlDriverTest(const sim::LumoDeviceConfig& config = {});
    ~CntrlDriverTest() override;

    // Binds the driver to the audio function and starts it: the START status.
    NTSTATUS StartDriver();

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::DebugLog& Log() { return machine.GetKernel().Log(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }

    platform::DeviceNode* AudioNode();
    // The child's node, NULL while there is none.
    platform::DeviceNode* ChildNode();
    // The driver's FDO on the audio function, NULL while there is none.
    PDEVICE_OBJECT Fdo();
    PFDO_EXTENSION Extension();
    PDEVICE_STATE State();
    CUsbCommon* Engine();

    // An event of a control-panel process, handed to the driver's event slot
    // as the command interface does; the event object.
    PKEVENT UserEventInSlot(ULONG slot);

    // Allocations with the driver's tags, together.
    size_t DriverAllocations();

    // The stored settings value. Seeding works before the first start; the
    // driver key is the one kDriverKeyName names.
    void SeedStoredSettings(std::span<const UCHAR> bytes);
    std::optional<std::vector<UCHAR>> StoredSettings();

    platform::usb::HostController& Usb() { return machine.Usb(); }

    // The device outlives the machine, which unplugs it at its end.
    sim::LumoDevice device;
    platform::Machine machine;
    unsigned port = 0;
    platform::ProcessReference panel;
};

// The same machine with the driver started (and the start checked).
class StartedDriverTest : public CntrlDriverTest {
protected:
    explicit StartedDriverTest(const sim::LumoDeviceConfig& config = {}) : CntrlDriverTest(config) {}
    void SetUp() override;
};

}  // namespace cntrltest
