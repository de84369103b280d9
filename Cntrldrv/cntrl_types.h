// Types that Lumoi2DRV shares with its clients: the device-interface class,
// the status page, the settings block and the child interface. Layouts are
// fixed little-endian records; every size is checked below.
#pragma once

#include <wdm.h>

// {9C6DE79B-32FC-46D8-A00E-37BC63464461}: the driver's device interface, and
// the interface type its child answers IRP_MN_QUERY_INTERFACE with.
DEFINE_GUID(GUID_CNTRL_INTERFACE, 0x9c6de79b, 0x32fc, 0x46d8, 0xa0, 0x0e, 0x37, 0xbc, 0x63, 0x46, 0x44, 0x61);

//
// Sample rates the device runs at.
//
#define CNTRL_DEFAULT_SAMPLE_RATE 48000
#define CNTRL_MIN_BUFFER_SIZE 32
#define CNTRL_MAX_BUFFER_SIZE 2048
#define CNTRL_DEFAULT_BUFFER_SIZE 256
#define CNTRL_MIN_PLAYBACK_URBS 2
#define CNTRL_MAX_PLAYBACK_URBS 9
#define CNTRL_DEFAULT_PLAYBACK_URBS 4

inline BOOLEAN IsSupportedSampleRate(ULONG Rate)
{
    switch (Rate) {
    case 44100:
    case 48000:
    case 88200:
    case 96000:
    case 176400:
    case 192000:
        return TRUE;
    default:
        return FALSE;
    }
}

//
// The status page: the driver's live state, one page of its own, mapped into
// the control panel and the ASIO driver.
//
#define CNTRL_CHANNELS 6

typedef struct _CNTRL_STATUS_PAGE {
    ULONG BufferSize;               // 0: frames per period
    ULONG Reserved0;                // 4: written 0 at load
    ULONG SampleRate;               // 8: Hz
    ULONG PlaybackUrbCount;         // 12
    UCHAR Reserved1[12];            // 16
    volatile LONG AsioAliveCountdown;  // 28
    UCHAR OutputPeaks[CNTRL_CHANNELS];  // 32
    UCHAR InputPeaks[CNTRL_CHANNELS];   // 38
    ULONG MeteringEnabled;          // 44
    ULONG RoutingActive;            // 48
    ULONG RateRefused;              // 52
    volatile LONG AsioPendingFrames;  // 56
    UCHAR Reserved2[28];            // 60
} CNTRL_STATUS_PAGE, *PCNTRL_STATUS_PAGE;

static_assert(sizeof(CNTRL_STATUS_PAGE) == 88);
static_assert(FIELD_OFFSET(CNTRL_STATUS_PAGE, AsioAliveCountdown) == 28);
static_assert(FIELD_OFFSET(CNTRL_STATUS_PAGE, MeteringEnabled) == 44);
static_assert(FIELD_OFFSET(CNTRL_STATUS_PAGE, AsioPendingFrames) == 56);

//
// The settings block, kept per device in the registry value "MixerLUMOi2133".
//
#define CNTRL_ROUTE_DEVICES 4
#define CNTRL_ROUTE_ENTRIES (CNTRL_ROUTE_DEVICES * CNTRL_CHANNELS)

typedef struct _VIREO_ROUTE_ENTRY {
    LONG OutAct;
    LONG InAct;
    LONG Dev;
    LONG Io;
    LONG Port;
    LONG RouteMute;
    LONG Spare;
} VIREO_ROUTE_ENTRY, *PVIREO_ROUTE_ENTRY;

static_assert(sizeof(VIREO_ROUTE_ENTRY) == 28);

typedef struct _CNTRL_SETTINGS_BLOCK {
    LONG SampleRate;                          // 0
    LONG BufferSize;                          // 4
    LONG PlaybackUrbCount;                    // 8
    LONG Reserved0;                           // 12
    LONG Fu10Mute[CNTRL_CHANNELS];            // 16
    LONG Fu10Volume[CNTRL_CHANNELS];          // 40
    LONG Fu14Mute[CNTRL_CHANNELS];            // 64
    LONG Fu14Volume[CNTRL_CHANNELS];          // 88
    LONG MeteringDefault;                     // 112
    LONG Reserved1[4];                        // 116
    LONG MixVirtual12;                        // 132
    LONG MixVirtual34;                        // 136
    LONG Reserved2;                           // 140
    LONG LoopbackSetting;                     // 144
    LONG Reserved3[3];                        // 148
    LONG ChannelMap[CNTRL_CHANNELS];          // 160
    LONG Reserved4;                           // 184
    VIREO_ROUTE_ENTRY Routes[CNTRL_ROUTE_ENTRIES];  // 188
} CNTRL_SETTINGS_BLOCK, *PCNTRL_SETTINGS_BLOCK;

static_assert(sizeof(CNTRL_SETTINGS_BLOCK) == 860);
static_assert(FIELD_OFFSET(CNTRL_SETTINGS_BLOCK, MeteringDefault) == 112);
static_assert(FIELD_OFFSET(CNTRL_SETTINGS_BLOCK, ChannelMap) == 160);
static_assert(FIELD_OFFSET(CNTRL_SETTINGS_BLOCK, Routes) == 188);

//
// The child interface: what the child PDO answers IRP_MN_QUERY_INTERFACE for
// GUID_CNTRL_INTERFACE with. The WaveRT driver talks to this driver only
// through MessageDisPatch.
//
#define CNTRL_CHILD_INTERFACE_VERSION 1

typedef struct _CHILD_MSG_PARAMS {
    ULONG Word0;
    ULONG Word4;
    ULONG Word8;
    ULONG Word12;
    ULONG64 Quad16;
    ULONG64 Quad24;
    ULONG64 Quad32;
} CHILD_MSG_PARAMS, *PCHILD_MSG_PARAMS;

static_assert(sizeof(CHILD_MSG_PARAMS) == 40);

typedef VOID CHILD_MESSAGE_DISPATCH(PVOID DispatchContext, ULONG Message, PCHILD_MSG_PARAMS Params);
typedef CHILD_MESSAGE_DISPATCH* PCHILD_MESSAGE_DISPATCH;

typedef struct _CNTRL_CHILD_INTERFACE {
    INTERFACE Header;                         // 0: Size 64, Version 1, Context, Reference, Dereference
    PCHILD_MESSAGE_DISPATCH MessageDisPatch;  // 32
    PVOID DispatchContext;                    // 40
    ULONG Reserved;                           // 48: not written
    ULONG ChildIndex;                         // 52
    ULONG SampleRate;                         // 56
    ULONG Valid;                              // 60
} CNTRL_CHILD_INTERFACE, *PCNTRL_CHILD_INTERFACE;

static_assert(sizeof(CNTRL_CHILD_INTERFACE) == 64);
static_assert(FIELD_OFFSET(CNTRL_CHILD_INTERFACE, MessageDisPatch) == 32);
static_assert(FIELD_OFFSET(CNTRL_CHILD_INTERFACE, ChildIndex) == 52);
