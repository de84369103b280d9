// CUsbCommon: the engine that talks to the device's USB Audio Class 2.0
// function. This header declares the whole engine; its parts live in their
// own files:
//   usb_config.cpp          synchronous URBs, descriptors, configuration,
//                           alternate settings, the pipe table, reset pipe,
//                           frame number
//   usb_class_requests.cpp  the clock's sampling frequency, feature units
//   settings.cpp            the settings block and its registry value
//   streaming.cpp           starting and stopping the streams
#pragma once

#include <usbdlib.h>

#include "cntrl_types.h"

struct _DEVICE_STATE;

// At most this many pipes are entered into the pipe table.
#define USB_MAX_PIPES 30

// The streaming interfaces: selected to setting 1 in this order before
// streaming starts, and back to setting 0 in this order when it stops.
#define USB_STREAMING_INTERFACE_FIRST 2
#define USB_STREAMING_INTERFACE_SECOND 1

// Descriptor requests: who the descriptor belongs to.
#define USB_RECIPIENT_DEVICE 0
#define USB_RECIPIENT_INTERFACE 1
#define USB_RECIPIENT_ENDPOINT 2

// How often a descriptor request is tried again after a bad answer.
#define USB_DESCRIPTOR_RETRIES 2

// The clock request is sent again while the device stalls it, this many times at most.
#define USB_SAMPLERATE_STALL_RETRIES 10

// Feature units, as SetFeatureUnitControl numbers them.
#define FEATURE_UNIT_10 0
#define FEATURE_UNIT_14 1

class CUsbCommon {
public:
    // Allocates and initialises an engine (non-paged, tag "PcNw"); NULL
    // without memory. Destroy stops streaming, saves a loaded settings block,
    // leaves the configured state and frees everything the engine holds.
    static CUsbCommon* Create(PDEVICE_OBJECT Pdo, PDEVICE_OBJECT LowerDevice, struct _DEVICE_STATE* DeviceState);
    static VOID Destroy(CUsbCommon* Engine);

    //
    // USB configuration (usb_config.cpp). PASSIVE_LEVEL only.
    //
    NTSTATUS UsbSubmitUrbSync(PURB Urb);
    // Reads `Length` bytes of a descriptor into a new buffer (tag "Zov5") that
    // the caller frees; each bad answer is tried again, up to RetryCount times.
    NTSTATUS UsbGetDescriptor(ULONG Recipient, UCHAR DescriptorType, UCHAR Index, USHORT LanguageId,
                              ULONG RetryCount, ULONG Length, PVOID* Buffer);
    // Device and configuration descriptors (kept), then the manufacturer and
    // product strings (read and dropped).
    NTSTATUS UsbReadDescriptors();
    NTSTATUS UsbSelectConfiguration();
    NTSTATUS UsbSelectAlternateSetting(UCHAR InterfaceNumber, UCHAR AlternateSetting);
    // The stored interface information of an interface, or NULL.
    PUSBD_INTERFACE_INFORMATION FindInterface(UCHAR InterfaceNumber);
    VOID SelectStreamingInterfaces();
    VOID DeselectStreamingInterfaces();
    NTSTATUS UsbResetPipe(PUSBD_PIPE_INFORMATION Pipe);
    NTSTATUS UsbGetCurrentFrameNumber(PULONG FrameNumber);

    //
    // Class requests (usb_class_requests.cpp). PASSIVE_LEVEL only.
    //
    NTSTATUS UsbSetSamplerate(ULONG Rate);
    NTSTATUS SetFeatureUnitControl(ULONG Unit, LONG Value, ULONG Channel, BOOLEAN Mute);

    //
    // Settings block (settings.cpp).
    //
    NTSTATUS LoadRegistry(PUCHAR TransferBuffers, PCNTRL_STATUS_PAGE StatusPage, BOOLEAN FirstStart);
    NTSTATUS SaveRegistry(PVOID Data, ULONG Length);

    //
    // Streaming (streaming.cpp).
    //
    NTSTATUS StartStreaming();
    VOID StopStreaming();

    // Where the engine sends its URBs and finds its registry key.
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT LowerDevice;
    struct _DEVICE_STATE* DeviceState;

    // What the device told us, and what we selected.
    PUSB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    // One record per interface of the configuration, each its own allocation;
    // found by interface number (FindInterface), never indexed by it.
    ULONG InterfaceCount;
    PUSBD_INTERFACE_INFORMATION* Interfaces;
    // Pointers into the interface records of every interface's current setting.
    PUSBD_PIPE_INFORMATION Pipes[USB_MAX_PIPES];
    ULONG PipeCount;
    BOOLEAN InterfacesSelected;

    // The isochronous streams are not part of this engine yet: Streaming
    // stays FALSE and no stream URB is ever sent.
    BOOLEAN Streaming;
    volatile LONG Stopping;

    PCNTRL_STATUS_PAGE StatusPage;
    PUCHAR TransferBuffers;
    // The current settings block; SettingsLoaded once a load has filled it, so
    // that an engine that never loaded does not overwrite the stored value.
    CNTRL_SETTINGS_BLOCK Settings;
    BOOLEAN SettingsLoaded;

private:
    VOID RebuildPipeTable();
    NTSTATUS SendClassRequest(USHORT Value, USHORT Index, UCHAR ReservedBits, PVOID Data, ULONG Length,
                              USBD_STATUS* UrbStatus);
    VOID Unconfigure();
    VOID FreeConfiguration();
};
