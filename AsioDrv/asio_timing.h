// Where the frames of the ASIO loop sit, and so what the driver reports as
// its latencies. All of it follows from the rate, the buffer size and the
// playback URB count the engine runs, because the start is laid out so that
// the loop never moves afterwards:
//
// - the engine enables the ASIO channels before it builds the first URBs of
//   fresh streams, so capture frame 0 is the first sample of every input
//   ring and the first playback URBs already take from the output rings;
// - capture and playback begin on one bus frame: a start held up past the
//   frame it planned goes again, with the output rings given back what its
//   playback URBs took, however long the starting thread was held;
// - each output ring starts with `primeFrames` of silence, enough that the
//   engine never finds it short of a period while the host's buffer switches
//   come within their deadline (below). A period mixed from a short ring
//   would go out silent and lengthen the loop for good.
//
// The loop is then exactly the prime plus the frames the device plays from
// its own FIFO before its converter starts (it waits for 1 ms of audio), on
// top of the device's analogue path, which is the device's own.
#pragma once

#include <windows.h>

struct AsioTiming {
    long primeFrames = 0;    // silence in each output ring at start
    long inputLatency = 0;   // a buffer and a capture URB
    long outputLatency = 0;  // the rest of the loop
    // The drift controller's reference: in the loop as laid out, no output
    // ring is ever fuller than this when the worker writes to it. A ring a
    // whole buffer above it for a whole window holds audio a late switch
    // left behind (the engine mixed silence meanwhile), and a buffer goes.
    long targetFill = 0;
};

// The milliseconds a host's buffer switch may take before its output is
// needed: one buffer's duration in whole milliseconds, at least 1.
long AsioSwitchDeadlineMs(ULONG rate, long bufferSize);

// Frames the device clock makes from the first playback packet until the
// converter plays the first of them: the device starts playing once its FIFO
// holds 1 ms of audio (rate / 1000 frames, rounded up), and the engine's first
// packets carry rate / 8000 frames with the remainder spread as its packet
// table spreads it. Exact at rates that are whole frames per microframe; at
// the others the device clock's phase moves it by one frame either way.
long DeviceStartFrames(ULONG rate);

// `devices`: how many devices carry the host's channels. With more than one
// the switches wait for every device's input, while the notifications come
// from one of them: another device's capture of the same frame may complete
// just after it, and its switch then waits for the next notification. The
// prime covers that millisecond too.
AsioTiming ComputeAsioTiming(ULONG rate, long bufferSize, ULONG playbackUrbs, int devices = 1);

// The worker's figures for a start (b = buffer size, r = rate): l buffers
// per millisecond (the least l with l x b x 1000 >= r), at most m = l + 1
// switches per notification, the output rings' target and ceiling (target
// plus l + 2 buffers), and the drift controller's window: a quarter second
// of switches, at least 32.
struct AsioWorkerPlan {
    long buffersPerMs = 1;
    long maxSwitches = 2;
    AsioTiming timing;
    long maxFill = 0;
    long window = 32;
};

AsioWorkerPlan ComputeAsioWorkerPlan(ULONG rate, long bufferSize, ULONG playbackUrbs, int devices = 1);

// What one notification runs.
struct AsioSwitchDecision {
    long switches = 0;
    // Input frames dropped first (the host fell too far behind to catch up).
    long droppedFrames = 0;
    // Output only: the pending-frame counter goes back to this (-1: it is
    // only lowered by the switches run).
    long pendingReset = -1;
};

// With inputs, from the least fill of the input rings: whole buffers, but
// never more than 2m; the oldest audio beyond that goes.
AsioSwitchDecision DecideInputSwitches(long inputFill, long bufferSize, long maxSwitches);
// Outputs only, from the engine's pending frames: at most m switches; more
// than 10 buffers behind (the host stalled), the counter starts again from m
// buffers rather than run a burst of switches.
AsioSwitchDecision DecideOutputSwitches(long pendingFrames, long bufferSize, long maxSwitches);
