// A stand-in for the WaveRT driver on Lumoi2DRV's child PDO (ZOV\LUMOi2_01):
// a WDM function driver that, at START, asks its own stack for the child
// interface (IRP_MN_QUERY_INTERFACE, passed down to the PDO as the audio
// port framework does), and then talks to the USB engine only through
// MessageDisPatch: one render and one capture stream on endpoint 0, each a
// FRAME_FIFO of two channels, and the render stream's period callback.
//
// The render FIFO carries a counting pattern the callback keeps topped up;
// the capture FIFO is left for the test to read. At REMOVE the streams are
// stopped and unregistered before their memory goes, as the WaveRT driver does.
#pragma once

#include "cntrldrv.h"

#include <vector>

namespace cntrltest {

NTSTATUS ChildTestDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// Frames of each stream's FIFO.
inline constexpr int32_t kChildFifoFrames = 4096;
inline constexpr ULONG kChildStreamChannels = 2;

// The render pattern: frame f of channel c, left-justified as the engine's
// samples are (the device receives the top 24 bits).
LONG ChildRenderSample(ULONGLONG frame, ULONG channel);

struct ChildTestStream {
    FRAME_FIFO fifo;
    PLONG storage;  // non-paged, kChildFifoFrames x kChildStreamChannels samples
};

struct ChildTestDevice {
    PDEVICE_OBJECT self;
    PDEVICE_OBJECT pdo;
    PDEVICE_OBJECT lower;

    // The QUERY_INTERFACE sent at START and what it filled in.
    NTSTATUS queryStatus = STATUS_PENDING;
    CNTRL_CHILD_INTERFACE childInterface{};

    ChildTestStream render{};
    ChildTestStream capture{};
    // The next frame of the render pattern.
    ULONGLONG renderFrame = 0;

    // Taken inside the period callback, under the USB driver's playback lock.
    KSPIN_LOCK streamLock;
    // What each period callback received, and at which IRQL it ran.
    std::vector<ULONG> periodFrames;
    std::vector<KIRQL> callbackIrqls;

    bool registered = false;
    bool running = false;

    // MessageDisPatch through the interface obtained at START.
    void Send(ULONG message, CHILD_MSG_PARAMS& params);
    // Both FIFOs (render pattern filled in) and the render period callback.
    void RegisterStreams(ULONG periodFrames);
    void UnregisterStreams();
    // CHILD_MSG_START_CHANNELS (STOP) for both streams.
    void StartStreams();
    void StopStreams();
    // Writes the render pattern into every free frame of the render FIFO.
    void TopUpRender();
};

// The stand-in's device: the top of the child's stack.
ChildTestDevice* ChildTestDeviceOf(PDEVICE_OBJECT device);

}  // namespace cntrltest
