// USB request blocks (URBs): what a USB client driver sends down its stack
// with IOCTL_INTERNAL_USB_SUBMIT_URB, and the USBD status codes.
#pragma once

#include "usb100.h"
#include "wdm.h"

typedef LONG USBD_STATUS;
typedef PVOID USBD_PIPE_HANDLE;
typedef PVOID USBD_CONFIGURATION_HANDLE;
typedef PVOID USBD_INTERFACE_HANDLE;

#define USBD_SUCCESS(Status) (static_cast<USBD_STATUS>(Status) >= 0)
#define USBD_PENDING(Status) ((static_cast<ULONG>(Status) >> 30) == 1)
#define USBD_ERROR(Status) (static_cast<USBD_STATUS>(Status) < 0)
#define USBD_HALTED(Status) ((static_cast<ULONG>(Status) >> 30) == 3)

#define USBD_STATUS_SUCCESS static_cast<USBD_STATUS>(0x00000000L)
#define USBD_STATUS_PENDING static_cast<USBD_STATUS>(0x40000000L)
#define USBD_STATUS_CRC static_cast<USBD_STATUS>(0xC0000001L)
#define USBD_STATUS_BTSTUFF static_cast<USBD_STATUS>(0xC0000002L)
#define USBD_STATUS_DATA_TOGGLE_MISMATCH static_cast<USBD_STATUS>(0xC0000003L)
#define USBD_STATUS_STALL_PID static_cast<USBD_STATUS>(0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING static_cast<USBD_STATUS>(0xC0000005L)
#define USBD_STATUS_PID_CHECK_FAILURE static_cast<USBD_STATUS>(0xC0000006L)
#define USBD_STATUS_UNEXPECTED_PID static_cast<USBD_STATUS>(0xC0000007L)
#define USBD_STATUS_DATA_OVERRUN static_cast<USBD_STATUS>(0xC0000008L)
#define USBD_STATUS_DATA_UNDERRUN static_cast<USBD_STATUS>(0xC0000009L)
#define USBD_STATUS_BUFFER_OVERRUN static_cast<USBD_STATUS>(0xC000000CL)
#define USBD_STATUS_BUFFER_UNDERRUN static_cast<USBD_STATUS>(0xC000000DL)
#define USBD_STATUS_NOT_ACCESSED static_cast<USBD_STATUS>(0xC000000FL)
#define USBD_STATUS_FIFO static_cast<USBD_STATUS>(0xC0000010L)
#define USBD_STATUS_XACT_ERROR static_cast<USBD_STATUS>(0xC0000011L)
#define USBD_STATUS_BABBLE_DETECTED static_cast<USBD_STATUS>(0xC0000012L)
#define USBD_STATUS_DATA_BUFFER_ERROR static_cast<USBD_STATUS>(0xC0000013L)
#define USBD_STATUS_ENDPOINT_HALTED static_cast<USBD_STATUS>(0xC0000030L)
#define USBD_STATUS_INVALID_URB_FUNCTION static_cast<USBD_STATUS>(0x80000200L)
#define USBD_STATUS_INVALID_PARAMETER static_cast<USBD_STATUS>(0x80000300L)
#define USBD_STATUS_ERROR_BUSY static_cast<USBD_STATUS>(0x80000400L)
#define USBD_STATUS_INVALID_PIPE_HANDLE static_cast<USBD_STATUS>(0x80000600L)
#define USBD_STATUS_NO_BANDWIDTH static_cast<USBD_STATUS>(0x80000700L)
#define USBD_STATUS_INTERNAL_HC_ERROR static_cast<USBD_STATUS>(0x80000800L)
#define USBD_STATUS_ERROR_SHORT_TRANSFER static_cast<USBD_STATUS>(0x80000900L)
#define USBD_STATUS_BAD_START_FRAME static_cast<USBD_STATUS>(0xC0000A00L)
#define USBD_STATUS_ISOCH_REQUEST_FAILED static_cast<USBD_STATUS>(0xC0000B00L)
#define USBD_STATUS_FRAME_CONTROL_OWNED static_cast<USBD_STATUS>(0xC0000C00L)
#define USBD_STATUS_FRAME_CONTROL_NOT_OWNED static_cast<USBD_STATUS>(0xC0000D00L)
#define USBD_STATUS_NOT_SUPPORTED static_cast<USBD_STATUS>(0xC0000E00L)
#define USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR static_cast<USBD_STATUS>(0xC0000F00L)
#define USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR USBD_STATUS_INAVLID_CONFIGURATION_DESCRIPTOR
#define USBD_STATUS_INSUFFICIENT_RESOURCES static_cast<USBD_STATUS>(0xC0001000L)
#define USBD_STATUS_SET_CONFIG_FAILED static_cast<USBD_STATUS>(0xC0002000L)
#define USBD_STATUS_BUFFER_TOO_SMALL static_cast<USBD_STATUS>(0xC0003000L)
#define USBD_STATUS_INTERFACE_NOT_FOUND static_cast<USBD_STATUS>(0xC0004000L)
#define USBD_STATUS_INAVLID_PIPE_FLAGS static_cast<USBD_STATUS>(0xC0005000L)
#define USBD_STATUS_TIMEOUT static_cast<USBD_STATUS>(0xC0006000L)
#define USBD_STATUS_DEVICE_GONE static_cast<USBD_STATUS>(0xC0007000L)
#define USBD_STATUS_STATUS_NOT_MAPPED static_cast<USBD_STATUS>(0xC0008000L)
#define USBD_STATUS_HUB_INTERNAL_ERROR static_cast<USBD_STATUS>(0xC0009000L)
#define USBD_STATUS_CANCELED static_cast<USBD_STATUS>(0xC0010000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_BY_HW static_cast<USBD_STATUS>(0xC0020000L)
#define USBD_STATUS_ISO_TD_ERROR static_cast<USBD_STATUS>(0xC0030000L)
#define USBD_STATUS_ISO_NA_LATE_USBPORT static_cast<USBD_STATUS>(0xC0040000L)
#define USBD_STATUS_ISO_NOT_ACCESSED_LATE static_cast<USBD_STATUS>(0xC0050000L)
#define USBD_STATUS_BAD_DESCRIPTOR static_cast<USBD_STATUS>(0xC0100000L)
#define USBD_STATUS_BAD_DESCRIPTOR_BLEN static_cast<USBD_STATUS>(0xC0100001L)
#define USBD_STATUS_BAD_DESCRIPTOR_TYPE static_cast<USBD_STATUS>(0xC0100002L)
#define USBD_STATUS_BAD_INTERFACE_DESCRIPTOR static_cast<USBD_STATUS>(0xC0100003L)
#define USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR static_cast<USBD_STATUS>(0xC0100004L)
#define USBD_STATUS_BAD_CONFIG_DESC_LENGTH static_cast<USBD_STATUS>(0xC0100007L)

// What a URB gets while its function is not in D0.
#ifndef STATUS_DEVICE_POWERED_OFF
#define STATUS_DEVICE_POWERED_OFF static_cast<NTSTATUS>(0xC00002D3L)
#endif

// URB function codes.
#define URB_FUNCTION_SELECT_CONFIGURATION 0x0000
#define URB_FUNCTION_SELECT_INTERFACE 0x0001
#define URB_FUNCTION_ABORT_PIPE 0x0002
#define URB_FUNCTION_GET_CURRENT_FRAME_NUMBER 0x0007
#define URB_FUNCTION_CONTROL_TRANSFER 0x0008
#define URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER 0x0009
#define URB_FUNCTION_ISOCH_TRANSFER 0x000A
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE 0x000B
#define URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE 0x000C
#define URB_FUNCTION_SET_FEATURE_TO_DEVICE 0x000D
#define URB_FUNCTION_SET_FEATURE_TO_INTERFACE 0x000E
#define URB_FUNCTION_SET_FEATURE_TO_ENDPOINT 0x000F
#define URB_FUNCTION_CLEAR_FEATURE_TO_DEVICE 0x0010
#define URB_FUNCTION_CLEAR_FEATURE_TO_INTERFACE 0x0011
#define URB_FUNCTION_CLEAR_FEATURE_TO_ENDPOINT 0x0012
#define URB_FUNCTION_GET_STATUS_FROM_DEVICE 0x0013
#define URB_FUNCTION_GET_STATUS_FROM_INTERFACE 0x0014
#define URB_FUNCTION_GET_STATUS_FROM_ENDPOINT 0x0015
#define URB_FUNCTION_VENDOR_DEVICE 0x0017
#define URB_FUNCTION_VENDOR_INTERFACE 0x0018
#define URB_FUNCTION_VENDOR_ENDPOINT 0x0019
#define URB_FUNCTION_CLASS_DEVICE 0x001A
#define URB_FUNCTION_CLASS_INTERFACE 0x001B
#define URB_FUNCTION_CLASS_ENDPOINT 0x001C
#define URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL 0x001E
#define URB_FUNCTION_RESET_PIPE URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL
#define URB_FUNCTION_CLASS_OTHER 0x001F
#define URB_FUNCTION_VENDOR_OTHER 0x0020
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT 0x0024
#define URB_FUNCTION_GET_CONFIGURATION 0x0026
#define URB_FUNCTION_GET_INTERFACE 0x0027
#define URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE 0x0028
#define URB_FUNCTION_SYNC_RESET_PIPE 0x0030
#define URB_FUNCTION_SYNC_CLEAR_STALL 0x0031

// Transfer flags.
#define USBD_TRANSFER_DIRECTION_OUT 0
#define USBD_TRANSFER_DIRECTION_IN 1
#define USBD_TRANSFER_DIRECTION 0x00000001
#define USBD_SHORT_TRANSFER_OK 0x00000002
#define USBD_START_ISO_TRANSFER_ASAP 0x00000004
#define USBD_DEFAULT_PIPE_TRANSFER 0x00000008

#define USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE 0xFFFFFFFF
#define USBD_ISO_START_FRAME_RANGE 1024

typedef enum _USBD_PIPE_TYPE {
    UsbdPipeTypeControl,
    UsbdPipeTypeIsochronous,
    UsbdPipeTypeBulk,
    UsbdPipeTypeInterrupt
} USBD_PIPE_TYPE;

typedef struct _USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize;
    UCHAR EndpointAddress;
    UCHAR Interval;
    USBD_PIPE_TYPE PipeType;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG MaximumTransferSize;
    ULONG PipeFlags;
} USBD_PIPE_INFORMATION, *PUSBD_PIPE_INFORMATION;

typedef struct _USBD_INTERFACE_INFORMATION {
    USHORT Length;
    UCHAR InterfaceNumber;
    UCHAR AlternateSetting;
    UCHAR Class;
    UCHAR SubClass;
    UCHAR Protocol;
    UCHAR Reserved;
    USBD_INTERFACE_HANDLE InterfaceHandle;
    ULONG NumberOfPipes;
    USBD_PIPE_INFORMATION Pipes[1];
} USBD_INTERFACE_INFORMATION, *PUSBD_INTERFACE_INFORMATION;

typedef struct _USBD_ISO_PACKET_DESCRIPTOR {
    ULONG Offset;
    ULONG Length;
    USBD_STATUS Status;
} USBD_ISO_PACKET_DESCRIPTOR, *PUSBD_ISO_PACKET_DESCRIPTOR;

struct _URB_HEADER {
    USHORT Length;
    USHORT Function;
    USBD_STATUS Status;
    PVOID UsbdDeviceHandle;
    ULONG UsbdFlags;
};

struct _URB_HCD_AREA {
    PVOID Reserved8[8];
};

struct _URB_SELECT_CONFIGURATION {
    struct _URB_HEADER Hdr;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_SELECT_INTERFACE {
    struct _URB_HEADER Hdr;
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    USBD_INTERFACE_INFORMATION Interface;
};

struct _URB_PIPE_REQUEST {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG Reserved;
};

struct _URB_GET_CURRENT_FRAME_NUMBER {
    struct _URB_HEADER Hdr;
    ULONG FrameNumber;
};

struct _URB_CONTROL_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR SetupPacket[8];
};

struct _URB_BULK_OR_INTERRUPT_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
};

struct _URB_ISOCH_TRANSFER {
    struct _URB_HEADER Hdr;
    USBD_PIPE_HANDLE PipeHandle;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    ULONG StartFrame;
    ULONG NumberOfPackets;
    ULONG ErrorCount;
    USBD_ISO_PACKET_DESCRIPTOR IsoPacket[1];
};

struct _URB_CONTROL_DESCRIPTOR_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved1;
    UCHAR Index;
    UCHAR DescriptorType;
    USHORT LanguageId;
    USHORT Reserved2;
};

struct _URB_CONTROL_GET_STATUS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved0;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR Reserved1[4];
    USHORT Index;
    USHORT Reserved2;
};

struct _URB_CONTROL_FEATURE_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG Reserved2;
    ULONG Reserved3;
    PVOID Reserved4;
    PMDL Reserved5;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    USHORT Reserved0;
    USHORT FeatureSelector;
    USHORT Index;
    USHORT Reserved1;
};

struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST {
    struct _URB_HEADER Hdr;
    PVOID Reserved;
    ULONG TransferFlags;
    ULONG TransferBufferLength;
    PVOID TransferBuffer;
    PMDL TransferBufferMDL;
    struct _URB* UrbLink;
    struct _URB_HCD_AREA hca;
    UCHAR RequestTypeReservedBits;
    UCHAR Request;
    USHORT Value;
    USHORT Index;
    USHORT Reserved1;
};

typedef struct _URB {
    union {
        struct _URB_HEADER UrbHeader;
        struct _URB_SELECT_INTERFACE UrbSelectInterface;
        struct _URB_SELECT_CONFIGURATION UrbSelectConfiguration;
        struct _URB_PIPE_REQUEST UrbPipeRequest;
        struct _URB_GET_CURRENT_FRAME_NUMBER UrbGetCurrentFrameNumber;
        struct _URB_CONTROL_TRANSFER UrbControlTransfer;
        struct _URB_BULK_OR_INTERRUPT_TRANSFER UrbBulkOrInterruptTransfer;
        struct _URB_ISOCH_TRANSFER UrbIsochronousTransfer;
        struct _URB_CONTROL_DESCRIPTOR_REQUEST UrbControlDescriptorRequest;
        struct _URB_CONTROL_GET_STATUS_REQUEST UrbControlGetStatusRequest;
        struct _URB_CONTROL_FEATURE_REQUEST UrbControlFeatureRequest;
        struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST UrbControlVendorClassRequest;
    };
} URB, *PURB;

#define GET_ISO_URB_SIZE(n) \
    (static_cast<USHORT>(sizeof(struct _URB_ISOCH_TRANSFER) + sizeof(USBD_ISO_PACKET_DESCRIPTOR) * (n) - sizeof(USBD_ISO_PACKET_DESCRIPTOR)))
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (static_cast<USHORT>(sizeof(USBD_INTERFACE_INFORMATION) + sizeof(USBD_PIPE_INFORMATION) * (numEndpoints) - sizeof(USBD_PIPE_INFORMATION)))
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (static_cast<USHORT>(sizeof(struct _URB_SELECT_INTERFACE) + sizeof(USBD_PIPE_INFORMATION) * (totalPipes) - sizeof(USBD_PIPE_INFORMATION)))
// One interface information block is part of the URB; each further interface
// adds one, and every pipe beyond the one each block holds adds a pipe entry.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    (static_cast<USHORT>(sizeof(struct _URB_SELECT_CONFIGURATION) + \
                         sizeof(USBD_INTERFACE_INFORMATION) * ((totalInterfaces) - 1) + \
                         sizeof(USBD_PIPE_INFORMATION) * ((totalPipes) - (totalInterfaces))))

static_assert(sizeof(USBD_PIPE_INFORMATION) == 24);
static_assert(sizeof(USBD_INTERFACE_INFORMATION) == 48);
static_assert(sizeof(USBD_ISO_PACKET_DESCRIPTOR) == 12);
