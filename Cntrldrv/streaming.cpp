// Starting and stopping streaming, and the changes that go through a stop
// and a start (period size). Everything here runs at PASSIVE_LEVEL; starts
// and stops are serialised by the engine's stop mutex, which is recursive,
// so a start may stop first and a buffer-size change may stop and start.
// Code that holds the settings mutex may stop streaming; nothing that holds
// the stop mutex takes the settings mutex.
#include "cntrldrv.h"

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::StartStreaming()
{
    PAGED_CODE();
    // The rate of the last start: what the device's clock runs at.
    ULONG previousRate;
    ASIO_OUTPUT_READS outputReads;
    NTSTATUS status;

    // Starts come from commands, child messages and applies on their own
    // threads: under the stop mutex no start meets another start or a stop
    // halfway, which would leave a second set of streams in flight.
    if (KeWaitForSingleObject(&StopMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        return STATUS_UNSUCCESSFUL;
    }
    previousRate = StreamRate;
    if (Streaming) {
        StopStreaming();
    }
    // What the ASIO output rings hold before the first playback URB takes
    // from them: a start that goes again gives it back, so the host's prime
    // is whole at every try.
    Router.SaveAsioOutputReads(&outputReads, StatusPage);
    for (ULONG attempt = 1;; attempt++) {
        status = PrepareStreams();
        if (!NT_SUCCESS(status)) {
            goto Done;
        }
        if (PlaybackStream == NULL && CaptureStream == NULL && FeedbackStream == NULL) {
            status = SelectStreamingInterfaces();
            if (!NT_SUCCESS(status)) {
                DeselectStreamingInterfaces();
                goto Done;
            }
        }
        // A clock that refused the rate does not stop the start: the streams
        // go back to the rate the device kept.
        if (!NT_SUCCESS(UsbSetSamplerate(StreamRate)) && previousRate != 0 && previousRate != StreamRate) {
            Settings.SampleRate = static_cast<LONG>(previousRate);
            status = PrepareStreams();
            if (!NT_SUCCESS(status)) {
                goto Done;
            }
        }
        // The streams did not begin on one frame (the starting thread was
        // held up past it): they were stopped, and go again.
        status = UsbStartStream(attempt < START_ATTEMPTS);
        if (status != STATUS_RETRY) {
            break;
        }
        Counters.StartRetries++;
        Router.RestoreAsioOutputReads(&outputReads, StatusPage);
    }

Done:
    KeReleaseMutex(&StopMutex, FALSE);
    return status;
}

_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::StopStreaming()
{
    PAGED_CODE();
    if (KeWaitForSingleObject(&StopMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        return;
    }
    // Routed audio does not outlive the streams that carried it.
    if (ReadBooleanNoFence(&PlaybackRunning)) {
        Router.ClearLoopback();
    }
    if (StatusPage != NULL) {
        InterlockedExchange(&StatusPage->AsioAliveCountdown, 0);
    }
    FreeReturnedKeptStreams();
    // A stop already under way on this engine (a nested call from its own
    // teardown) leaves the streams to it.
    if (InterlockedCompareExchange(&StopUnderWay, 1, 0) == 0) {
        StopStream(&PlaybackStream);
        StopStream(&CaptureStream);
        StopStream(&FeedbackStream);
        if (StatusPage != NULL) {
            RtlZeroMemory(StatusPage->OutputPeaks, sizeof(StatusPage->OutputPeaks));
            RtlZeroMemory(StatusPage->InputPeaks, sizeof(StatusPage->InputPeaks));
        }
        InterlockedExchange(&StopUnderWay, 0);
    }
    InterfacesSelected = FALSE;
    if (PlaybackStream == NULL && CaptureStream == NULL && FeedbackStream == NULL) {
        DeselectStreamingInterfaces();
    }
    Streaming = FALSE;
    // A stop asked for cancels a restart still owed.
    RestartOwed = FALSE;
    InterlockedExchange(&Stopping, 1);
    KeReleaseMutex(&StopMutex, FALSE);
}

_IRQL_requires_(PASSIVE_LEVEL)
NTSTATUS
CUsbCommon::SetBufferSize(
    ULONG Frames
    )
{
    PAGED_CODE();
    BOOLEAN wasStreaming;
    NTSTATUS status;

    // It writes and saves the settings block: the settings mutex first,
    // then the stop mutex.
    AcquireSettings();
    wasStreaming = Streaming || RestartOwed;
    if (Streaming) {
        StopStreaming();
    }
    if (Frames < CNTRL_MIN_BUFFER_SIZE) {
        Frames = CNTRL_MIN_BUFFER_SIZE;
    } else if (Frames > CNTRL_MAX_BUFFER_SIZE) {
        Frames = CNTRL_MAX_BUFFER_SIZE;
    }
    Settings.BufferSize = static_cast<LONG>(Frames);
    if (StatusPage != NULL) {
        StatusPage->BufferSize = Frames;
    }
    status = PrepareStreams();
    if (SettingsLoaded) {
        SaveRegistry(&Settings, sizeof(Settings));
    }
    if (NT_SUCCESS(status) && wasStreaming) {
        status = StartStreaming();
        // The clients' FIFOs held periods of the old size.
        Router.ResetActiveClientFifos();
    }
    RestartOwed = wasStreaming && !Streaming;
    ReleaseSettings();
    return status;
}

VOID
CUsbCommon::ResetPendingPeriods(
    BOOLEAN Restart
    )
{
    KIRQL irql;

    // The capture completion sets and takes the flag under its direction's
    // lock, on another thread.
    KeAcquireSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), &irql);
    CapturePeriodReady = FALSE;
    KeReleaseSpinLock(Router.DirectionLock(CLIENT_DIRECTION_INPUT), irql);
    KeAcquireSpinLock(Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), &irql);
    PlaybackPeriodNeeded = FALSE;
    KeReleaseSpinLock(Router.DirectionLock(CLIENT_DIRECTION_OUTPUT), irql);
    if (Restart) {
        StartStreaming();
    }
}

//
// Restarts the engine does itself.
//

static IO_WORKITEM_ROUTINE RestartStreamsWorker;

_IRQL_requires_max_(DISPATCH_LEVEL)
VOID
CUsbCommon::QueueStreamRestart()
{
    KIRQL irql;
    BOOLEAN queue = FALSE;

    if (RestartWorkItem == NULL) {
        return;
    }
    // The flag and the event change together, so a close that finds the
    // event set knows nothing is queued.
    KeAcquireSpinLock(&RestartLock, &irql);
    if (!RestartsClosed && !RestartQueued) {
        RestartQueued = TRUE;
        KeClearEvent(&RestartIdle);
        queue = TRUE;
    }
    KeReleaseSpinLock(&RestartLock, irql);
    if (queue) {
        IoQueueWorkItem(RestartWorkItem, RestartStreamsWorker, DelayedWorkQueue, this);
    }
}

static VOID
RestartStreamsWorker(
    PDEVICE_OBJECT DeviceObject,
    PVOID Context
    )
{
    CUsbCommon* engine = static_cast<CUsbCommon*>(Context);
    KIRQL irql;

    UNREFERENCED_PARAMETER(DeviceObject);
    engine->RestartDwindledStreams();
    KeAcquireSpinLock(&engine->RestartLock, &irql);
    engine->RestartQueued = FALSE;
    KeSetEvent(&engine->RestartIdle, IO_NO_INCREMENT, FALSE);
    KeReleaseSpinLock(&engine->RestartLock, irql);
}

// Under the stop mutex, so it meets no other start or stop halfway; a stream
// that has recovered meanwhile, or streaming that stopped, is left alone.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::RestartDwindledStreams()
{
    PAGED_CODE();
    if (KeWaitForSingleObject(&StopMutex, Executive, KernelMode, FALSE, NULL) != STATUS_SUCCESS) {
        return;
    }
    // The counts move under the completions on other processors.
    if (!RestartsClosed && Streaming &&
        ((PlaybackStream != NULL && ReadNoFence(&PlaybackStream->InFlight) < 2) ||
         (CaptureStream != NULL && ReadNoFence(&CaptureStream->InFlight) < 2))) {
        if (NT_SUCCESS(StartStreaming())) {
            ResetPendingPeriods(FALSE);
            Router.ResetActiveClientFifos();
        }
        Counters.StreamRestarts++;
    }
    KeReleaseMutex(&StopMutex, FALSE);
}

// Teardown: no restart is queued from here on, and one queued or running
// has finished when this returns.
_IRQL_requires_(PASSIVE_LEVEL)
VOID
CUsbCommon::CloseStreamRestarts()
{
    KIRQL irql;

    PAGED_CODE();
    KeAcquireSpinLock(&RestartLock, &irql);
    RestartsClosed = TRUE;
    KeReleaseSpinLock(&RestartLock, irql);
    KeWaitForSingleObject(&RestartIdle, Executive, KernelMode, FALSE, NULL);
}
