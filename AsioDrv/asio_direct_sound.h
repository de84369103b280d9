// AsioDirectSound, the IASIO object hosts get from the class factory: six
// inputs and six outputs per opened device, buffer sizes that are powers of
// two from 32 to 2048 frames, the device's six rates, one clock and Int32LSB
// samples. It opens the USB driver lazily, keeps the host's double buffers,
// lays the rings out in the shared memory and leaves the per-period work to
// its worker thread (asio_worker.cpp).
#pragma once

#include "com_server.h"

#include "asio_device.h"
#include "asio_pipe_server.h"
#include "asio_timing.h"

#include <atomic>
#include <string>

class AsioDirectSound : public IASIO, public CUnknown {
public:
    AsioDirectSound(LPUNKNOWN pUnk, HRESULT* phr);
    ~AsioDirectSound() override;

    // IUnknown of IASIO: the controlling unknown's.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return GetOwner()->QueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return GetOwner()->AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return GetOwner()->Release(); }

    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // The live object of the process (the last one made), or NULL.
    static AsioDirectSound* Current();
    // The worker's completion port (NULL before the first start): a test that
    // steps virtual time waits on it for the worker to catch up.
    HANDLE WorkerCompletionPort() const { return m_port != nullptr ? m_port->port : nullptr; }
    // Notifications the USB driver never got to complete (its miss count, summed).
    ULONGLONG MissedNotifications() const { return m_missedNotifications.load(std::memory_order_relaxed); }
    // Starts that went again because a device's streams missed the others'
    // first frame.
    ULONG StartRetries() const { return m_startRetries.load(std::memory_order_relaxed); }

    // From the pipe server's thread and the device-change window
    // (asio_pipe_server.cpp): a rate among the six, a buffer size the driver
    // offers, the control interface gone.
    void OnPipeSampleRate(ULONG rate);
    void OnPipeBufferSize(long frames);
    void OnControlInterfaceRemoved();
    // The device-change window of the latest successful init (NULL before).
    HWND DeviceListenerWindow() const { return m_listener.Window(); }

private:
    static constexpr int kMaxChannels = CNTRL_CHANNELS * DeviceHandleSet::kMaxHandles;
    static constexpr int kMaxRecords = 100;

    struct Channel {
        LONG number = 0;
        LONG* halves = nullptr;  // 2 x b samples: the host's two half buffers
        PASIO_RING_HEADER ring = nullptr;
        bool registered = false;
    };

    // The host's double buffers of one createBuffers, shared by the object
    // and each worker that runs with them: a worker left behind inside the
    // host's buffer switch keeps them (the host may still write into the
    // halves it was handed), and the last one to let go frees them.
    struct BufferSet {
        std::atomic<LONG> references{1};
        LONG* halves[2 * kMaxChannels] = {};
        int count = 0;
    };

    // The worker's completion port, shared by the object and its workers in
    // the same way: a worker left behind still drains its requests through it.
    struct SharedPort {
        std::atomic<LONG> references{1};
        HANDLE port = nullptr;
    };

    // Where a worker is, as far as a stop that waits for it is concerned: a
    // stop gives up only on a worker inside a host callback, and once it
    // has, the worker touches nothing of the object again.
    enum WorkerState : int { kWorkerRunning, kWorkerInHost, kWorkerAbandoned };

    // What one worker thread owns: a thread that does not end in time is
    // left behind with its records, its buffers and its port, and the next
    // start makes a new one.
    struct Worker {
        AsioDirectSound* owner = nullptr;
        HANDLE thread = nullptr;
        DWORD threadId = 0;
        std::atomic<bool> exit{false};
        std::atomic<LONG> inFlight{0};
        std::atomic<int> state{kWorkerRunning};
        // Set by the first of the worker's end and a stop that gave up on
        // it: the second frees the worker.
        std::atomic<bool> released{false};
        ASIO_NOTIFY_RECORD* records[kMaxRecords] = {};
        int recordCount = 0;
        HANDLE handle = INVALID_HANDLE_VALUE;
        SharedPort* port = nullptr;
        BufferSet* buffers = nullptr;
    };

    // Held by every host call that reads or changes the object's state and by
    // the pipe thread's and the device-change window's handlers, so that they
    // take turns; recursive, as a host may call the driver from a callback on
    // the same thread. Not taken on the object's own worker thread: a stop
    // that holds it may be waiting for that worker.
    class ObjectLock {
    public:
        explicit ObjectLock(AsioDirectSound* object);
        ~ObjectLock();
        ObjectLock(const ObjectLock&) = delete;
        ObjectLock& operator=(const ObjectLock&) = delete;

    private:
        CRITICAL_SECTION* m_section;
    };
    // The worker running on this thread when it is this object's, else NULL.
    Worker* OwnWorker() const;
    static void ReleaseBuffers(BufferSet* buffers);
    static void ReleasePort(SharedPort* port);
    // Everything of the host's buffers goes: rings, memory, double buffers.
    void ReleaseBufferSet();
    // Whether the host thread's call may go on touching the object after a
    // host callback the worker made (false once a stop gave up on it).
    static bool LeaveHost(Worker* worker);

    bool EnsureDevice();
    void AppendError(const char* message);
    void ReadDeviceState();
    void FreeBufferSet();

    // The worker (asio_worker.cpp).
    void ComputeWorkerFields();
    void PrimeRings();
    // The playback URB count the engine runs (the settings block's when the
    // status page has none).
    ULONG RunningUrbCount() const;
    bool StartWorker();
    void StopWorker();
    // ASIO_CMD_START for the created channels, on or off; with `startFrames`
    // (DeviceHandleSet::kMaxHandles entries) the bus frame each device's
    // streams begin on.
    void StartChannels(bool start, ULONG* startFrames = nullptr);
    // Whether the devices' streams all begin on one frame (0s are left out).
    static bool BeganTogether(const ULONG* startFrames);
    static DWORD WINAPI WorkerThread(LPVOID parameter);
    // Frees a worker that has ended, and its records when no request can
    // still point at them; lets go of its buffers and port.
    static void FreeWorker(Worker* worker, bool withRecords);
    static DWORD RunWorker(Worker* worker);
    // Each answers false when a stop gave up on the worker meanwhile: the
    // worker then touches nothing of the object again.
    bool HandleNotification(Worker* worker, const CNTRL_NOTIFY_BLOCK& block);
    bool DecideSwitches(Worker* worker);
    bool BufferSwitch(Worker* worker);
    // What the drift controller does with one switch's outputs.
    enum class OutputStep { Write, Drop, DropAtCeiling };
    OutputStep DecideOutputs();
    void WriteOutputs(const int h);
    // Writes Frames of silence into every output ring, as far as they fit;
    // returns what went into the first.
    long WriteSilence(long frames);

    // Flags.
    bool m_deviceOpen = false;
    bool m_buffersCreated = false;
    std::atomic<bool> m_started{false};

    ASIOCallbacks m_callbacks{};
    bool m_haveCallbacks = false;
    bool m_timeInfoMode = false;
    void* m_sysHandle = nullptr;

    // What the driver runs and offers (getBufferSize, getLatencies); a panel's
    // change takes it at once.
    long m_bufferSize = 256;
    // What the host's buffers hold, from createBuffers until they go: the
    // worker runs with this, and a device running another size only gets
    // the host asked to reset.
    long m_hostBufferSize = 0;
    double m_sampleRate = 48000.0;
    long m_msPerBuffer = 0;
    ULONG m_playbackUrbCount = 2;
    long m_channelsOffered = CNTRL_CHANNELS;
    // The devices the host's channels live on (1 without buffers).
    int m_channelDevices = 1;

    Channel m_inputs[kMaxChannels];
    Channel m_outputs[kMaxChannels];
    int m_inputCount = 0;
    int m_outputCount = 0;
    PUCHAR m_sharedMemory = nullptr;

    // Written by the worker, read by getSamplePosition on host threads.
    std::atomic<double> m_samplePosition{0.0};
    std::atomic<ULONGLONG> m_systemTimeNs{0};
    ASIOTime m_asioTime{};
    // Time-info flags the host sees with its next buffer switch.
    std::atomic<unsigned long> m_timeInfoFlags{0};
    std::string m_errorText;

    // Worker fields (buffer size b, rate r): see ComputeWorkerFields.
    ULONG m_workerRate = 0;       // the rate the worker's fields were made for
    long m_buffersPerMs = 1;      // l
    long m_primeFrames = 0;       // silence in each output ring at start
    long m_maxSwitches = 2;       // m
    long m_targetFill = 0;
    long m_maxFill = 0;
    long m_window = 32;
    // Drift controller.
    LONG m_windowMinimum = 0;
    long m_windowCount = 0;
    int m_windowsToSkip = 1;
    int m_windowsLeft = 8;
    LONG m_previousMinimum = 0;
    bool m_high = false;
    int m_buffersToDrop = 0;
    bool m_settled = false;
    // The loop keeper: frames the host's output stream is off the loop laid
    // out at start, positive when it plays later (the engine played silent
    // periods, the worker wrote silence back), negative when earlier (input
    // dropped to catch up). The worker leaves out or adds that many frames.
    ULONG m_gapFramesSeen = 0;
    long m_loopDebt = 0;
    int m_half = 0;
    int m_mismatches = 0;

    Worker* m_worker = nullptr;
    BufferSet* m_buffers = nullptr;
    SharedPort* m_port = nullptr;
    CRITICAL_SECTION m_section;
    HANDLE m_readyEvent = nullptr;
    AsioDeviceListener m_listener;
    std::atomic<ULONGLONG> m_missedNotifications{0};
    std::atomic<ULONG> m_startRetries{0};
};
