// A plain WDM function driver that stands in for the drivers loaded above
// Lumoi2DRV's neighbours in the tests: on the child PDO (where the WaveRT
// driver goes) and on the device's MIDI function. It passes every request
// down; a test can make it refuse QUERY_REMOVE on one device.
#pragma once

#include <wdm.h>

#include <vector>

namespace cntrltest {

NTSTATUS TestClientDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// PDOs whose client answers QUERY_REMOVE with STATUS_UNSUCCESSFUL.
std::vector<PDEVICE_OBJECT>& VetoingPdos();

}  // namespace cntrltest
