// The adapter's start: the USB layer, the ports' friendly names, and one
// DirectMusic port per cable.
#include "zovmidiport.h"

#include "miniport_dmus.h"

#include <ntstrsafe.h>

const PCWSTR ZovPortNames[ZOV_MAX_PORT_NAMES] = {
    u"ZOV_MIDI1",  u"ZOV_MIDI2",  u"ZOV_MIDI3",  u"ZOV_MIDI4",  u"ZOV_MIDI5",  u"ZOV_MIDI6",  u"ZOV_MIDI7",
    u"ZOV_MIDI8",  u"ZOV_MIDI9",  u"ZOV_MIDI10", u"ZOV_MIDI11", u"ZOV_MIDI12", u"ZOV_MIDI13", u"ZOV_MIDI14",
    u"ZOV_MIDI15", u"ZOV_MIDI16", u"ZOV_MIDI17", u"ZOV_MIDI18", u"ZOV_MIDI19", u"ZOV_MIDI20", u"ZOV_MIDI21",
    u"ZOV_MIDI22", u"ZOV_MIDI23", u"ZOV_MIDI24", u"ZOV_MIDI25", u"ZOV_MIDI26", u"ZOV_MIDI27", u"ZOV_MIDI28",
    u"ZOV_MIDI29", u"ZOV_MIDI30", u"ZOV_MIDI31", u"ZOV_MIDI32", u"ZOV_MIDI33", u"ZOV_MIDI34", u"ZOV_MIDI35",
    u"ZOV_MIDI36", u"ZOV_MIDI37", u"ZOV_MIDI38", u"ZOV_MIDI39", u"ZOV_MIDI40", u"ZOV_MIDI41", u"ZOV_MIDI42",
    u"ZOV_MIDI43", u"ZOV_MIDI44", u"ZOV_MIDI45", u"ZOV_MIDI46", u"ZOV_MIDI47", u"ZOV_MIDI48", u"ZOV_MIDI49",
    u"ZOV_MIDI50", u"ZOV_MIDI51", u"ZOV_MIDI52", u"ZOV_MIDI53", u"ZOV_MIDI54", u"ZOV_MIDI55", u"ZOV_MIDI56",
    u"ZOV_MIDI57", u"ZOV_MIDI58", u"ZOV_MIDI59", u"ZOV_MIDI60", u"ZOV_MIDI61", u"ZOV_MIDI62", u"ZOV_MIDI63",
    u"ZOV_MIDI64", u"ZOV_MIDI65", u"ZOV_MIDI66", u"ZOV_MIDI67", u"ZOV_MIDI68",
};

#define INSTANCE_ID_BYTES 1024
#define HARDWARE_PART_CHARS 64
#define INSTANCE_PART_CHARS 128

// "USB\<hardware part>\<instance part>": the two parts, split at the
// separators (a composite device's function carries "&MI_xx" in the first).
_IRQL_requires_max_(PASSIVE_LEVEL)
static BOOLEAN
SplitInstanceId(
    PCWSTR InstanceId,
    SIZE_T Length,
    PWSTR HardwarePart,
    PWSTR InstancePart
    )
{
    SIZE_T first = 0;
    SIZE_T second = 0;
    SIZE_T i;

    PAGED_CODE();

    for (i = 0; i < Length && InstanceId[i] != 0; i++) {
        if (InstanceId[i] == u'\\') {
            if (first == 0) {
                first = i;
            } else if (second == 0) {
                second = i;
            }
        }
    }
    Length = i;
    if (first == 0 || second == 0 || second - first - 1 >= HARDWARE_PART_CHARS ||
        Length - second - 1 >= INSTANCE_PART_CHARS) {
        return FALSE;
    }
    RtlCopyMemory(HardwarePart, InstanceId + first + 1, (second - first - 1) * sizeof(WCHAR));
    HardwarePart[second - first - 1] = 0;
    RtlCopyMemory(InstancePart, InstanceId + second + 1, (Length - second - 1) * sizeof(WCHAR));
    InstancePart[Length - second - 1] = 0;
    return TRUE;
}

// "FriendlyName" of each port's interface; a write that fails changes nothing.
_IRQL_requires_max_(PASSIVE_LEVEL)
static VOID
WriteFriendlyNames(
    PDEVICE_OBJECT PhysicalDeviceObject,
    UsbCommon* Usb,
    ULONG PortCount
    )
{
    PWSTR instanceId;
    ULONG length = 0;
    ULONG type = 0;
    WCHAR hardwarePart[HARDWARE_PART_CHARS];
    WCHAR instancePart[INSTANCE_PART_CHARS];
    WCHAR path[512];
    WCHAR name[USB_MIDI_DEVICE_NAME_CHARS + 16];
    NTSTATUS status;

    PAGED_CODE();

    instanceId = static_cast<PWSTR>(ExAllocatePoolZero(PagedPool, INSTANCE_ID_BYTES, TAG_USB_DESCRIPTOR));
    if (instanceId == NULL) {
        return;
    }
    status = IoGetDevicePropertyData(PhysicalDeviceObject, &DEVPKEY_Device_InstanceId, LOCALE_NEUTRAL, 0,
                                     INSTANCE_ID_BYTES - sizeof(WCHAR), instanceId, &length, &type);
    if (!NT_SUCCESS(status) ||
        !SplitInstanceId(instanceId, length / sizeof(WCHAR), hardwarePart, instancePart)) {
        ExFreePoolWithTag(instanceId, TAG_USB_DESCRIPTOR);
        return;
    }
    ExFreePoolWithTag(instanceId, TAG_USB_DESCRIPTOR);
    if (Usb->InstanceString() != NULL) {
        RtlStringCchCopyW(instancePart, SIZEOF_ARRAY(instancePart), Usb->InstanceString());
    }

    for (ULONG n = 1; n <= PortCount; n++) {
        status = RtlStringCchPrintfW(path, SIZEOF_ARRAY(path),
                                     u"DeviceClasses\\{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\##?#USB#%ws#%ws#"
                                     u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}\\#ZOV_MIDI%i\\Device Parameters\\",
                                     hardwarePart, instancePart, n);
        if (!NT_SUCCESS(status)) {
            continue;
        }
        if (Usb->ModelClass() >= 1 && Usb->ModelClass() <= 4) {
            status = RtlStringCchPrintfW(name, SIZEOF_ARRAY(name), u"%ws", Usb->DeviceName());
        } else {
            status = RtlStringCchPrintfW(name, SIZEOF_ARRAY(name), u"%ws %d", Usb->DeviceName(), n);
        }
        if (!NT_SUCCESS(status)) {
            continue;
        }
        size_t chars = 0;
        RtlStringCchLengthW(name, SIZEOF_ARRAY(name), &chars);
        RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, path, u"FriendlyName", REG_SZ, name,
                              static_cast<ULONG>((chars + 1) * sizeof(WCHAR)));
    }
}

_IRQL_requires_max_(PASSIVE_LEVEL)
static NTSTATUS
InstallPort(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PRESOURCELIST ResourceList,
    UsbCommon* Usb,
    PCWSTR Name
    )
{
    PPORT port = NULL;
    PUNKNOWN miniport = NULL;
    NTSTATUS status;

    PAGED_CODE();

    status = PcNewPort(&port, CLSID_PortDMus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = CreateMiniportDMusZov(&miniport, CLSID_PortDMus, NULL, NonPagedPoolNx);
    if (NT_SUCCESS(status)) {
        status = port->Init(DeviceObject, Irp, miniport, static_cast<PUSBCOMMON>(Usb), ResourceList);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterSubdevice(DeviceObject, Name, port);
    }
    if (miniport != NULL) {
        miniport->Release();
    }
    port->Release();
    return status;
}

_IRQL_requires_max_(PASSIVE_LEVEL)
NTSTATUS
ZovStartDevice(
    PDEVICE_OBJECT DeviceObject,
    PIRP Irp,
    PRESOURCELIST ResourceList
    )
{
    PZOV_DEVICE_CONTEXT context = ZovDeviceContext(DeviceObject);
    UsbCommon* usb = NULL;
    ULONG portCount = 0;
    NTSTATUS status;

    PAGED_CODE();

    status = UsbCommon::Create(&usb);
    if (NT_SUCCESS(status)) {
        status = usb->Init(DeviceObject, context->PhysicalDeviceObject);
    }
    if (NT_SUCCESS(status)) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "USBAdapter: ");
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, " pUsbCommon->Init Status  OK %X", status);
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "\n");
        portCount = usb->PortCount();
        PcRegisterAdapterPowerManagement(static_cast<PUSBCOMMON>(usb), DeviceObject);
    } else {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "USBAdapter: ");
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "Could not create or query UsbCommon.");
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "\n");
    }

    if (NT_SUCCESS(status) && portCount > ZOV_MAX_PORT_NAMES) {
        DbgPrintEx(DPFLTR_IHVAUDIO_ID, DPFLTR_ERROR_LEVEL, "To many ports requested Max: %d <-> Is: %d \n",
                   ZOV_MAX_PORT_NAMES, portCount);
        status = STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; NT_SUCCESS(status) && i < portCount; i++) {
        status = InstallPort(DeviceObject, Irp, ResourceList, usb, ZovPortNames[i]);
    }
    // Once the interfaces are registered their keys exist, so the names
    // stick on the first start too.
    if (NT_SUCCESS(status)) {
        WriteFriendlyNames(context->PhysicalDeviceObject, usb, portCount);
    }

    if (usb != NULL) {
        usb->Release();
    }
    return status;
}
