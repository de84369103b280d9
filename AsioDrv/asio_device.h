// The ASIO driver's process-wide device layer: it opens every Lumoi2DRV
// device that passes the handshake once for the driver object, maps the
// ASIO-side status page, and offers what the driver object, the worker and
// the pipe server use.
//
// With more than one device, one leads: the first opened, or the first that
// carries one of the host's channels when the host made none on the first
// (whose engine then runs no ASIO channel and completes no notification).
// The driver's commands, the status page, the notification requests and so
// the completion port go to the lead. ASIO channel c lives on the device opened
// (c / 6)th as that device's channel c % 6: its ring is registered there
// under that number, and it is started there.
//
// Every routine may be called from any thread (the host's, the worker, the
// pipe server's): the set is used under one lock, and the status page under
// another that orders each access with the page's unmapping.
#pragma once

#include "asio_handle_set.h"

#include "asio_ring.h"

#include <span>

// Open's answers.
#define ASIO_DEVICE_OPEN 1
#define ASIO_DEVICE_NONE (-1)
// Another ASIO client is alive on the device, or no memory.
#define ASIO_DEVICE_BUSY (-2)

// ASIO_DEVICE_OPEN, also when the devices are open already and the
// driver's own one still answers the handshake (a set that no longer does
// is closed and the devices are looked for again); else ASIO_DEVICE_NONE or
// ASIO_DEVICE_BUSY, and nothing stays open.
int AsioDeviceOpen();
// Unmaps the status page, closes every handle and forgets the set.
void AsioDeviceClose();
int AsioDeviceCount();
// Makes the device at `position` the lead: its status page is mapped in place
// of the previous lead's (the owner key becomes what that mapping answers,
// so before the shared memory is allocated). False when there is no such
// device or its page could not be mapped.
bool AsioDeviceSelectLead(int position);

// The owner key: the module handle at load, then what the status-page
// mapping answers.
void AsioDeviceSetOwnerKey(ULONGLONG ownerKey);
ULONGLONG AsioDeviceOwnerKey();

// The shared memory for `size` bytes (times the number of open devices, as
// every device may carry rings); NULL on failure.
PUCHAR AsioDeviceAllocateMemory(ULONG size);
// Gives the memory back; with `unmapStatusPage` the ASIO-side status page
// goes with it and the layer forgets it (only before a close: everything
// else keeps using the page).
bool AsioDeviceFreeMemory(bool unmapStatusPage = true);
// ring NULL unregisters. False when the device of the channel refused it or
// does not exist.
bool AsioDeviceRegisterRing(ULONG direction, LONG channel, PASIO_RING_HEADER ring);
// ASIO_CMD_START (start) or stop for the channels on each device that has
// some. False when a device refused or a channel has no device.
//
// A start asks every device after the first to begin its fresh streams on
// the bus frame the first one's begin on, so that one period of the host's
// is one period of every device's. `startFrames` (DeviceHandleSet::kMaxHandles
// entries, or NULL) receives by position the frame each device's streams
// begin on: 0 for a device without channels, or one that began none or could
// not plan one.
bool AsioDeviceStartChannels(bool start, std::span<const LONG> inputChannels, std::span<const LONG> outputChannels,
                             ULONG* startFrames = nullptr);
// The rate sequence on every open device: whether all took the rate.
bool AsioDeviceChangeRate(ULONG oldRate, ULONG newRate);

// SETTINGS_CMD_GET_BUFFER_SIZE (0 when it cannot be read).
ULONG AsioDeviceGetBufferSize();
// SETTINGS_CMD_SET_BUFFER_SIZE on every open device, refuse flag 0.
bool AsioDeviceSetBufferSize(ULONG frames);
// The status page's rate when mapped, else the settings block's, else 0.
ULONG AsioDeviceSampleRate();
ULONG AsioDevicePlaybackUrbCount();
void AsioDeviceWritePlaybackUrbCount(ULONG urbCount);

// The status page; each does nothing (or answers -1 / 0) while it is not mapped.
LONG AsioStatusBufferSize();
// What the engine runs (0 while the page is not mapped).
ULONG AsioStatusPlaybackUrbCount();
LONG AsioStatusPendingFrames();
void AsioStatusLowerPendingFrames(LONG frames);
LONG AsioStatusExchangePendingFrames(LONG frames);
// Frames the engine played without ASIO's output (a ring short of a period),
// modulo 2^32; 0 without a status page.
ULONG AsioStatusOutputGapFrames();
void AsioStatusSetAlive(bool alive);
bool AsioStatusPageMapped();

// The lead device: the handle for the completion port, and its
// notification requests.
HANDLE AsioDeviceNotifyHandle();
DWORD AsioDeviceIssueNotify(ASIO_NOTIFY_RECORD* record);
