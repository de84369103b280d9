// The engine's requests on a started device: the clock with its stall
// retries, the feature units, alternate settings and the pipe table, reset
// pipe and the frame number, each checked in the device's request log.
#include "driver_test_support.h"

#include "lumo_descriptors.h"

#include <gmock/gmock.h>

namespace cntrltest {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const sim::SetupPattern kClockRequest{0x21, 0x01, 0x0100, 0x0100};

struct ClockCase {
    const char* name;
    std::uint32_t faults;
    sim::ControlFaultAction action;
    NTSTATUS status;
    size_t attempts;
    ULONG rateAfter;
};

void PrintTo(const ClockCase& param, std::ostream* os)
{
    *os << param.name;
}

class ClockRequestTest : public StartedDriverTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockRequestTest, RateChangesOnlyWhenTheDeviceTookItAndTheEventIsSignalledEitherWay)
{
    const ClockCase& param = GetParam();
    PKEVENT rateChanged = UserEventInSlot(EVENT_SLOT_RATE_CHANGED);
    if (param.faults != 0) {
        device.AddControlFault({kClockRequest, param.faults, param.action});
    }
    device.ClearSetupLog();
    Log().Clear();

    EXPECT_EQ(Engine()->UsbSetSamplerate(96000), param.status);

    std::vector<std::string> requests = Describe(device.SetupLog());
    EXPECT_EQ(requests.size(), param.attempts);
    EXPECT_THAT(requests, Each(std::string("21 01 0100 0100 0004: 00 77 01 00")));
    EXPECT_EQ(Log().Count("UsbSetSamplerate 96000\n"), 1u);
    EXPECT_EQ(Log().CountContaining("pUrb->UrbHeader.Status "), param.attempts);
    if (param.action == sim::ControlFaultAction::Stall) {
        EXPECT_EQ(Log().Count("pUrb->UrbHeader.Status C0000004  [C0000001]\n"),
                  std::min<size_t>(param.faults, param.attempts));
    }
    EXPECT_EQ(device.SampleRate(), param.rateAfter);
    EXPECT_EQ(State()->StatusPage->SampleRate, param.rateAfter);
    EXPECT_EQ(Engine()->Settings.SampleRate, static_cast<LONG>(param.rateAfter));
    EXPECT_EQ(KeReadStateEvent(rateChanged), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ClockRequestTest,
    ::testing::Values(ClockCase{"Accepted", 0, sim::ControlFaultAction::Stall, STATUS_SUCCESS, 1, 96000},
                      ClockCase{"StalledTwice", 2, sim::ControlFaultAction::Stall, STATUS_SUCCESS, 3, 96000},
                      ClockCase{"StalledTenTimes", 10, sim::ControlFaultAction::Stall, STATUS_SUCCESS, 11, 96000},
                      // The twelfth attempt would have gone through: there is none.
                      ClockCase{"StalledElevenTimes", 11, sim::ControlFaultAction::Stall, STATUS_DEVICE_DATA_ERROR,
                                11, 48000},
                      // Only a stall is worth asking again.
                      ClockCase{"TransactionError", 1, sim::ControlFaultAction::TransactionError,
                                STATUS_DEVICE_DATA_ERROR, 1, 48000}),
    [](const auto& info) { return std::string(info.param.name); });

class UsbEngineTest : public StartedDriverTest {};

struct FeatureCase {
    const char* name;
    ULONG unit;
    LONG value;
    ULONG channel;
    BOOLEAN mute;
    NTSTATUS status;
    const char* request;  // NULL: nothing goes to the device
};

TEST_F(UsbEngineTest, FeatureUnitRequestsAddressTheirUnitAndChannel)
{
    const FeatureCase cases[] = {
        // A mute goes to channel 0 whatever channel it is for.
        {"MuteUnit10", FEATURE_UNIT_10, 1, 3, TRUE, STATUS_SUCCESS, "21 01 0100 0a01 0001: 01"},
        {"UnmuteUnit14", FEATURE_UNIT_14, 0, 5, TRUE, STATUS_SUCCESS, "21 01 0100 0e01 0001: 00"},
        {"AnyValueMutes", FEATURE_UNIT_14, 7, 0, TRUE, STATUS_SUCCESS, "21 01 0100 0e01 0001: 01"},
        // A volume goes to channel n + 1, its low 16 bits little-endian.
        {"VolumeUnit10Channel0", FEATURE_UNIT_10, -256, 0, FALSE, STATUS_SUCCESS, "21 01 0201 0a01 0002: 00 ff"},
        {"VolumeUnit14Channel4", FEATURE_UNIT_14, 0x12345, 4, FALSE, STATUS_SUCCESS, "21 01 0205 0e01 0002: 45 23"},
        {"NoThirdUnit", 2, 0, 0, FALSE, STATUS_INVALID_PARAMETER, nullptr},
        {"NoSeventhChannel", FEATURE_UNIT_10, 0, 6, FALSE, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const FeatureCase& feature : cases) {
        SCOPED_TRACE(feature.name);
        device.ClearSetupLog();
        EXPECT_EQ(Engine()->SetFeatureUnitControl(feature.unit, feature.value, feature.channel, feature.mute),
                  feature.status);
        if (feature.request != nullptr) {
            EXPECT_THAT(Describe(device.SetupLog()), ElementsAre(feature.request));
        } else {
            EXPECT_THAT(device.SetupLog(), IsEmpty());
        }
    }
    EXPECT_TRUE(device.FeatureUnit(sim::kPlaybackFeatureUnitId).mute);
    EXPECT_EQ(device.FeatureUnit(sim::kPlaybackFeatureUnitId).volume[0], -256);
    EXPECT_TRUE(device.FeatureUnit(sim::kCaptureFeatureUnitId).mute);
    EXPECT_EQ(device.FeatureUnit(sim::kCaptureFeatureUnitId).volume[4], 0x2345);
}

TEST_F(UsbEngineTest, FeatureUnitRequestTheDeviceRefusesIsADataError)
{
    device.AddControlFault({{0x21, 0x01, 0x0205, 0x0e01}, 1, sim::ControlFaultAction::Stall});
    EXPECT_EQ(Engine()->SetFeatureUnitControl(FEATURE_UNIT_14, 0, 4, FALSE), STATUS_DEVICE_DATA_ERROR);
}

ULONG PipesOf(CUsbCommon* engine, UCHAR interfaceNumber)
{
    PUSBD_INTERFACE_INFORMATION record = engine->FindInterface(interfaceNumber);
    return record != nullptr ? record->NumberOfPipes : 0;
}

bool InPipeTable(CUsbCommon* engine, UCHAR endpointAddress)
{
    for (ULONG i = 0; i < engine->PipeCount; ++i) {
        if (engine->Pipes[i]->EndpointAddress == endpointAddress) {
            return true;
        }
    }
    return false;
}

TEST_F(UsbEngineTest, PipeTableFollowsTheSelectedSettings)
{
    // Streaming settings selected at start: the three streaming endpoints.
    EXPECT_EQ(Engine()->PipeCount, 3u);
    EXPECT_TRUE(InPipeTable(Engine(), sim::kPlaybackEndpoint));
    EXPECT_TRUE(InPipeTable(Engine(), sim::kFeedbackEndpoint));
    EXPECT_TRUE(InPipeTable(Engine(), sim::kCaptureEndpoint));
    const ULONG secondInterfacePipes = PipesOf(Engine(), 2);
    ASSERT_GT(secondInterfacePipes, 0u);

    ASSERT_EQ(Engine()->UsbSelectAlternateSetting(2, 0), STATUS_SUCCESS);
    EXPECT_EQ(PipesOf(Engine(), 2), 0u);
    EXPECT_EQ(Engine()->PipeCount, 3u - secondInterfacePipes);
    EXPECT_EQ(device.AlternateSetting(2), 0);

    // Settings and interfaces the configuration does not have: nothing is sent.
    device.ClearSetupLog();
    EXPECT_EQ(Engine()->UsbSelectAlternateSetting(1, 5), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Engine()->UsbSelectAlternateSetting(7, 0), STATUS_INVALID_PARAMETER);
    EXPECT_THAT(device.SetupLog(), IsEmpty());
}

TEST_F(UsbEngineTest, SettingTheDeviceRefusesLeavesTheInterfaceWithoutPipes)
{
    device.AddControlFault({{0x01, 0x0b, 0x0000, 0x0002}, 1, sim::ControlFaultAction::Stall});

    EXPECT_FALSE(NT_SUCCESS(Engine()->UsbSelectAlternateSetting(2, 0)));

    PUSBD_INTERFACE_INFORMATION record = Engine()->FindInterface(2);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->InterfaceNumber, 2);
    EXPECT_EQ(record->AlternateSetting, 0);
    EXPECT_EQ(record->NumberOfPipes, 0u);
    EXPECT_EQ(record->Length, GET_USBD_INTERFACE_SIZE(0));
    EXPECT_EQ(Engine()->PipeCount, PipesOf(Engine(), 1));

    // Stopping leaves interface 1 alone when interface 2 would not go back.
    device.AddControlFault({{0x01, 0x0b, 0x0000, 0x0002}, 1, sim::ControlFaultAction::Stall});
    device.ClearSetupLog();
    Engine()->StopStreaming();
    EXPECT_THAT(Describe(device.SetupLog()), ElementsAre("01 0b 0000 0002 0000"));
    EXPECT_EQ(device.AlternateSetting(1), 1);
}

// An isochronous endpoint has no halt to clear: the reset is the host's.
TEST_F(UsbEngineTest, ResetPipeOfAStreamingPipeResetsTheHostSide)
{
    PUSBD_PIPE_INFORMATION playback = nullptr;
    for (ULONG i = 0; i < Engine()->PipeCount; ++i) {
        if (Engine()->Pipes[i]->EndpointAddress == sim::kPlaybackEndpoint) {
            playback = Engine()->Pipes[i];
        }
    }
    ASSERT_NE(playback, nullptr);
    device.ClearSetupLog();

    EXPECT_EQ(Engine()->UsbResetPipe(playback), STATUS_SUCCESS);
    EXPECT_THAT(device.SetupLog(), IsEmpty());

    USBD_PIPE_INFORMATION unknown = *playback;
    unknown.PipeHandle = &unknown;
    EXPECT_FALSE(NT_SUCCESS(Engine()->UsbResetPipe(&unknown)));
    EXPECT_EQ(Engine()->UsbResetPipe(nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(UsbEngineTest, FrameNumberIsTheBussAndIsNotAskedForAbovePassiveLevel)
{
    Clock().AdvanceMs(5);
    ULONG frame = 0;
    ASSERT_EQ(Engine()->UsbGetCurrentFrameNumber(&frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, Usb().CurrentFrameNumber());

    KIRQL oldIrql;
    KeRaiseIrql(DISPATCH_LEVEL, &oldIrql);
    NTSTATUS status = Engine()->UsbGetCurrentFrameNumber(&frame);
    KeLowerIrql(oldIrql);
    EXPECT_EQ(status, STATUS_INVALID_DEVICE_STATE);
}

}  // namespace
}  // namespace cntrltest
