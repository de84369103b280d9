// What the USB stack's tests share: a machine with the host controller and a
// simulated Lumo i2 plugged in (its two functions bound to the test function
// driver), URBs a test sends down its own IRPs, and isochronous streams that
// keep URBs going the way a streaming driver does.
#pragma once

#include <usbdlib.h>

#include "clock.h"
#include "host_controller.h"
#include "lumo_device.h"
#include "machine.h"
#include "usb_function_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <vector>

namespace usbtest {

inline constexpr char16_t kAudioHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_00";
inline constexpr char16_t kMidiHardwareId[] = u"USB\\VID_2F3A&PID_0102&MI_03";

// A URB of the test's, sent in an IRP of its own to `target` and completed to
// a routine that records the outcome and may send it again (onComplete).
class AsyncUrb {
public:
    AsyncUrb(PDEVICE_OBJECT target, size_t urbBytes, size_t dataBytes = 0);
    ~AsyncUrb();
    AsyncUrb(const AsyncUrb&) = delete;
    AsyncUrb& operator=(const AsyncUrb&) = delete;

    PURB Urb() { return reinterpret_cast<PURB>(m_urb.data()); }
    PUCHAR Data() { return m_data.data(); }
    size_t DataSize() const { return m_data.size(); }
    PIRP Irp() const { return m_irp; }

    NTSTATUS Submit();
    // Acquire: once false, what the completion recorded is visible here.
    bool Pending() const { return m_pending.load(std::memory_order_acquire); }
    NTSTATUS Status() const { return m_status; }
    USBD_STATUS UrbStatus() { return Urb()->UrbHeader.Status; }
    ULONG Completions() const { return m_completions; }
    ULONGLONG CompletedAt() const { return m_completedAt; }
    KIRQL CompletionIrql() const { return m_completionIrql; }

    std::function<void(AsyncUrb&)> onComplete;

private:
    static NTSTATUS Completion(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);

    PDEVICE_OBJECT m_target;
    PIRP m_irp;
    std::vector<ULONGLONG> m_urb;  // 8-byte aligned
    std::vector<UCHAR> m_data;
    std::atomic<bool> m_pending{false};
    ULONG m_submissions = 0;
    NTSTATUS m_status = STATUS_PENDING;
    ULONG m_completions = 0;
    ULONGLONG m_completedAt = 0;
    KIRQL m_completionIrql = PASSIVE_LEVEL;
};

// An isochronous URB of `lengths.size()` packets: IN packets each get a
// slot of the pipe's maximum packet size, OUT packets the given lengths.
// ASAP unless `startFrame` is given.
void BuildIsoUrb(AsyncUrb& urb, const USBD_PIPE_INFORMATION& pipe, std::span<const ULONG> lengths,
                 std::optional<ULONG> startFrame = std::nullopt);
size_t IsoUrbBytes(ULONG packets);
void BuildBulkUrb(AsyncUrb& urb, const USBD_PIPE_INFORMATION& pipe, ULONG length);

// URBs kept going on one isochronous pipe, each resent from its completion
// routine as a streaming driver does.
class IsoStream {
public:
    // IN: packets of the pipe's maximum size. OUT: `nextPacket` fills one
    // packet and answers its length.
    using PacketSource = std::function<ULONG(PUCHAR data)>;
    IsoStream(PDEVICE_OBJECT target, const USBD_PIPE_INFORMATION& pipe, ULONG urbCount, ULONG packetsPerUrb,
              PacketSource nextPacket = {});
    ~IsoStream();

    void Start();
    // No more resubmissions; cancels what is pending and lets the bus run
    // until it is back (advancing virtual time, or waiting in real time).
    void Stop(platform::Clock& clock);

    // Every packet that came back, in order.
    std::vector<ULONG> lengths;
    std::vector<USBD_STATUS> statuses;
    std::vector<UCHAR> received;  // IN: the bytes of the packets, packed together
    std::vector<ULONG> startFrames;
    std::vector<ULONGLONG> completedAt;
    std::vector<NTSTATUS> irpStatuses;

private:
    void Fill(AsyncUrb& urb);
    void Collect(AsyncUrb& urb);

    USBD_PIPE_INFORMATION m_pipe;
    ULONG m_packets;
    PacketSource m_nextPacket;
    std::atomic<bool> m_running{false};  // read by the completions
    std::vector<std::unique_ptr<AsyncUrb>> m_urbs;
};

// A machine with the host controller, the test function driver bound to the
// Lumo i2's audio and MIDI functions, and the device plugged in.
class UsbBusTest : public ::testing::Test {
protected:
    // `usbCapture`: record the bus into this file (MachineOptions::usbCapture).
    explicit UsbBusTest(const sim::LumoDeviceConfig& config = {},
                        platform::TimeMode timeMode = platform::TimeMode::Virtual,
                        const std::filesystem::path& usbCapture = {}, bool deviceKeepsWallClock = false);
    ~UsbBusTest() override;

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    void RunMicroframes(ULONG count) { Clock().Advance(count * 1250); }
    void RunMs(ULONG ms) { Clock().AdvanceMs(ms); }

    PDEVICE_OBJECT AudioPdo() const;
    PDEVICE_OBJECT MidiPdo() const;
    PFUNCTION_EXTENSION Audio() const { return FunctionExtensionOf(AudioPdo()); }
    PFUNCTION_EXTENSION Midi() const { return FunctionExtensionOf(MidiPdo()); }

    NTSTATUS Sync(PFUNCTION_EXTENSION function, PURB urb) { return UsbTestSubmitUrbSync(function->LowerDevice, urb); }
    // SELECT_INTERFACE; the pipes of the new setting (empty on failure).
    std::vector<USBD_PIPE_INFORMATION> SelectAlternate(PFUNCTION_EXTENSION function, UCHAR interfaceNumber,
                                                       UCHAR alternateSetting, NTSTATUS* status = nullptr);
    // A class request through the audio function, as the streaming driver sends it.
    NTSTATUS ClassRequestOut(USHORT value, USHORT index, std::vector<UCHAR> data, UCHAR reservedBits = 0,
                             USBD_STATUS* urbStatus = nullptr);
    NTSTATUS SetSampleRate(ULONG rate, USBD_STATUS* urbStatus = nullptr);

    // The device outlives the machine, whose host controller unplugs it at the end.
    sim::LumoDevice device;
    platform::Machine machine;
    platform::usb::HostController* hc;
    unsigned port = 0;
};

}  // namespace usbtest
