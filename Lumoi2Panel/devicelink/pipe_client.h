// The control panel's side of the ASIO driver's pipe: when the panel changes
// the device's rate or buffer size, a host that has the ASIO driver loaded
// must reset, and the driver's pipe server tells it.
//
// One message is exactly 20 bytes, ASCII text and zero bytes after it, over
// a connection of its own: "sr" + rate in Hz, "lc" + buffer size in frames.
// Without an ASIO driver listening the message is dropped; nothing is
// reported either way. Message thread only.
#pragma once

#include <cstdint>
#include <string_view>

inline constexpr char16_t kAsioPipeClientName[] = u"\\\\.\\mgcx\\RQQFp8Ebqw828";
inline constexpr size_t kPipeMessageBytes = 20;

// Opens the pipe, writes the text and zeros up to 20 bytes in one write and
// closes. A server busy with the message before gets up to 200 ms to take
// this one; no server at all fails at once. True when the 20 bytes were
// written (callers need not look); a text of more than 19 characters is
// never sent.
bool sendPipeMessage(std::string_view text);
// "lc" + frames; true.
bool sendPipeBufferSize(uint32_t frames);
// "sr" + the rate as a whole number of Hz.
bool sendPipeSampleRate(uint32_t rate);

// The panel's order of work for its menus. The rate goes to the device
// first and the "sr" message follows whatever its result (the answer is the
// device's); the buffer size likewise, and "lc" goes twice, since a server
// still busy with the first copy may miss it.
bool changeSampleRate(uint32_t rate);
bool changeBufferSize(uint32_t frames);
