// What ZovMidiport's tests share: a machine with the USB host controller and
// a simulated Lumo i2 plugged in, UsbCommon hosted on the device's MIDI
// function, ports that record what reaches them, and MIDI byte helpers.
#pragma once

#include "midi_encoder.h"
#include "usb_common.h"
#include "usb_test_adapter.h"

#include "clock.h"
#include "debug_log.h"
#include "host_controller.h"
#include "lumo_device.h"
#include "machine.h"
#include "pool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace miditest {

// The hardware id of the device's MIDI function.
std::u16string MidiHardwareId(const sim::LumoDeviceConfig& config);

// Every pool tag of the driver.
inline constexpr ULONG kDriverTags[] = {TAG_USB_OBJECT, TAG_USB_DESCRIPTOR, TAG_REQUEST,
                                        TAG_INSTANCE_STRING, TAG_MINIPORT, TAG_STREAM};

using Packet = std::array<UCHAR, 4>;

// F0, `length` - 2 data bytes from `seed`, F7.
std::vector<UCHAR> SysEx(size_t length, unsigned seed);
// The data format a kernel-streaming client connects a MIDI pin with.
KSDATAFORMAT MidiPinFormat();
// The MIDI bytes a stream of event packets carries (any cable).
std::vector<UCHAR> MidiBytesOf(const std::vector<Packet>& packets);
// Event packets of a byte stream through a fresh encoder that never refuses.
std::vector<Packet> Encode(UCHAR cable, const std::vector<UCHAR>& bytes);

// A port that keeps what UsbCommon delivers to it.
class RecordingPort : public IUsbMidiPort {
public:
    VOID ReceivePacket(const UCHAR* Packet) override;
    std::vector<Packet> Packets() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<Packet> m_packets;
};

sim::LumoDeviceConfig InstantMidi();

class UsbMidiTest : public ::testing::Test {
protected:
    explicit UsbMidiTest(const sim::LumoDeviceConfig& config = InstantMidi());

    platform::Clock& Clock() { return machine.GetKernel().GetClock(); }
    platform::Pool& Pool() { return machine.GetKernel().GetPool(); }
    platform::DebugLog& Log() { return machine.GetKernel().Log(); }
    platform::usb::HostController& Usb() { return machine.Usb(); }
    void RunMs(LONGLONG ms) { Clock().AdvanceMs(ms); }

    PDEVICE_OBJECT MidiPdo();
    PTEST_ADAPTER_EXTENSION Adapter() { return TestAdapterOf(MidiPdo()); }
    UsbCommon* Common() { return Adapter() != nullptr ? Adapter()->Usb : nullptr; }
    size_t DriverAllocations();

    // Queues the bytes' packets on `cable` as the render side does, waiting
    // for the pump whenever the queue is full.
    void Send(UCHAR cable, const std::vector<UCHAR>& bytes);

    sim::LumoDevice device;
    platform::Machine machine;
    unsigned port = 0;
};

}  // namespace miditest
