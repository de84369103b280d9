// Start-device: the child interface, the adapter, and the six endpoints
// (microphones first, each kind from its highest number down).
#include "peltoduo.h"

namespace {

// Installs the three endpoints of a kind. Each gets its own copy of the
// kind's descriptor with its own names, so nothing static is written.
_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS InstallEndpoints(PDEVICE_CONTEXT Context, PWAVERTADAPTER Adapter, PIRP Irp, PRESOURCELIST ResourceList,
                          const ENDPOINT_DESCRIPTOR& Kind)
{
    PAGED_CODE();
    for (ULONG i = 0; i < ENDPOINT_COUNT_PER_KIND; ++i) {
        const ULONG endpoint = ENDPOINT_COUNT_PER_KIND - 1 - i;
        WCHAR topologyName[FILTER_NAME_CHARS];
        WCHAR waveName[FILTER_NAME_CHARS];
        NTSTATUS status = RtlStringCchPrintfW(topologyName, FILTER_NAME_CHARS, Kind.TopologyName, endpoint + 1);
        if (NT_SUCCESS(status)) {
            status = RtlStringCchPrintfW(waveName, FILTER_NAME_CHARS, Kind.WaveRtName, endpoint + 1);
        }
        if (!NT_SUCCESS(status)) {
            return status;
        }
        ENDPOINT_DESCRIPTOR descriptor = Kind;
        descriptor.TopologyName = topologyName;
        descriptor.WaveRtName = waveName;

        // The miniports created now read their endpoint index from here.
        Context->ChildInterface.ChildIndex = endpoint;
        PUNKNOWN wavePort = nullptr;
        status = Adapter->AddEndpoint(Irp, ResourceList, &descriptor, nullptr, &wavePort, nullptr, nullptr);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        if (Kind.DeviceType == DEVICE_TYPE_RENDER) {
            // The speakers' port hands its event-trace writer to the adapter
            // when it has one; the last speaker installed (number 1) is kept.
            PVOID etw = nullptr;
            if (NT_SUCCESS(wavePort->QueryInterface(IID_IPortClsEtwHelper, &etw))) {
                Adapter->SetEtwSink(static_cast<PPORTCLSETWHELPER>(etw));
                static_cast<PPORTCLSETWHELPER>(etw)->Release();
            }
        }
        wavePort->Release();
    }
    return STATUS_SUCCESS;
}

}  // namespace

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList)
{
    PAGED_CODE();
    PDEVICE_CONTEXT context = DeviceContextOf(DeviceObject);
    PUNKNOWN unknownAdapter = nullptr;
    PVOID adapter = nullptr;
    NTSTATUS status;

    // Without the interface the driver still starts, at 48000 Hz and without audio.
    QueryChildInterface(DeviceObject, context);
    context->ChildInterface.Reserved = 0;

    status = NewWaveRtAdapter(&unknownAdapter, nullptr, NonPagedPoolNx);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = unknownAdapter->QueryInterface(IID_IWaveRtAdapter, &adapter);
    if (NT_SUCCESS(status)) {
        status = static_cast<PWAVERTADAPTER>(adapter)->BindDevice(DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        status = PcRegisterAdapterPowerManagement(unknownAdapter, DeviceObject);
    }
    if (NT_SUCCESS(status)) {
        status = InstallEndpoints(context, static_cast<PWAVERTADAPTER>(adapter), Irp, ResourceList,
                                  MicrophoneEndpoint);
    }
    if (NT_SUCCESS(status)) {
        status = InstallEndpoints(context, static_cast<PWAVERTADAPTER>(adapter), Irp, ResourceList,
                                  SpeakerEndpoint);
    }
    context->ChildInterface.ChildIndex = 0;
    if (NT_SUCCESS(status) && context->ControlInterfaceLink.Buffer != nullptr) {
        IoSetDeviceInterfaceState(&context->ControlInterfaceLink, TRUE);
    }

    // The context keeps the adapter (also after a failure) and the creation reference goes.
    if (adapter != nullptr) {
        KIRQL irql;
        KeAcquireSpinLock(&context->AdapterLock, &irql);
        PWAVERTADAPTER previous = context->Adapter;
        context->Adapter = static_cast<PWAVERTADAPTER>(adapter);
        KeReleaseSpinLock(&context->AdapterLock, irql);
        if (previous != nullptr) {
            previous->Release();
        }
    }
    unknownAdapter->Release();
    return status;
}
