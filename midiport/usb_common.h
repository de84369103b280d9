// UsbCommon: ZovMidiport's own USB layer. One object per device configures
// the USB-MIDI function, keeps the bulk IN requests circulating and hands each
// received event packet to the port of its cable, and drains the queue of
// outgoing event packets to the bulk OUT pipe from a timer-driven pump.
//
//   IN:  64 requests in flight -> completion -> DispatchInput -> port of the cable
//   OUT: encoder -> QueuePacket -> output queue -> pump DPC (0.5 ms) -> 4 OUT requests
#pragma once

#include <wdm.h>
#include <portcls.h>
#include <usb.h>
#include <usbdlib.h>

#define ZOV_TAG(a, b, c, d) MAKEFOURCC(a, b, c, d)
#define TAG_USB_OBJECT ZOV_TAG('Z', 'o', 'v', '4')    // the USB layer, interface information
#define TAG_USB_DESCRIPTOR ZOV_TAG('Z', 'o', 'v', '5')  // descriptors, URBs of the synchronous requests
#define TAG_REQUEST ZOV_TAG('E', '3', '4', '5')       // request contexts, their buffers, packet-queue nodes
#define TAG_INSTANCE_STRING ZOV_TAG('V', 'D', 'R', 'L')
#define TAG_MINIPORT ZOV_TAG('P', 'c', 'C', 'r')
#define TAG_STREAM ZOV_TAG('P', 'c', 'N', 'w')

#define USB_MIDI_MAX_PORTS 16
#define USB_MIDI_MAX_INTERFACES 8
#define USB_MIDI_IN_REQUESTS 64
#define USB_MIDI_OUT_REQUESTS 4
#define USB_MIDI_QUEUE_LIMIT 256
#define USB_MIDI_URB_BYTES 128
#define USB_MIDI_DEVICE_NAME_CHARS 128
#define USB_DESCRIPTOR_RETRIES 2

// A USB-MIDI 1.0 event packet: cable (high nibble) and CIN (low nibble), then
// up to three MIDI bytes.
#define USB_MIDI_PACKET_BYTES 4

// One row of the supported-device table.
typedef struct _USB_MIDI_DEVICE_ROW {
    USHORT VendorId;
    USHORT ProductId;
    USHORT ProductId2;  // 0: none
    ULONG PortCount;    // 1 .. 16
    ULONG ModelClass;   // 0 .. 4; 1-4: every port shares one friendly name
    PCWSTR DeviceName;
    PCWSTR InstanceString;  // NULL: the device's own serial number names the instance
} USB_MIDI_DEVICE_ROW, *PUSB_MIDI_DEVICE_ROW;

extern const USB_MIDI_DEVICE_ROW UsbMidiSupportedDevices[];
extern const ULONG UsbMidiSupportedDeviceCount;

// Where UsbCommon delivers what arrives for a cable: the port's miniport.
// Called at DISPATCH_LEVEL with the port table's lock held.
class IUsbMidiPort {
public:
    virtual VOID ReceivePacket(const UCHAR* Packet) = 0;
};

class UsbCommon;

// One bulk request: its IRP, URB and slice of the direction's buffer.
typedef struct _USB_MIDI_REQUEST {
    UsbCommon* Owner;
    PIRP Irp;
    PURB Urb;
    PUCHAR Buffer;
    ULONG Length;
    volatile LONG Busy;  // OUT only: set by the pump, cleared by the completion
} USB_MIDI_REQUEST, *PUSB_MIDI_REQUEST;

typedef struct _USB_MIDI_CONTEXT {
    ULONG RequestCount;
    PUCHAR Buffer;
    volatile LONG InFlight;
    KEVENT Idle;  // set when InFlight falls to 0
    USB_MIDI_REQUEST Requests[1];
} USB_MIDI_CONTEXT, *PUSB_MIDI_CONTEXT;

typedef struct _USB_MIDI_QUEUE_NODE {
    LIST_ENTRY Link;
    UCHAR Packet[USB_MIDI_PACKET_BYTES];
} USB_MIDI_QUEUE_NODE, *PUSB_MIDI_QUEUE_NODE;

// A queue of event packets under its own spin lock; nodes are recycled through
// a free list until the queue is destroyed. `Limit` 0: unbounded.
typedef struct _USB_MIDI_PACKET_QUEUE {
    KSPIN_LOCK Lock;
    LIST_ENTRY Packets;
    LIST_ENTRY FreeNodes;
    ULONG Count;
    ULONG FreeCount;
    ULONG Limit;
} USB_MIDI_PACKET_QUEUE, *PUSB_MIDI_PACKET_QUEUE;

VOID PacketQueueInitialize(PUSB_MIDI_PACKET_QUEUE Queue, ULONG Limit);
// FALSE when the queue is full or no node could be had.
BOOLEAN PacketQueuePush(PUSB_MIDI_PACKET_QUEUE Queue, const UCHAR* Packet);
BOOLEAN PacketQueuePop(PUSB_MIDI_PACKET_QUEUE Queue, PUCHAR Packet);
// Up to MaxPackets packets into Buffer; the number taken.
ULONG PacketQueuePopMany(PUSB_MIDI_PACKET_QUEUE Queue, PUCHAR Buffer, ULONG MaxPackets);
ULONG PacketQueueCount(PUSB_MIDI_PACKET_QUEUE Queue);
VOID PacketQueueEmpty(PUSB_MIDI_PACKET_QUEUE Queue);
VOID PacketQueueDestroy(PUSB_MIDI_PACKET_QUEUE Queue);
// The nodes on the free lists of every packet queue of the driver: pool
// allocations ("E345") the driver keeps for reuse while its devices are there.
ULONG PacketQueueCachedNodes();

DEFINE_GUID(IID_IUsbCommon, 0xBEA35684, 0xF3BD, 0x4D5E, 0x9B, 0x91, 0xD4, 0xC3, 0x2A, 0xD3, 0x88, 0x61);

// What the miniports of a device use of its USB layer.
struct IUsbCommon : IUnknown {
    STDMETHOD(Init)(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) PURE;
    // The cable of the port; STATUS_INSUFFICIENT_RESOURCES when every cable has its port.
    STDMETHOD(RegisterPort)(IUsbMidiPort* Port, PULONG Cable) PURE;
    STDMETHOD_(void, UnregisterPort)(IUsbMidiPort* Port) PURE;
    STDMETHOD_(BOOLEAN, QueuePacket)(const UCHAR* Packet) PURE;
    STDMETHOD_(void, DispatchInput)(const UCHAR* Bytes, ULONG Length) PURE;
    STDMETHOD_(void, CaptureStreamOpened)() PURE;
    STDMETHOD_(void, CaptureStreamClosed)() PURE;
    STDMETHOD_(void, RenderStreamOpened)() PURE;
    STDMETHOD_(void, RenderStreamClosed)() PURE;
    STDMETHOD_(BOOLEAN, QueueHasRoom)() PURE;
    STDMETHOD_(ULONG, PortCount)() PURE;
    STDMETHOD_(ULONG, ModelClass)() PURE;
    STDMETHOD_(PCWSTR, InstanceString)() PURE;
    STDMETHOD_(void, FreeInstanceString)() PURE;
    STDMETHOD_(PCWSTR, DeviceName)() PURE;
};
typedef IUsbCommon* PUSBCOMMON;

class UsbCommon : public IUsbCommon, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    // Allocates a zeroed object (non-paged, "Zov4") with one reference.
    static NTSTATUS Create(UsbCommon** Object);
    ~UsbCommon() override;

    // IUsbCommon
    STDMETHODIMP Init(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT PhysicalDeviceObject) override;
    STDMETHODIMP RegisterPort(IUsbMidiPort* Port, PULONG Cable) override;
    STDMETHODIMP_(void) UnregisterPort(IUsbMidiPort* Port) override;
    STDMETHODIMP_(BOOLEAN) QueuePacket(const UCHAR* Packet) override;
    STDMETHODIMP_(void) DispatchInput(const UCHAR* Bytes, ULONG Length) override;
    STDMETHODIMP_(void) CaptureStreamOpened() override;
    STDMETHODIMP_(void) CaptureStreamClosed() override;
    STDMETHODIMP_(void) RenderStreamOpened() override;
    STDMETHODIMP_(void) RenderStreamClosed() override;
    STDMETHODIMP_(BOOLEAN) QueueHasRoom() override;
    STDMETHODIMP_(ULONG) PortCount() override { return m_PortCount; }
    STDMETHODIMP_(ULONG) ModelClass() override { return m_ModelClass; }
    STDMETHODIMP_(PCWSTR) InstanceString() override { return m_InstanceString; }
    STDMETHODIMP_(void) FreeInstanceString() override;
    STDMETHODIMP_(PCWSTR) DeviceName() override { return m_DeviceName; }

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE NewState) override;
    STDMETHODIMP QueryPowerChangeState(POWER_STATE NewStateQuery) override;
    STDMETHODIMP QueryDeviceCapabilities(PDEVICE_CAPABILITIES PowerDeviceCaps) override;

    // For the tests and the debugger.
    ULONG InTransferSize() const { return m_InTransferSize; }
    ULONG OutTransferSize() const { return m_OutTransferSize; }
    LONG InRequestsInFlight() const { return m_In != NULL ? ReadAcquire(&m_In->InFlight) : 0; }
    LONG OutRequestsInFlight() const { return m_Out != NULL ? ReadAcquire(&m_Out->InFlight) : 0; }
    ULONG QueuedPackets() { return PacketQueueCount(&m_OutputQueue); }

private:
    explicit UsbCommon(PUNKNOWN UnknownOuter) : CUnknown(UnknownOuter) {}

    NTSTATUS SubmitUrbSync(PURB Urb);
    NTSTATUS GetDescriptor(UCHAR DescriptorType, ULONG Length, PVOID* Buffer);
    NTSTATUS ReadDescriptors();
    NTSTATUS MatchSupportedDevice();
    NTSTATUS SelectConfiguration();
    VOID Unconfigure();
    NTSTATUS ResetPipe(USBD_PIPE_HANDLE Pipe);

    NTSTATUS BuildContext(ULONG RequestCount, ULONG TransferSize, PUSB_MIDI_CONTEXT* Context);
    VOID FreeContext(PUSB_MIDI_CONTEXT* Context);

    NTSTATUS StartInput();
    VOID StopInput();
    VOID SubmitIn(PUSB_MIDI_REQUEST Request);
    static IO_COMPLETION_ROUTINE InCompletion;

    VOID StopOutput();
    static KDEFERRED_ROUTINE PumpDpc;
    VOID Pump();
    static IO_COMPLETION_ROUTINE OutCompletion;

    PDEVICE_OBJECT m_DeviceObject;
    PDEVICE_OBJECT m_TargetDevice;
    PDEVICE_OBJECT m_PhysicalDeviceObject;

    PUSB_DEVICE_DESCRIPTOR m_DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR m_ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE m_ConfigurationHandle;
    PUSBD_INTERFACE_INFORMATION m_Interfaces[USB_MIDI_MAX_INTERFACES];
    ULONG m_InterfaceCount;
    USBD_PIPE_HANDLE m_InPipe;
    USBD_PIPE_HANDLE m_OutPipe;
    ULONG m_InTransferSize;
    ULONG m_OutTransferSize;

    ULONG m_PortCount;
    ULONG m_ModelClass;
    WCHAR m_DeviceName[USB_MIDI_DEVICE_NAME_CHARS + 1];
    PWSTR m_InstanceString;

    // Ports by cable. Delivery holds the lock, so a port that unregistered
    // is never called again.
    KSPIN_LOCK m_PortLock;
    IUsbMidiPort* m_Ports[USB_MIDI_MAX_PORTS];
    LONG m_RegisteredPorts;
    volatile LONG m_CaptureStreams;
    LONG m_RenderStreams;
    // Serialises the starts and stops of input and output (PASSIVE_LEVEL callers).
    KMUTEX m_StateMutex;

    USB_MIDI_PACKET_QUEUE m_OutputQueue;

    PUSB_MIDI_CONTEXT m_In;
    KSPIN_LOCK m_InLock;
    BOOLEAN m_InStopping;  // under m_InLock: completions do not resubmit
    BOOLEAN m_InputRunning;

    PUSB_MIDI_CONTEXT m_Out;
    KDPC m_PumpDpc;
    KTIMER m_PumpTimer;
    volatile LONG m_PumpRunning;

    DEVICE_POWER_STATE m_PowerState;
};
