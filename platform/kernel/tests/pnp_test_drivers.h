// Two small WDM drivers for the PnP and power tests, written the way
// Microsoft's driver samples are:
//
//   "lumobus"  a bus driver for a root device: its FDO ("bus") creates one
//              child PDO ("child") at START and reports it until the test
//              unplugs it;
//   "lumofunc" a function driver ("func") with a remove lock, a device
//              interface enabled at START, and the power policy of a WDM
//              sample: a system SET_POWER becomes a device SET_POWER it
//              requests with PoRequestPowerIrp.
//
// Every PnP and power IRP each device sees goes into a shared log, so tests
// can check the order Windows sends them in.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace pnptest {

// {6B1A4B0E-6C56-4E1F-9A43-0D1F5C2A7B11}
DEFINE_GUID(GUID_DEVINTERFACE_LUMOTEST, 0x6b1a4b0e, 0x6c56, 0x4e1f, 0x9a, 0x43, 0x0d, 0x1f, 0x5c, 0x2a, 0x7b, 0x11);

// {0F3C2D51-8E7A-4B6C-B1D2-3E4F5A6B7C8D}: the interface the child PDO answers QUERY_INTERFACE with.
DEFINE_GUID(GUID_LUMOTEST_BUS_INTERFACE, 0x0f3c2d51, 0x8e7a, 0x4b6c, 0xb1, 0xd2, 0x3e, 0x4f, 0x5a, 0x6b, 0x7c, 0x8d);

// What the child PDO reports.
inline constexpr char16_t kChildDeviceId[] = u"LUMOTEST\\CHILD";
inline constexpr char16_t kChildHardwareId[] = u"LUMOTEST\\CHILD_01";
inline constexpr char16_t kChildDescription[] = u"Lumo test child";
inline constexpr char16_t kChildLocation[] = u"Test bus port 1";

// "bus START_DEVICE", "child QUERY_ID DeviceID", "func SET_POWER S3", ...
std::vector<std::string>& IrpLog();
// The entries of one device ("bus", "child", "func"), without its name.
std::vector<std::string> IrpsSeenBy(const std::string& device);

// Behaviour a test changes; ResetTestDrivers restores these defaults.
struct TestDriverSettings {
    NTSTATUS funcQueryRemoveStatus = STATUS_SUCCESS;
    NTSTATUS funcQueryStopStatus = STATUS_SUCCESS;
    NTSTATUS funcQueryPowerStatus = STATUS_SUCCESS;
    // Faults a test plants to see the PnP and power managers catch them.
    bool funcKeepsDeviceAtRemove = false;
    bool funcSkipsStartNextPowerIrp = false;
    bool busSkipsRelationReference = false;
    bool busDeletesChildAtSurpriseRemoval = false;
    bool childUniqueId = false;
};
TestDriverSettings& Settings();
void ResetTestDrivers();

NTSTATUS BusDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The child leaves the bus, as a pulled device would: the bus stops reporting
// it and calls IoInvalidateDeviceRelations.
void UnplugChild();
PDEVICE_OBJECT ChildPdo();

NTSTATUS FunctionDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The function device object (the latest one AddDevice made).
PDEVICE_OBJECT FunctionDevice();

}  // namespace pnptest
