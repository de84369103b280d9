// An ASIO host session on Lumoi2Asio for the WaveRT tests, behind a plain
// interface: the ASIO driver's COM headers and the kernel-side PortCls
// headers the WaveRT fixture needs cannot meet in one source file.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace wavertest {

class AsioClient {
public:
    // The sample the host plays on an output channel at a frame of its stream.
    using Source = int32_t (*)(int channel, uint64_t frame);

    AsioClient();
    ~AsioClient();
    AsioClient(const AsioClient&) = delete;
    AsioClient& operator=(const AsioClient&) = delete;

    // Registers the driver (regsvr32 in a process of its own), then loads and
    // initialises it in the calling thread's process.
    bool Load();
    // Six channels each way at `bufferSize` frames.
    bool Start(long bufferSize, Source source);
    // Waits (wall time) until the driver's worker took what it was handed.
    void Settle();
    bool Stop();
    void ClearRecordings();
    std::vector<int32_t> Recording(int channel) const;
    int PositionFaults() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace wavertest
