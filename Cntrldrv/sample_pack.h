// The wire's 3-byte samples and the engine's 32-bit samples.
//
// A wire sample is 24 bits, lowest byte first. Inside the engine it is a
// left-justified 32-bit sample: the three wire bytes are its bytes 1..3 and
// byte 0 is 0, so 12 34 56 on the wire is 00 12 34 56 in memory.
#pragma once

#include <wdm.h>

// Unpacks Samples wire samples from Source into 32-bit samples at Destination.
VOID UnpackSamples24(PLONG Destination, const UCHAR* Source, ULONG Samples);

// Packs Samples 32-bit samples into wire samples: each sample's top 24 bits.
VOID PackSamples24(PUCHAR Destination, const LONG* Source, ULONG Samples);
