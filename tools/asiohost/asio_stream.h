// The ASIO host's stream against a machine host, on the wall clock, as a DAW
// streams: the driver loaded through COM and initialised, buffers for the
// first N inputs and outputs, started; once a second a line with the rate,
// the buffer size, the buffer switches done and missed and each input's peak
// level. A reset request from the driver (its buffer size or rate changed
// under it) is taken as a DAW takes it: stop, dispose the buffers, release
// the driver, load and initialise it again and make the buffers at its
// preferred size and current rate, then stream on.
//
// With `verify`, every output plays LoopCheck's signal and every input is
// held against it bit for bit (the device must loop its outputs back); the
// loop's delay less the device's own wire is the round trip the driver
// reports as input + output latency.
#pragma once

#include <cstdint>
#include <string>

namespace asiohost {

struct StreamOptions {
    long bufferSize = 0;    // the first open's size; 0: the driver's preferred one
    int seconds = 0;        // 0: until SIGINT or SIGTERM (or a kill)
    int channels = 2;       // inputs and outputs each, from the first
    bool verify = false;
    uint32_t wireFrames = 64;  // the device's own loop from DAC to ADC
};

// Exit status: 0 when the stream ran with no position fault (and, with
// verify, every checked frame was right and the loop agreed), 1 when not.
int RunStream(const std::u16string& driverName, const StreamOptions& options);

}  // namespace asiohost
