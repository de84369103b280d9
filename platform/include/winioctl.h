// Device I/O control codes for user-mode callers of DeviceIoControl.
#pragma once

#include "devioctl.h"
