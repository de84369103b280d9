// What Lumoi2DRV, the USB audio driver, shares with the programs that talk
// to it: its device-interface class, the two device-control codes and their
// 136-byte command block, the status page mapped into user processes, and
// the 860-byte settings block kept in the registry.
//
// Every record is a fixed little-endian layout, the same for 32-bit and
// 64-bit callers (pointers travel as 64-bit fields); the sizes and offsets
// are checked below. Include <wdm.h> or <windows.h> before this header.
#pragma once

#include <cstddef>
#include <cstdint>

// {9C6DE79B-32FC-46D8-A00E-37BC63464461}: the driver's device interface, and
// the interface type its child answers IRP_MN_QUERY_INTERFACE with.
DEFINE_GUID(GUID_CNTRL_INTERFACE, 0x9c6de79b, 0x32fc, 0x46d8, 0xa0, 0x0e, 0x37, 0xbc, 0x63, 0x46, 0x44, 0x61);

//
// Device-control codes: device type 0x2A, METHOD_BUFFERED, FILE_ANY_ACCESS.
//
#define IOCTL_CNTRL_COMMAND 0x2A3BB8u  // function 0xEEE
#define IOCTL_CNTRL_NOTIFY 0x2A3BA8u   // function 0xEEA

//
// Stream constants.
//
#define CNTRL_CHANNELS 6
#define CNTRL_DEFAULT_SAMPLE_RATE 48000
#define CNTRL_MIN_BUFFER_SIZE 32
#define CNTRL_MAX_BUFFER_SIZE 2048
#define CNTRL_DEFAULT_BUFFER_SIZE 256
#define CNTRL_MIN_PLAYBACK_URBS 2
#define CNTRL_MAX_PLAYBACK_URBS 9
#define CNTRL_DEFAULT_PLAYBACK_URBS 4

// The six rates the device runs at.
inline bool IsSupportedSampleRate(uint32_t Rate)
{
    switch (Rate) {
    case 44100:
    case 48000:
    case 88200:
    case 96000:
    case 176400:
    case 192000:
        return true;
    default:
        return false;
    }
}

//
// Client slots of the engine; also the route devices of VIREO_ROUTE_ENTRY.
//
#define CLIENT_SLOT_WAVERT 0
#define CLIENT_SLOT_SPARE 1
#define CLIENT_SLOT_ASIO 2
#define CLIENT_SLOT_PHYSICAL 3
#define CLIENT_SLOT_COUNT 4

//
// The command block of IOCTL_CNTRL_COMMAND: the same buffer in and out.
// Clients zero it, fill the fields of the command and read the answer in place.
//
typedef struct _CNTRL_COMMAND_BLOCK {
    uint32_t Class;           // 0
    uint32_t Reserved;        // 4
    uint32_t Command;         // 8
    uint32_t Flag;            // 12
    uint64_t Buffer;          // 16
    uint64_t PageAddress;     // 24
    uint64_t PageToken;       // 32
    uint32_t Value;           // 40
    uint32_t Direction;       // 44
    uint32_t Channel;         // 48
    uint32_t QueryDirection;  // 52
    uint64_t RingAddress;     // 56
    uint32_t RingFlag;        // 64
    uint32_t ChannelMask;     // 68
    uint32_t Result;          // 72
    uint32_t AllocationSize;  // 76
    uint64_t UserPointer;     // 80
    uint64_t QueryResult;     // 88
    uint32_t OutputMask;      // 96
    uint32_t InputMask;       // 100
    uint64_t Unused1;         // 104
    uint64_t OwnerKey;        // 112
    uint32_t ExtensionTag;    // 120
    uint32_t ExtensionValue;  // 124
    uint64_t Unused2;         // 128
} CNTRL_COMMAND_BLOCK, *PCNTRL_COMMAND_BLOCK;

static_assert(sizeof(CNTRL_COMMAND_BLOCK) == 136);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, Buffer) == 16);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, Value) == 40);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, RingAddress) == 56);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, UserPointer) == 80);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, OutputMask) == 96);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, OwnerKey) == 112);
static_assert(offsetof(CNTRL_COMMAND_BLOCK, ExtensionValue) == 124);

// The same 136 bytes as IOCTL_CNTRL_NOTIFY reads and answers them.
typedef struct _CNTRL_NOTIFY_BLOCK {
    uint32_t Class;           // 0: the ASIO driver sends 2; not checked
    uint32_t Reserved;        // 4
    uint32_t Command;         // 8: NOTIFY_CMD_WAIT or NOTIFY_CMD_SIGNAL
    uint32_t Unused1[3];      // 12
    uint32_t MissedCount;     // 24: out
    uint32_t Unused2;         // 28
    uint64_t Timestamp;       // 32: out, performance counter at completion
    uint32_t Unused3[7];      // 40
    uint32_t NewSampleRate;   // 68: the WaveRT driver's format-change notice
    uint32_t OldSampleRate;   // 72
    uint32_t Unused4[15];     // 76
} CNTRL_NOTIFY_BLOCK, *PCNTRL_NOTIFY_BLOCK;

static_assert(sizeof(CNTRL_NOTIFY_BLOCK) == sizeof(CNTRL_COMMAND_BLOCK));
static_assert(offsetof(CNTRL_NOTIFY_BLOCK, MissedCount) == 24);
static_assert(offsetof(CNTRL_NOTIFY_BLOCK, Timestamp) == 32);
static_assert(offsetof(CNTRL_NOTIFY_BLOCK, NewSampleRate) == 68);
static_assert(offsetof(CNTRL_NOTIFY_BLOCK, OldSampleRate) == 72);

// Command classes.
#define CNTRL_CLASS_GENERAL 1
#define CNTRL_CLASS_ASIO 2
#define CNTRL_CLASS_SETTINGS 3

// The version handshake: GENERAL_CMD_GET_VERSION with Flag = Buffer = the
// probe; the answer is Flag = major and the low 32 bits of Buffer = minor.
#define CNTRL_VERSION_PROBE 0xFF
#define CNTRL_VERSION_MAJOR 1
#define CNTRL_VERSION_MINOR 2
#define CNTRL_VERSION_MINOR_EX 3

// Class 1, general.
#define GENERAL_CMD_GET_VERSION 1
#define GENERAL_CMD_RESERVED_4 4
#define GENERAL_CMD_RESERVED_5 5
#define GENERAL_CMD_GET_CHANNEL_COUNT 6
#define GENERAL_CMD_GET_VERSION_EX 7
#define GENERAL_CMD_RESERVED_8 8
#define GENERAL_CMD_SEND_DATA 10
#define GENERAL_CMD_GET_STATUS 11
#define GENERAL_CMD_RESERVED_12 12
#define GENERAL_CMD_RESERVED_13 13
#define GENERAL_CMD_SEND_DATA_EX 14

// Class 2, ASIO.
#define ASIO_CMD_SET_EVENT 1
#define ASIO_CMD_SET_SAMPLE_RATE 2
#define ASIO_CMD_RESERVED_3 3
#define ASIO_CMD_ENABLE_CHANNELS 4
#define ASIO_CMD_ALLOCATE_MEMORY 5
#define ASIO_CMD_START 7
#define ASIO_CMD_RESET 8
#define ASIO_CMD_QUERY_ACTIVE 9
#define ASIO_CMD_QUERY_EXTENSION 10
#define ASIO_CMD_MAP_STATUS_PAGE 13
#define ASIO_CMD_REGISTER_RING 14
#define NOTIFY_CMD_WAIT 15
#define NOTIFY_CMD_SIGNAL 16

// Class 3, settings.
#define SETTINGS_CMD_GET 1
#define SETTINGS_CMD_SET 2
#define SETTINGS_CMD_MAP_STATUS_PAGE 3
#define SETTINGS_CMD_SET_BUFFER_SIZE 4
#define SETTINGS_CMD_GET_BUFFER_SIZE 5
#define SETTINGS_CMD_RESERVED_6 6
#define SETTINGS_CMD_SET_RATE_EVENT 7
#define SETTINGS_CMD_RESERVED_8 8
#define SETTINGS_CMD_SET_AND_SAVE 9
#define SETTINGS_CMD_QUERY_STREAMING 10
#define SETTINGS_CMD_SET_REMOVAL_EVENT 16
#define SETTINGS_CMD_STOP_STREAMING 21

// The largest ASIO shared memory a client may ask for.
#define ASIO_MEMORY_MAX_BYTES 0x1000000u

//
// The status page: the driver's live state, one page of its own, mapped
// into the control panel and the ASIO driver. One writer per field, except
// AsioPendingFrames (atomic add and subtract on both sides) and
// AsioAliveCountdown (written whole).
//
// AsioOutputGapFrames counts, modulo 2^32, the frames the engine played
// without ASIO's output because one of its rings lacked a whole period (the
// rings keep their samples, so everything the host wrote plays that much
// later); the ASIO driver leaves as many of the host's frames out to keep the
// loop it reported.
//
typedef struct _CNTRL_STATUS_PAGE {
    uint32_t BufferSize;                   // 0: frames per period
    uint32_t Reserved0;                    // 4: written 0 at load
    uint32_t SampleRate;                   // 8: Hz
    uint32_t PlaybackUrbCount;             // 12
    uint8_t Reserved1[12];                 // 16
    volatile int32_t AsioAliveCountdown;   // 28
    uint8_t OutputPeaks[CNTRL_CHANNELS];   // 32
    uint8_t InputPeaks[CNTRL_CHANNELS];    // 38
    uint32_t MeteringEnabled;              // 44
    uint32_t RoutingActive;                // 48
    uint32_t RateRefused;                  // 52
    volatile int32_t AsioPendingFrames;    // 56
    volatile uint32_t AsioOutputGapFrames; // 60
    uint8_t Reserved2[24];                 // 64
} CNTRL_STATUS_PAGE, *PCNTRL_STATUS_PAGE;

static_assert(sizeof(CNTRL_STATUS_PAGE) == 88);
static_assert(offsetof(CNTRL_STATUS_PAGE, SampleRate) == 8);
static_assert(offsetof(CNTRL_STATUS_PAGE, PlaybackUrbCount) == 12);
static_assert(offsetof(CNTRL_STATUS_PAGE, AsioAliveCountdown) == 28);
static_assert(offsetof(CNTRL_STATUS_PAGE, OutputPeaks) == 32);
static_assert(offsetof(CNTRL_STATUS_PAGE, InputPeaks) == 38);
static_assert(offsetof(CNTRL_STATUS_PAGE, MeteringEnabled) == 44);
static_assert(offsetof(CNTRL_STATUS_PAGE, RoutingActive) == 48);
static_assert(offsetof(CNTRL_STATUS_PAGE, RateRefused) == 52);
static_assert(offsetof(CNTRL_STATUS_PAGE, AsioPendingFrames) == 56);
static_assert(offsetof(CNTRL_STATUS_PAGE, AsioOutputGapFrames) == 60);

//
// The settings block, kept per device in the registry value "MixerLUMOi2133"
// and sent whole by the control panel; routing presets on disk are images
// of it. No header, no version: an older, shorter record is a prefix.
//
#define CNTRL_ROUTE_DEVICES CLIENT_SLOT_COUNT
#define CNTRL_ROUTE_ENTRIES (CNTRL_ROUTE_DEVICES * CNTRL_CHANNELS)

// Entry index = route device x 6 + port.
typedef struct _VIREO_ROUTE_ENTRY {
    int32_t OutAct;     // this entry's device and port, as a source, goes to Dev/Port
    int32_t InAct;      // routes arriving here; the client channel takes them instead of its input
    int32_t Dev;        // destination route device 0..3
    int32_t Io;         // 0
    int32_t Port;       // destination port 0..5
    int32_t RouteMute;  // 1: the routed source is left out of the hardware output
    int32_t Spare;      // 0
} VIREO_ROUTE_ENTRY, *PVIREO_ROUTE_ENTRY;

static_assert(sizeof(VIREO_ROUTE_ENTRY) == 28);

typedef struct _CNTRL_SETTINGS_BLOCK {
    int32_t SampleRate;                             // 0
    int32_t BufferSize;                             // 4
    int32_t PlaybackUrbCount;                       // 8
    int32_t Reserved0;                              // 12
    int32_t Fu10Mute[CNTRL_CHANNELS];               // 16
    int32_t Fu10Volume[CNTRL_CHANNELS];             // 40
    int32_t Fu14Mute[CNTRL_CHANNELS];               // 64
    int32_t Fu14Volume[CNTRL_CHANNELS];             // 88
    int32_t MeteringDefault;                        // 112
    int32_t Reserved1[4];                           // 116
    int32_t MixVirtual12;                           // 132
    int32_t MixVirtual34;                           // 136
    int32_t Reserved2;                              // 140
    int32_t LoopbackSetting;                        // 144: the control panel's; not read by the driver
    int32_t Reserved3[3];                           // 148
    int32_t ChannelMap[CNTRL_CHANNELS];             // 160
    int32_t Reserved4;                              // 184
    VIREO_ROUTE_ENTRY Routes[CNTRL_ROUTE_ENTRIES];  // 188
} CNTRL_SETTINGS_BLOCK, *PCNTRL_SETTINGS_BLOCK;

static_assert(sizeof(CNTRL_SETTINGS_BLOCK) == 860);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Fu10Mute) == 16);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Fu10Volume) == 40);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Fu14Mute) == 64);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Fu14Volume) == 88);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, MeteringDefault) == 112);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, MixVirtual12) == 132);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, MixVirtual34) == 136);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, LoopbackSetting) == 144);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, ChannelMap) == 160);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Reserved4) == 184);
static_assert(offsetof(CNTRL_SETTINGS_BLOCK, Routes) == 188);
