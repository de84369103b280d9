// CUsbCommon: the engine that talks to the device's USB Audio Class 2.0
// function. This header declares the whole engine; its parts live in their
// own files:
//   usb_config.cpp          synchronous URBs, descriptors, configuration,
//                           alternate settings, the pipe table, reset pipe,
//                           frame number
//   usb_class_requests.cpp  the clock's sampling frequency, feature units
//   settings.cpp            the settings block and its registry value
//   streaming.cpp           starting and stopping streaming, buffer size
//   stream_rate.cpp         packet sizes, feedback, the period FIFOs
//   iso_stream.cpp          the stream URBs and their completion routines
//   sample_pack.cpp         3-byte wire samples to 32-bit samples and back
//   client_mix.cpp          the client router (client_router.h) beside it, and
//                           the client channels that start and stop streaming
#pragma once

#include <usbdlib.h>

#include "client_router.h"
#include "cntrl_interface.h"
#include "frame_fifo.h"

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
#define FEATURE_UNITS 2

// What one feature unit took from the driver: one mute (a mute request
// always addresses the master channel) and a volume per channel.
typedef struct _FEATURE_UNIT_SENT {
    BOOLEAN MuteKnown;
    LONG Mute;
    BOOLEAN VolumeKnown[CNTRL_CHANNELS];
    LONG Volume[CNTRL_CHANNELS];
} FEATURE_UNIT_SENT, *PFEATURE_UNIT_SENT;

// The wire format, the same both ways: 6 channels of 3-byte samples.
#define STREAM_CHANNELS 6
#define STREAM_WIRE_BYTES_PER_SAMPLE 3
#define STREAM_WIRE_BYTES_PER_FRAME (STREAM_CHANNELS * STREAM_WIRE_BYTES_PER_SAMPLE)
// Inside the engine a frame is 6 left-justified 32-bit samples.
#define STREAM_PERIOD_BYTES_PER_FRAME (STREAM_CHANNELS * sizeof(LONG))
#define STREAM_PACKETS_PER_URB 8
#define STREAM_URBS 10
// Starts that go again when the streams missed their common first frame.
#define START_ATTEMPTS 4
// A start plans its streams this many bus frames ahead, and takes a frame
// another start asked for when it lies at least START_LEAD_MIN_FRAMES and at
// most this far ahead.
#define START_LEAD_FRAMES 32
#define START_LEAD_MIN_FRAMES 8
#define CAPTURE_PACKET_BYTES 1024
#define CAPTURE_URB_BYTES (STREAM_PACKETS_PER_URB * CAPTURE_PACKET_BYTES)
// Bus frames of capture URBs that may go missing between two that came and
// still be put in as silence; a longer gap is a stream held or restarted.
#define CAPTURE_LOST_URB_LIMIT 32
#define FEEDBACK_PACKET_BYTES 4
// A playback URB none of whose packets the device took goes again unchanged,
// this many times in a row at most; failing once more, it is retired (a
// device that stays silent would otherwise have it sent forever). Packets
// the host was too late to send do not count: the device was never asked.
#define PLAYBACK_RESEND_LIMIT 3
// Frames one playback URB may carry: what its transfer buffer holds.
#define PLAYBACK_URB_MAX_FRAMES (16384 / STREAM_WIRE_BYTES_PER_FRAME)
// High-speed microframes of 125 us.
#define MICROFRAMES_PER_SECOND 8000

typedef enum _STREAM_KIND {
    StreamPlayback,
    StreamCapture,
    StreamFeedback,
} STREAM_KIND;

struct _USB_STREAM;

// One URB of a stream with everything it needs, made at start and reused
// until stop.
// Who holds a stream request: the engine, or the USB stack (pending), or a
// stop that is cancelling it. A stop cancels only a pending request, so it
// never touches one the completion routine is preparing to send again.
#define TRANSFER_OWNED 0
#define TRANSFER_PENDING 1
#define TRANSFER_CANCELLING 2

typedef struct _TRANSFER_CONTEXT {
    ULONG Index;
    volatile LONG State;                            // TRANSFER_*
    struct _USB_STREAM* Stream;
    PIRP Irp;
    PURB Urb;
    PUCHAR Buffer;
    ULONG BufferBytes;
    ULONG Frames;                                   // playback: frames of this URB
    ULONG NextFrames;                               // playback: frames of the URB after it
    ULONG PacketOffsets[STREAM_PACKETS_PER_URB];    // playback
    ULONG Resends;                                  // playback: times in a row sent again unchanged
} TRANSFER_CONTEXT, *PTRANSFER_CONTEXT;

typedef struct _USB_STREAM {
    class CUsbCommon* Engine;
    STREAM_KIND Kind;
    volatile LONG InFlight;
    // Set by the stop of this stream: from then on a request of it that comes
    // back is retired, whatever a later start does to the engine's flag.
    volatile LONG Stopping;
    KEVENT Idle;                                    // signalled when InFlight drops to 0
    PDEVICE_OBJECT DeviceObject;
    PUSBD_PIPE_INFORMATION Pipe;
    ULONG ContextCount;
    PTRANSFER_CONTEXT Contexts[STREAM_URBS];
    PULONG FeedbackValues;                          // feedback: one value per URB, tag "Zov7"
    struct _USB_STREAM* NextKept;                   // in the engine's list of kept streams
} USB_STREAM, *PUSB_STREAM;

// What the engine counts while streaming; read by tools and tests.
typedef struct _STREAM_COUNTERS {
    ULONGLONG CaptureFrames;          // frames unpacked into the capture FIFO
    ULONGLONG CaptureFramesDropped;   // frames lost to a full capture FIFO
    ULONGLONG CapturePeriods;         // periods completed in the capture FIFO
    ULONGLONG CaptureBadPackets;      // packets with a failing status, taken as silence
    ULONGLONG CaptureTruncatedBytes;  // bytes cut from packets that were not whole frames
    ULONGLONG PlaybackFrames;         // frames packed from the playback FIFO
    ULONGLONG PlaybackUnderruns;      // playback URBs sent with no period in the FIFO
    ULONGLONG PlaybackSilentFrames;   // frames sent as silence
    ULONGLONG PlaybackResent;         // URBs whose every packet failed, sent again unchanged
    ULONGLONG PlaybackGivenUp;        // URBs that failed whole once more after PLAYBACK_RESEND_LIMIT resends, retired
    ULONGLONG FeedbackAccepted;
    ULONGLONG FeedbackRefused;
    ULONGLONG Retired;                // URBs retired, all streams
    ULONGLONG StreamRestarts;         // dwindled streams the engine restarted itself
    ULONGLONG StartRetries;           // starts that went again: the streams missed their common first frame
    ULONGLONG CaptureLostFrames;      // silence put in for capture packets and URBs lost on the bus
} STREAM_COUNTERS, *PSTREAM_COUNTERS;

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
    // Reads `Length` bytes of a descriptor into a new buffer (tag "Zov5") that
    // the caller frees; each bad answer is tried again, up to RetryCount times.
    NTSTATUS UsbGetDescriptor(ULONG Recipient, UCHAR DescriptorType, UCHAR Index, USHORT LanguageId,
                              ULONG RetryCount, ULONG Length, PVOID* Buffer);
    NTSTATUS UsbSelectAlternateSetting(UCHAR InterfaceNumber, UCHAR AlternateSetting);
    // The stored interface information of an interface, or NULL.
    PUSBD_INTERFACE_INFORMATION FindInterface(UCHAR InterfaceNumber);
    NTSTATUS UsbResetPipe(PUSBD_PIPE_INFORMATION Pipe);
    NTSTATUS UsbGetCurrentFrameNumber(PULONG FrameNumber);

    //
    // Class requests (usb_class_requests.cpp). PASSIVE_LEVEL only.
    //
    NTSTATUS UsbSetSamplerate(ULONG Rate);
    NTSTATUS SetFeatureUnitControl(ULONG Unit, LONG Value, ULONG Channel, BOOLEAN Mute);

    //
    // Settings block (settings.cpp). PASSIVE_LEVEL; each takes SettingsMutex.
    // Lock order: SettingsMutex, then StopMutex or the driver-wide ASIO table
    // mutex (never both), then the playback and capture spin locks.
    //
    NTSTATUS LoadRegistry(PUCHAR TransferBuffers, PCNTRL_STATUS_PAGE StatusPage, BOOLEAN FirstStart);
    NTSTATUS SaveRegistry(PVOID Data, ULONG Length);
    // Sends what changed to the device, checks the block and makes it the
    // current one (saved). A client's BufferSize is not taken: the engine's stays.
    VOID ApplySettings(const CNTRL_SETTINGS_BLOCK* Block);
    // A copy of the current block.
    VOID GetSettings(PCNTRL_SETTINGS_BLOCK Block);

    //
    // Streaming (streaming.cpp).
    //
    NTSTATUS StartStreaming();
    VOID StopStreaming();
    // Clamps to 32..2048 frames, restarting the streams around the change.
    NTSTATUS SetBufferSize(ULONG Frames);
    VOID ResetPendingPeriods(BOOLEAN Restart);

    //
    // Stream preparation and packet sizes (stream_rate.cpp).
    //
    NTSTATUS PrepareStreams();
    VOID FreePeriodFifos();
    // Fills NextPacketFrames and NextTotal for the playback URB after the one
    // being built. Under the playback lock.
    VOID ComputeNextPacketTable();
    // A feedback value from the device. Under the feedback lock.
    VOID TakeFeedbackValue(ULONG Value);

    //
    // Stream URBs (iso_stream.cpp).
    //
    VOID FreeStream(PUSB_STREAM* Stream);
    // The per-URB audio work of the completion routines.
    VOID UnpackCaptureUrb(PTRANSFER_CONTEXT Context);
    VOID FillPlaybackUrb(PTRANSFER_CONTEXT Context, ULONG StartFrame);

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

    BOOLEAN Streaming;
    volatile LONG Stopping;

    //
    // Streaming state. Rate, period size and URB count are the engine's own
    // copies, validated when taken at prepare; the status page only mirrors
    // them, since user processes can write it. The child's messages read
    // rate and period size at any time, without the settings mutex: those
    // two are written and read there as single words (WriteULongNoFence,
    // ReadULongNoFence).
    //
    ULONG StreamRate;
    ULONG StreamBufferSize;
    ULONG StreamUrbCount;
    PUSB_STREAM PlaybackStream;
    PUSB_STREAM CaptureStream;
    PUSB_STREAM FeedbackStream;
    // A stream whose URBs never came back; kept, never freed (see StopStream).
    ULONG AbandonedStreams;
    // The kept streams, freed only once every URB of theirs is back.
    PUSB_STREAM KeptStreams;
    VOID FreeReturnedKeptStreams();
    // Teardown: waits for every URB of the kept streams, then frees them.
    VOID FreeKeptStreamsOnceReturned();

    // A stream the device left with fewer than two URBs in flight (it stopped
    // answering for a while) is restarted by the engine itself, from a work
    // item at PASSIVE_LEVEL. RestartIdle is set while none is queued or
    // running; closing waits for it, so no restart outlives the engine.
    PIO_WORKITEM RestartWorkItem;       // NULL: the engine restarts nothing itself
    KSPIN_LOCK RestartLock;
    BOOLEAN RestartQueued;
    KEVENT RestartIdle;
    // From a completion that retired a request: queues the restart once.
    VOID QueueStreamRestart();
    VOID RestartDwindledStreams();
    VOID CloseStreamRestarts();

    // Period FIFOs: one element is one period of BufferSize frames.
    FRAME_FIFO CaptureFifo;
    FRAME_FIFO PlaybackFifo;
    ULONG CaptureStaging;
    ULONG PlaybackStaging;
    // The capture stream on the device's clock (under the capture lock):
    // every frame the device made since the stream started, whether it came,
    // was lost on the bus (and put in as silence) or met a full FIFO; the
    // count where the last whole period ended; the bus frame the next URB
    // begins on, which tells a URB that never came back; the fraction of a
    // frame the last estimate of lost frames left over (16.16).
    ULONGLONG CaptureDeviceFrames;
    ULONGLONG CapturePeriodEndFrames;
    ULONG CaptureNextBusFrame;
    BOOLEAN CaptureBusFrameKnown;
    ULONG CaptureLostFraction;

    // Packet sizes.
    ULONG NominalFrames;
    ULONG Remainder;
    LONG RemainderAccumulator;
    ULONG AcceptedFeedback;
    BOOLEAN FeedbackOn;
    ULONG NextPacketFrames[STREAM_PACKETS_PER_URB];
    ULONG NextTotal;
    ULONG PlaybackMaxPacketFrames;

    ULONG PlannedStartFrame;
    // A frame another start asked the streams to begin on (0: none), taken
    // when it lies START_LEAD_MIN_FRAMES to START_LEAD_FRAMES ahead; set and
    // cleared under the stop mutex.
    ULONG RequestedStartFrame;
    BOOLEAN PlaybackFirstUrb;
    BOOLEAN CaptureFirstUrb;
    // A first URB went as soon as possible: the planned frame had come too near.
    BOOLEAN StartFrameMissed;
    // Until both streams of a start are known to begin on the planned frame,
    // capture completions hand nothing on (under the capture lock); the
    // ones that came meanwhile are counted.
    BOOLEAN CaptureHeld;
    ULONG CaptureHeldCompletions;

    // Cleared by the completion that retires a stream's last request.
    volatile BOOLEAN PlaybackRunning;
    volatile BOOLEAN CaptureRunning;
    BOOLEAN CapturePeriodReady;
    // Capture completions only: every 10th counts AsioAliveCountdown down.
    volatile LONG CompletionCounter;

    KSPIN_LOCK FeedbackLock;
    KMUTEX StopMutex;

    STREAM_COUNTERS Counters;

    PCNTRL_STATUS_PAGE StatusPage;
    PUCHAR TransferBuffers;
    // The current settings block; SettingsLoaded once a load has filled it, so
    // that an engine that never loaded does not overwrite the stored value.
    CNTRL_SETTINGS_BLOCK Settings;
    BOOLEAN SettingsLoaded;

    //
    // The clients' side of the stream (client_mix.cpp): masks, client FIFOs,
    // ASIO rings, loopback buffers, routes and the stream-lock pair. The
    // completion routines hand it one period each way; the command, child
    // and ASIO-memory paths attach and detach their buffers through it.
    //
    CClientRouter Router;

    // Client channels (client_mix.cpp), which start and stop the streams as
    // the first channel goes on and the last goes off. PASSIVE_LEVEL.
    //
    // Sets one channel of a client slot on or off (and starts streaming for
    // the first channel).
    VOID SetClientChannel(ULONG Slot, ULONG Direction, ULONG Channel, BOOLEAN On);
    // The engine side of ASIO_CMD_START and ASIO_CMD_ENABLE_CHANNELS. A start
    // that begins fresh streams begins them on *StartFrame when that frame
    // is still far enough ahead (0: on its own plan) and answers there the
    // bus frame they begin on; 0 when it began none or could not plan one.
    VOID AsioStart(ULONG OutputMask, ULONG InputMask, BOOLEAN Start, PULONG StartFrame = NULL);
    VOID AsioEnableChannels(ULONG ChannelMask, BOOLEAN On);
    // Steps of a settings apply that touch the routing buffers: the loopback
    // indices of every entry whose InAct changed (the clients' rings and
    // FIFOs stay their readers'), and the playback period FIFO when a virtual
    // mix changed while idle.
    VOID ApplyRouteChanges(const CNTRL_SETTINGS_BLOCK* New, const CNTRL_SETTINGS_BLOCK* Current);

    //
    // Rate changes (settings.cpp): by stop and start when channels run or
    // when forced. PASSIVE_LEVEL. FormatWord is kept for the child interface.
    //
    NTSTATUS ChangeSampleRate(ULONG Rate, ULONG Format, BOOLEAN Force);
    ULONG FormatWord;
    // Serialises loads, applies, gets and saves of the settings block.
    KMUTEX SettingsMutex;

    // Take and give back SettingsMutex.
    VOID AcquireSettings();
    VOID ReleaseSettings();

    //
    // Notification requests (notify_queue.cpp). Touched only under the
    // capture lock. NotifyQueue is the FDO's queue, set once the device
    // state is made, when capture completions may already run: written
    // with InterlockedExchangePointer, read with
    // InterlockedCompareExchangePointer.
    //
    struct _NOTIFY_QUEUE* NotifyQueue;
    // Capture completions that found no queued request since the last one did.
    ULONG NotifyMissCount;
    // Counters.CapturePeriods as the previous capture completion left it.
    ULONGLONG NotifyPeriodsSeen;

    //
    // ASIO ring slots (asio_memory.cpp). PASSIVE_LEVEL.
    //
    // Withdraws the ring of [Slot][Direction][Channel], then publishes Header
    // (a kernel address inside the ASIO shared memory) when it is given and
    // its geometry checks out. STATUS_INVALID_PARAMETER for a bad index or a
    // refused header; the old ring is withdrawn either way. RingFlag has no effect.
    NTSTATUS SetRingbufferAppMDL(ULONG Slot, ULONG Direction, ULONG Channel, struct _ASIO_RING_HEADER* Header,
                                 ULONG RingFlag);

private:
    //
    // USB configuration (usb_config.cpp, usb_class_requests.cpp).
    //
    NTSTATUS UsbSubmitUrbSync(PURB Urb);
    // Device and configuration descriptors (kept), then the manufacturer and
    // product strings (read and dropped).
    NTSTATUS UsbReadDescriptors();
    NTSTATUS UsbSelectConfiguration();
    NTSTATUS SelectStreamingInterfaces();
    VOID DeselectStreamingInterfaces();
    VOID RebuildPipeTable();
    NTSTATUS SendClassRequest(USHORT Value, USHORT Index, UCHAR ReservedBits, PVOID Data, ULONG Length,
                              USBD_STATUS* UrbStatus);
    VOID Unconfigure();
    VOID FreeConfiguration();

    //
    // Settings apply (settings.cpp): the feature-unit requests and what the
    // device last took from them, which it loses when it powers down.
    //
    NTSTATUS SendFeatureUnitControl(ULONG Unit, LONG Value, ULONG Channel, BOOLEAN Mute);
    VOID SendFeatureUnitChanges(const CNTRL_SETTINGS_BLOCK* New, const CNTRL_SETTINGS_BLOCK* Current);
    VOID ResendFeatureUnitControls();
    FEATURE_UNIT_SENT FeatureUnitSent[FEATURE_UNITS];
    // Mends route entries that point outside the route table (in place) and
    // sets the status page's RoutingActive.
    VOID ValidateRoutes(PCNTRL_SETTINGS_BLOCK Block);

    //
    // Streaming (streaming.cpp, stream_rate.cpp, iso_stream.cpp).
    //
    // STATUS_RETRY (with MayRetry): the streams run, but did not begin on one
    // frame; the caller stops them and starts again.
    NTSTATUS UsbStartStream(BOOLEAN MayRetry);
    // Stops one stream: cancels its URBs and frees it once they are all back.
    VOID StopStream(PUSB_STREAM* Stream);
    // The next remainder frame: 1 when the accumulator has reached a whole frame.
    ULONG RemainderStep();
    // A buffer-size change stopped streaming and could not start it again:
    // the next change still owes the restart.
    BOOLEAN RestartOwed;
    // Set once closing has begun: no restart is queued after it.
    BOOLEAN RestartsClosed;
    // A stop of this engine is under way.
    volatile LONG StopUnderWay;
    // Storage of the period FIFOs.
    PUCHAR CaptureFifoStorage;
    PUCHAR PlaybackFifoStorage;
    ULONG LastFeedback;
    ULONG FeedbackAccumulator;
    BOOLEAN PlaybackPeriodNeeded;
};
