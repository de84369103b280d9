#include "asio_session.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace asiohost {
namespace {

std::atomic<Session*> g_session{nullptr};

void Put16(std::FILE* file, uint16_t value)
{
    const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
    std::fwrite(bytes, 1, 2, file);
}

void Put32(std::FILE* file, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    std::fwrite(bytes, 1, 4, file);
}

}  // namespace

Session::Session(IASIO* driver) : m_driver(driver)
{
    m_callbacks.bufferSwitch = OnBufferSwitch;
    m_callbacks.sampleRateDidChange = OnSampleRateDidChange;
    m_callbacks.asioMessage = OnAsioMessage;
    m_callbacks.bufferSwitchTimeInfo = OnBufferSwitchTimeInfo;
}

Session::~Session()
{
    Close();
    Session* self = this;
    g_session.compare_exchange_strong(self, nullptr);
}

ASIOError Session::Open(long bufferSize, int inputs, int outputs, Source source)
{
    m_bufferSize = bufferSize;
    m_inputs = inputs;
    m_outputs = outputs;
    m_source = std::move(source);
    m_infos.assign(static_cast<size_t>(inputs + outputs), ASIOBufferInfo{});
    for (int i = 0; i < inputs + outputs; ++i) {
        m_infos[i].isInput = i < inputs ? ASIOTrue : ASIOFalse;
        m_infos[i].channelNum = m_firstChannel + (i < inputs ? i : i - inputs);
    }
    m_recordings.assign(static_cast<size_t>(inputs), {});
    m_switches = 0;
    m_framesPlayed = 0;
    m_havePosition = false;
    m_positionFaults = 0;
    m_missedSwitches = 0;
    m_inputHalves.assign(static_cast<size_t>(inputs), nullptr);
    g_session.store(this);
    const ASIOError result =
        m_driver->createBuffers(m_infos.data(), inputs + outputs, bufferSize, &m_callbacks);
    m_open = result == ASE_OK;
    return result;
}

ASIOError Session::Start()
{
    return m_driver->start();
}

ASIOError Session::Stop()
{
    return m_driver->stop();
}

ASIOError Session::Close()
{
    if (!m_open) {
        return ASE_OK;
    }
    m_open = false;
    return m_driver->disposeBuffers();
}

void Session::ClearRecordings()
{
    for (auto& recording : m_recordings) {
        recording.clear();
    }
}

void Session::Switch(long index, const ASIOTime* time)
{
    if (m_inSwitch.fetch_add(1) != 0) {
        m_overlaps.fetch_add(1);
    }
    const long b = m_bufferSize;
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    if (time != nullptr) {
        samples = time->timeInfo.samplePosition;
    } else {
        m_driver->getSamplePosition(&samples, &stamp);
    }
    const uint64_t position = (static_cast<uint64_t>(samples.hi) << 32) | samples.lo;
    if (m_havePosition && position < m_lastPosition + static_cast<uint64_t>(b)) {
        m_positionFaults.fetch_add(1);
    } else if (m_havePosition) {
        // The host stays on the driver's timeline: input the driver dropped
        // (the host fell far behind) is output the host skips, and silence
        // in the recordings, so that a frame's index there is its place in
        // the device's input stream.
        const uint64_t dropped = position - m_lastPosition - static_cast<uint64_t>(b);
        m_framesPlayed += dropped;
        m_missedSwitches.fetch_add((dropped + static_cast<uint64_t>(b) - 1) / static_cast<uint64_t>(b));
        for (int i = 0; i < m_inputs && m_keepRecordings; ++i) {
            m_recordings[i].insert(m_recordings[i].end(), dropped, 0);
        }
    }
    m_havePosition = true;
    m_lastPosition = position;
    for (int i = 0; i < m_inputs && m_keepRecordings; ++i) {
        const auto* half = static_cast<const int32_t*>(m_infos[i].buffers[index]);
        m_recordings[i].insert(m_recordings[i].end(), half, half + b);
    }
    if (m_hook) {
        // The driver's position is the buffer's first sample: the hook gets
        // the input handed so far, this buffer included.
        m_hook(position + static_cast<uint64_t>(b),
               m_inputs > 0 ? static_cast<const int32_t*>(m_infos[0].buffers[index]) : nullptr, b);
    }
    if (m_inputsHook) {
        for (int i = 0; i < m_inputs; ++i) {
            m_inputHalves[i] = static_cast<const int32_t*>(m_infos[i].buffers[index]);
        }
        m_inputsHook(m_framesPlayed, m_inputHalves.data(), m_inputs, b);
    }
    for (int i = 0; i < m_outputs; ++i) {
        auto* half = static_cast<int32_t*>(m_infos[m_inputs + i].buffers[index]);
        for (long k = 0; k < b; ++k) {
            half[k] = m_source ? m_source(i, m_framesPlayed + static_cast<uint64_t>(k)) : 0;
        }
    }
    m_framesPlayed += static_cast<uint64_t>(b);
    m_switchThread.store(GetCurrentThreadId());
    m_switches.fetch_add(1);
    m_inSwitch.fetch_sub(1);
}

void Session::OnBufferSwitch(long index, ASIOBool directProcess)
{
    (void)directProcess;
    if (Session* session = g_session.load()) {
        session->Switch(index, nullptr);
    }
}

void Session::OnSampleRateDidChange(ASIOSampleRate rate)
{
    (void)rate;
}

long Session::OnAsioMessage(long selector, long value, void* message, double* opt)
{
    (void)value;
    (void)message;
    (void)opt;
    Session* session = g_session.load();
    switch (selector) {
    case kAsioSupportsTimeInfo:
        return 1;
    case kAsioResetRequest:
        if (session != nullptr) {
            session->m_resetRequests.fetch_add(1);
        }
        return 1;
    case kAsioBufferSizeChange:
        if (session != nullptr) {
            session->m_bufferSizeChanges.fetch_add(1);
        }
        return 0;  // not taken on the fly: the reset request that follows reopens
    default:
        return 0;
    }
}

ASIOTime* Session::OnBufferSwitchTimeInfo(ASIOTime* params, long index, ASIOBool directProcess)
{
    (void)directProcess;
    if (Session* session = g_session.load()) {
        session->Switch(index, params);
    }
    return nullptr;
}

bool Session::WriteWav(const std::string& path, uint32_t sampleRate) const
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    const uint32_t channels = static_cast<uint32_t>(m_inputs);
    size_t frames = 0;
    for (const auto& recording : m_recordings) {
        frames = frames == 0 ? recording.size() : std::min(frames, recording.size());
    }
    const uint32_t dataBytes = static_cast<uint32_t>(frames * channels * 4);
    std::fwrite("RIFF", 1, 4, file);
    Put32(file, 36 + dataBytes);
    std::fwrite("WAVEfmt ", 1, 8, file);
    Put32(file, 16);
    Put16(file, 1);  // PCM
    Put16(file, static_cast<uint16_t>(channels));
    Put32(file, sampleRate);
    Put32(file, sampleRate * channels * 4);
    Put16(file, static_cast<uint16_t>(channels * 4));
    Put16(file, 32);
    std::fwrite("data", 1, 4, file);
    Put32(file, dataBytes);
    for (size_t frame = 0; frame < frames; ++frame) {
        for (uint32_t channel = 0; channel < channels; ++channel) {
            Put32(file, static_cast<uint32_t>(m_recordings[channel][frame]));
        }
    }
    return std::fclose(file) == 0;
}

}  // namespace asiohost
