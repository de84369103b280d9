#include "machine.h"

#include "process.h"
#include "registry.h"

#include <cstdlib>

namespace platform {

namespace {

std::filesystem::path UsbCaptureFromEnvironment()
{
    const char* value = std::getenv("LUMO_USB_CAPTURE");
    return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

}  // namespace

Machine::Machine(MachineOptions options)
{
    KernelOptions kernelOptions;
    kernelOptions.timeMode = options.timeMode;
    kernelOptions.echoDebugLog = options.echoDebugLog;
    kernelOptions.registryHive = std::move(options.registryHive);
    m_kernel = std::make_unique<Kernel>(kernelOptions);
    for (auto& binding : options.drivers) {
        Pnp().AddDriverBinding(std::move(binding));
    }
    usb::HostControllerOptions usb;
    usb.portCount = options.usbPorts;
    usb.deviceKeepsWallClock = options.usbDeviceKeepsWallClock;
    usb.capturePath = !options.usbCapture.empty() ? options.usbCapture : UsbCaptureFromEnvironment();
    m_usb = std::make_unique<usb::HostController>(usb);
}

Machine::~Machine()
{
    // As at shutdown, the user processes end first (their handles close, so
    // drivers see CLEANUP and CLOSE before any removal); then USB devices are
    // unplugged and the device tree goes, children before parents, and with
    // it the drivers it loaded; the kernel then unloads what was loaded otherwise.
    m_kernel->Processes().Shutdown();
    m_usb.reset();
    Pnp().Shutdown();
    m_kernel.reset();
}

PnpManager& Machine::Pnp() noexcept
{
    return m_kernel->Pnp();
}

PowerManager& Machine::Power() noexcept
{
    return m_kernel->Pnp().Power();
}

std::shared_ptr<RegistryHive> Machine::Hive() const
{
    return m_kernel->GetRegistry().SharedHive();
}

void Machine::AddDriverBinding(DriverBinding binding)
{
    Pnp().AddDriverBinding(std::move(binding));
}

DeviceNode* Machine::AddRootDevice(const RootDeviceDescription& description)
{
    return Pnp().AddRootDevice(description);
}

void Machine::UnplugRootDevice(DeviceNode& node)
{
    Pnp().UnplugRootDevice(node);
}

NTSTATUS Machine::Sleep(SYSTEM_POWER_STATE state)
{
    return Power().Sleep(state);
}

NTSTATUS Machine::Resume()
{
    return Power().Resume();
}

}  // namespace platform
