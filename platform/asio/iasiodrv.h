// IASIO: the interface an ASIO driver's COM object offers its host. Hosts
// create the driver with CoCreateInstance, asking for the interface by the
// driver's own class identifier, and call it through this vtable: IUnknown's
// three methods, then the ASIO methods in the order below. The methods use
// the platform's method calling convention (__thiscall on 32-bit x86; one
// convention on x64).
#pragma once

#include <objbase.h>

#include "asio.h"

struct IASIO : public IUnknown {
    // sysHandle: the host's main window on Windows. ASIOTrue when the driver is ready.
    virtual ASIOBool init(void* sysHandle) = 0;
    virtual void getDriverName(char* name) = 0;  // up to 32 characters
    virtual long getDriverVersion() = 0;
    virtual void getErrorMessage(char* string) = 0;  // up to 124 characters
    virtual ASIOError start() = 0;
    virtual ASIOError stop() = 0;
    virtual ASIOError getChannels(long* numInputChannels, long* numOutputChannels) = 0;
    virtual ASIOError getLatencies(long* inputLatency, long* outputLatency) = 0;
    // granularity -1: powers of two between minSize and maxSize.
    virtual ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) = 0;
    virtual ASIOError canSampleRate(ASIOSampleRate sampleRate) = 0;
    virtual ASIOError getSampleRate(ASIOSampleRate* sampleRate) = 0;
    virtual ASIOError setSampleRate(ASIOSampleRate sampleRate) = 0;
    // numSources: in, the room in `clocks`; out, the sources there are.
    virtual ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) = 0;
    virtual ASIOError setClockSource(long reference) = 0;
    // The pair refers to the current block: the position of its first sample
    // (0 in the first buffer switch after start) and the system time at which
    // it was handled, as bufferSwitchTimeInfo's AsioTimeInfo gives them.
    virtual ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) = 0;
    virtual ASIOError getChannelInfo(ASIOChannelInfo* info) = 0;
    virtual ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                    ASIOCallbacks* callbacks) = 0;
    virtual ASIOError disposeBuffers() = 0;
    virtual ASIOError controlPanel() = 0;
    virtual ASIOError future(long selector, void* opt) = 0;
    virtual ASIOError outputReady() = 0;
};
