// Lumoi2DRV, the USB audio streaming driver of the Lumo i2: what the machine's
// binding table (the INF files' stand-in) needs to load it.
#pragma once

#include <wdm.h>

// The driver image's entry point (DriverEntry).
DRIVER_INITIALIZE CntrlDriverEntry;

// The child device this driver enumerates; the WaveRT driver binds to it.
#define CNTRL_CHILD_HARDWARE_ID u"ZOV\\LUMOi2_01"
