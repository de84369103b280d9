// Starting and stopping the streams.
//
// The isochronous engine (stream objects, feedback, capture and playback
// URBs) is not part of this driver yet. What a start does on the USB side
// before the first stream URB, it does: the streaming interfaces go to their
// streaming setting and the clock takes the status page's rate. No stream
// URB is sent and Streaming stays FALSE.
#include "cntrldrv.h"

NTSTATUS
CUsbCommon::StartStreaming()
{
    if (Streaming) {
        StopStreaming();
    }
    InterlockedExchange(&Stopping, 0);
    SelectStreamingInterfaces();
    // A clock that refused the rate does not stop the start.
    UsbSetSamplerate(StatusPage->SampleRate);
    return STATUS_SUCCESS;
}

VOID
CUsbCommon::StopStreaming()
{
    if (StatusPage != NULL) {
        StatusPage->AsioAliveCountdown = 0;
    }
    InterfacesSelected = FALSE;
    DeselectStreamingInterfaces();
    InterlockedExchange(&Stopping, 1);
}
