// The direct-call interface between Lumoi2DRV and the WaveRT driver loaded on
// its child device: the child PDO answers IRP_MN_QUERY_INTERFACE for
// GUID_CNTRL_INTERFACE with CNTRL_CHILD_INTERFACE, and the WaveRT driver
// then reaches the USB engine only through MessageDisPatch. Kernel only:
// include <wdm.h> before this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cntrl_interface.h"

#define CNTRL_CHILD_INTERFACE_VERSION 1

// Message codes of MessageDisPatch.
#define CHILD_MSG_SET_CLIENT_ENTRY 0
#define CHILD_MSG_SET_CLIENT_POINTERS 1
#define CHILD_MSG_NOP 2
#define CHILD_MSG_START_CHANNELS 3
#define CHILD_MSG_STOP_CHANNELS 4
#define CHILD_MSG_SET_FORMAT 5
#define CHILD_MSG_GET_FORMAT 6
#define CHILD_MSG_GET_BUFFER_SIZE 12
#define CHILD_MSG_RESERVED_18 18
#define CHILD_MSG_GET_CHANNEL_COUNTS 19
#define CHILD_MSG_GET_SAMPLE_BITS 20
#define CHILD_MSG_TAKE_START_FLAG 22
#define CHILD_MSG_FORCE_SAMPLE_RATE 23
#define CHILD_MSG_REGISTER_FIFO 24
#define CHILD_MSG_REGISTER_PERIOD_CALLBACK 25

// CHILD_MSG_STOP_CHANNELS with this direction resets the pending periods.
#define CHILD_STOP_RESET_PENDING 4

// The parameter block of every message; what each word means depends on
// the code.
typedef struct _CHILD_MSG_PARAMS {
    uint32_t Word0;
    uint32_t Word4;
    uint32_t Word8;
    uint32_t Word12;
    uint64_t Quad16;
    uint64_t Quad24;
    uint64_t Quad32;
} CHILD_MSG_PARAMS, *PCHILD_MSG_PARAMS;

static_assert(sizeof(CHILD_MSG_PARAMS) == 40);
static_assert(offsetof(CHILD_MSG_PARAMS, Quad16) == 16);
static_assert(offsetof(CHILD_MSG_PARAMS, Quad32) == 32);

typedef VOID CHILD_MESSAGE_DISPATCH(PVOID DispatchContext, ULONG Message, PCHILD_MSG_PARAMS Params);
typedef CHILD_MESSAGE_DISPATCH* PCHILD_MESSAGE_DISPATCH;

// Called at DISPATCH_LEVEL under the USB driver's lock of the direction;
// the WaveRT driver takes its stream lock inside it. The first argument is
// NULL, or for a capture entry registered with a clock size (+16 of
// CHILD_MSG_REGISTER_PERIOD_CALLBACK, see CHILD_PERIOD_CLOCK) the device's
// clock as the USB driver knows it at this callback.
typedef VOID CHILD_PERIOD_CALLBACK(PVOID Clock, PVOID CallbackContext, ULONG Frames);
typedef CHILD_PERIOD_CALLBACK* PCHILD_PERIOD_CALLBACK;

// Where the capture data stands on the device's own count of frames. The
// USB driver hands capture over a period at a time at the end of a URB, so
// the frames handed so far lag what the device has sampled by what it still
// holds of an unfinished period; the difference of the two counts tells a
// WaveRT stream the device's frame at the end of its data exactly. Both
// counts start at any value (only their difference means anything) and take
// in the silence put in for packets lost on the bus, so they stay on the
// device's clock.
// A caller asks for the block by registering with +16 = the size of the
// block it reads (at least CHILD_PERIOD_CLOCK_SIZE_V1); it reads only a block
// whose Size and Version cover what it reads. 0 at +16: the first argument
// stays NULL.
#define CHILD_PERIOD_CLOCK_VERSION 1

typedef struct _CHILD_PERIOD_CLOCK {
    uint32_t Size;            // 0: of the block as the USB driver filled it
    uint32_t Version;         // 4
    uint64_t HandedFrame;     // 8: the device's frame just past the last one handed to the FIFOs
    uint64_t ReceivedFrame;   // 16: the device's frame just past the last one received
} CHILD_PERIOD_CLOCK, *PCHILD_PERIOD_CLOCK;

#define CHILD_PERIOD_CLOCK_SIZE_V1 24
static_assert(sizeof(CHILD_PERIOD_CLOCK) == CHILD_PERIOD_CLOCK_SIZE_V1);
static_assert(offsetof(CHILD_PERIOD_CLOCK, ReceivedFrame) == 16);

typedef struct _CNTRL_CHILD_INTERFACE {
    INTERFACE Header;                         // 0: Size 64, Version 1, Context, Reference, Dereference
    PCHILD_MESSAGE_DISPATCH MessageDisPatch;  // 32
    PVOID DispatchContext;                    // 40: first argument of MessageDisPatch
    ULONG Reserved;                           // 48: not written
    ULONG ChildIndex;                         // 52
    ULONG SampleRate;                         // 56: the engine's rate when the parent started
    ULONG Valid;                              // 60
} CNTRL_CHILD_INTERFACE, *PCNTRL_CHILD_INTERFACE;

static_assert(sizeof(CNTRL_CHILD_INTERFACE) == 64);
static_assert(offsetof(CNTRL_CHILD_INTERFACE, Header.Context) == 8);
static_assert(offsetof(CNTRL_CHILD_INTERFACE, MessageDisPatch) == 32);
static_assert(offsetof(CNTRL_CHILD_INTERFACE, DispatchContext) == 40);
static_assert(offsetof(CNTRL_CHILD_INTERFACE, ChildIndex) == 52);
static_assert(offsetof(CNTRL_CHILD_INTERFACE, Valid) == 60);
