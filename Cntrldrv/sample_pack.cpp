// 3-byte wire samples to 32-bit samples and back. Runs in the completion
// routines for every sample that crosses the bus.
#include "sample_pack.h"

VOID
UnpackSamples24(
    PLONG Destination,
    const UCHAR* Source,
    ULONG Samples
    )
{
    for (ULONG i = 0; i < Samples; i++) {
        ULONG value = (static_cast<ULONG>(Source[0]) << 8) | (static_cast<ULONG>(Source[1]) << 16) |
                      (static_cast<ULONG>(Source[2]) << 24);
        Destination[i] = static_cast<LONG>(value);
        Source += 3;
    }
}

VOID
PackSamples24(
    PUCHAR Destination,
    const LONG* Source,
    ULONG Samples
    )
{
    for (ULONG i = 0; i < Samples; i++) {
        ULONG value = static_cast<ULONG>(Source[i]);
        Destination[0] = static_cast<UCHAR>(value >> 8);
        Destination[1] = static_cast<UCHAR>(value >> 16);
        Destination[2] = static_cast<UCHAR>(value >> 24);
        Destination += 3;
    }
}
