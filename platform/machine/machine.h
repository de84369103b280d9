// One simulated computer: its kernel (clock, objects, I/O, registry,
// processes, PnP and power managers), the driver bindings that stand in for
// INF files, the devices on its root bus and its USB host controller.
//
// A test builds a machine, binds drivers, adds devices and drives them; the
// machine's end takes the device tree down (children first) and unloads every
// driver, each checked for leaks. A restart is a new machine on the hive of
// the previous one.
#pragma once

#include "host_controller.h"
#include "kernel.h"
#include "pnp.h"
#include "power.h"

#include <filesystem>
#include <memory>
#include <vector>

namespace platform {

struct MachineOptions {
    TimeMode timeMode = TimeMode::Virtual;
    bool echoDebugLog = false;
    // The registry of an earlier machine (see Machine::Hive); empty: a fresh one.
    std::shared_ptr<RegistryHive> registryHive;
    // The INF stand-in; more can be added with AddDriverBinding.
    std::vector<DriverBinding> drivers;
    // Ports of the USB host controller.
    unsigned usbPorts = 4;
    // Records the USB bus into this pcap file (Wireshark's "USB Linux with
    // padded header"). Empty: the path in LUMO_USB_CAPTURE, if set; else none.
    std::filesystem::path usbCapture;
    // Real time: the USB device keeps the wall clock's time on a bus thread of
    // its own and a late host shows as missed packets; false: the bus is paced
    // by the kernel's ticker and waits for a late host
    // (HostControllerOptions::deviceKeepsWallClock).
    bool usbDeviceKeepsWallClock = true;
};

class Machine {
public:
    explicit Machine(MachineOptions options = {});
    ~Machine();

    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Kernel& GetKernel() noexcept { return *m_kernel; }
    PnpManager& Pnp() noexcept;
    PowerManager& Power() noexcept;
    // The USB host controller, where simulated devices are plugged in.
    usb::HostController& Usb() noexcept { return *m_usb; }
    // The registry tree, to hand to the next machine.
    std::shared_ptr<RegistryHive> Hive() const;

    void AddDriverBinding(DriverBinding binding);
    // A device on the root bus: enumerated, bound, added and started at once.
    DeviceNode* AddRootDevice(const RootDeviceDescription& description);
    // Pulls a root device out: surprise removal, then removal once its handles close.
    void UnplugRootDevice(DeviceNode& node);

    // Sleep (S3 by default) and resume through every started stack.
    NTSTATUS Sleep(SYSTEM_POWER_STATE state = PowerSystemSleeping3);
    NTSTATUS Resume();

private:
    std::unique_ptr<Kernel> m_kernel;
    std::unique_ptr<usb::HostController> m_usb;
};

}  // namespace platform
