// NTSTATUS to Win32 error codes, and the calling thread's last error.
#pragma once

#include <windows.h>

// What ntdll's RtlNtStatusToDosError answers for the statuses that drivers
// and the platform return; ERROR_MR_MID_NOT_FOUND for any other.
ULONG RtlNtStatusToDosError(NTSTATUS Status);

namespace platform::user {

// A call that fails with `status` leaves its Win32 error as the last error.
void SetLastNtError(NTSTATUS status);

}  // namespace platform::user
