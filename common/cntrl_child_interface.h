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

// Called at DISPATCH_LEVEL under the USB driver's playback lock; the
// WaveRT driver takes its stream lock inside it.
typedef VOID CHILD_PERIOD_CALLBACK(PVOID Reserved, PVOID CallbackContext, ULONG Frames);
typedef CHILD_PERIOD_CALLBACK* PCHILD_PERIOD_CALLBACK;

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
