// The example driver: a two-device stack in one driver.
//
//     upper device (filter-like)   forwards IRP_MJ_DEVICE_CONTROL down and
//          |                       adjusts the answer in its completion routine
//     lower device "\Device\ExampleLower"
//                                  answers at once, or queues the request and
//                                  answers from a timer DPC
//
// Both requests take a ULONG and return a ULONG: the lower device doubles the
// value, the upper device adds EXAMPLE_UPPER_ADJUSTMENT on the way back.
#pragma once

#include <wdm.h>

#define IOCTL_EXAMPLE_READ_VALUE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define IOCTL_EXAMPLE_READ_VALUE_LATER CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)

#define EXAMPLE_UPPER_ADJUSTMENT 1
// How long the lower device holds a request sent with IOCTL_EXAMPLE_READ_VALUE_LATER.
#define EXAMPLE_PENDING_DELAY_MS 10

DRIVER_INITIALIZE ExampleDriverEntry;
