// A host's streaming session with an ASIO driver, as a DAW runs one: buffers
// for the first channels each way, the callbacks, start and stop; what the
// inputs deliver is recorded, what the outputs play comes from a source the
// caller gives. ASIO's callbacks carry no context, so one session at a time
// is the host's (as in every host).
//
// The callbacks run on the driver's worker thread; the recordings and
// counts are read by the host's thread once the worker is stopped, or
// between steps in virtual time.
#pragma once

#include <iasiodrv.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace asiohost {

class Session {
public:
    // The sample an output channel plays at a frame of the host's output stream.
    using Source = std::function<int32_t(int channel, uint64_t frame)>;
    // Runs in every switch after the inputs were taken: the input frames
    // handed so far, this switch's buffer included (the driver's sample
    // position, of the buffer's first sample, plus the buffer), and the first
    // input's half buffer.
    using SwitchHook = std::function<void(uint64_t position, const int32_t* firstInput, long frames)>;
    // Runs in every switch after the inputs were taken: every input's half
    // buffer, and the index of its first frame in the host's streams (the
    // frame of the output stream played in the same switch, as in the
    // recordings).
    using InputsHook = std::function<void(uint64_t frame, const int32_t* const* inputs, int count, long frames)>;

    explicit Session(IASIO* driver);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // createBuffers for inputs and outputs first..first+inputs-1 and
    // first..first+outputs-1 (first: see SetFirstChannel, 0 unless set).
    ASIOError Open(long bufferSize, int inputs, int outputs, Source source = {});
    // Before Open: the driver's channel that the session's channel 0 is.
    void SetFirstChannel(int first) { m_firstChannel = first; }
    ASIOError Start();
    ASIOError Stop();
    // disposeBuffers (when open).
    ASIOError Close();
    bool IsOpen() const { return m_open; }
    // Forgets the buffers without disposing them, as a host that releases
    // the driver with its buffers still made.
    void ForgetBuffers() { m_open = false; }
    // The first half of each double buffer the driver handed at the last
    // Open (a test checks that the driver gives them back).
    std::vector<void*> HostBuffers() const
    {
        std::vector<void*> buffers;
        for (const ASIOBufferInfo& info : m_infos) {
            buffers.push_back(info.buffers[0]);
        }
        return buffers;
    }

    // Input channel `channel`, every sample since Open.
    const std::vector<int32_t>& Recording(int channel) const { return m_recordings[channel]; }
    void ClearRecordings();
    // Before Open: whether the inputs are kept (a long run keeps none), and
    // what each switch runs besides.
    void KeepRecordings(bool keep) { m_keepRecordings = keep; }
    void SetSwitchHook(SwitchHook hook) { m_hook = std::move(hook); }
    void SetInputsHook(InputsHook hook) { m_inputsHook = std::move(hook); }
    uint64_t Switches() const { return m_switches.load(); }
    uint64_t FramesPlayed() const { return m_framesPlayed; }
    int ResetRequests() const { return m_resetRequests.load(); }
    int BufferSizeChanges() const { return m_bufferSizeChanges.load(); }
    // Switches whose reported sample position did not advance by one buffer
    // from the previous one (or went back).
    int PositionFaults() const { return m_positionFaults.load(); }
    // Buffers the driver's position skipped over (the host was too late for them).
    uint64_t MissedSwitches() const { return m_missedSwitches.load(); }
    uint64_t LastSamplePosition() const { return m_lastPosition; }
    long BufferSize() const { return m_bufferSize; }
    // Switches that began while another was still running (two workers).
    int Overlaps() const { return m_overlaps.load(); }
    // The thread that ran the last switch (0 before the first).
    DWORD SwitchThreadId() const { return m_switchThread.load(); }

    // Writes the recordings as one 32-bit PCM WAV file (channels interleaved).
    bool WriteWav(const std::string& path, uint32_t sampleRate) const;

private:
    static void OnBufferSwitch(long index, ASIOBool directProcess);
    static void OnSampleRateDidChange(ASIOSampleRate rate);
    static long OnAsioMessage(long selector, long value, void* message, double* opt);
    static ASIOTime* OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess);
    void Switch(long index, const ASIOTime* time);

    IASIO* m_driver;
    bool m_open = false;
    int m_firstChannel = 0;
    long m_bufferSize = 0;
    int m_inputs = 0;
    int m_outputs = 0;
    Source m_source;
    SwitchHook m_hook;
    InputsHook m_inputsHook;
    std::vector<const int32_t*> m_inputHalves;
    bool m_keepRecordings = true;
    std::vector<ASIOBufferInfo> m_infos;
    ASIOCallbacks m_callbacks{};
    std::vector<std::vector<int32_t>> m_recordings;
    std::atomic<uint64_t> m_switches{0};
    uint64_t m_framesPlayed = 0;
    uint64_t m_lastPosition = 0;
    bool m_havePosition = false;
    std::atomic<int> m_resetRequests{0};
    std::atomic<int> m_bufferSizeChanges{0};
    std::atomic<int> m_positionFaults{0};
    std::atomic<uint64_t> m_missedSwitches{0};
    std::atomic<DWORD> m_switchThread{0};
    std::atomic<int> m_inSwitch{0};
    std::atomic<int> m_overlaps{0};
};

}  // namespace asiohost
