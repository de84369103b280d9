// A USB function driver for the USB stack's tests, written the way
// Microsoft's USB client samples are: at START it reads the device
// descriptor and the configuration descriptor (9 bytes, then wTotalLength)
// and selects the configuration with every interface at setting 0; at
// REMOVE it unconfigures the function (unless it was surprise-removed) and
// frees what it holds. Tests reach its device extension through the PDO to
// see what it read, and send their own URBs to its lower device.
#pragma once

#include <usbdlib.h>

#include <utility>
#include <vector>

namespace usbtest {

#define USBTEST_MAX_INTERFACES 8

typedef struct _FUNCTION_EXTENSION {
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    NTSTATUS StartStatus;
    BOOLEAN SurpriseRemoved;
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    ULONG InterfaceCount;
    PUSBD_INTERFACE_INFORMATION Interfaces[USBTEST_MAX_INTERFACES];
} FUNCTION_EXTENSION, *PFUNCTION_EXTENSION;

NTSTATUS UsbTestFunctionDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Sends a URB down and waits for it (PASSIVE_LEVEL), as the samples' CallUSBD does.
NTSTATUS UsbTestSubmitUrbSync(PDEVICE_OBJECT LowerDevice, PURB Urb);

// The extension of the function driver's device on `pdo`, or NULL.
PFUNCTION_EXTENSION FunctionExtensionOf(PDEVICE_OBJECT pdo);

// The pipe of an endpoint among the selected interfaces, or NULL.
PUSBD_PIPE_INFORMATION FindPipe(PFUNCTION_EXTENSION Extension, UCHAR EndpointAddress);

// Every PnP IRP the function devices saw: (PDO, minor function), in order.
std::vector<std::pair<PDEVICE_OBJECT, UCHAR>>& PnpLog();

}  // namespace usbtest
