#include "driver_test_support.h"

#include "filter_test_driver.h"
#include "lumo_descriptors.h"
#include "registry.h"
#include "test_client_driver.h"

#include <cstdio>

namespace cntrltest {

namespace {

constexpr char16_t kEnumRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\";
constexpr char16_t kClassRoot[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\";

platform::MachineOptions MachineWithClients()
{
    platform::MachineOptions options;
    options.drivers = {
        {CNTRL_CHILD_HARDWARE_ID, u"TestWaveRt", TestClientDriverEntry},
        {kMidiHardwareId, u"TestMidi", TestClientDriverEntry},
    };
    return options;
}

}  // namespace

IrpResult SendIrp(PDEVICE_OBJECT target, UCHAR major, UCHAR minor, const StackFiller& fill, NTSTATUS initialStatus)
{
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    irp->IoStatus.Status = initialStatus;
    irp->IoStatus.Information = 0;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    std::memset(next, 0, sizeof(*next));
    next->MajorFunction = major;
    next->MinorFunction = minor;
    if (fill) {
        fill(*next);
    }
    lumotest::CallDriverAndWait(target, irp);
    IrpResult result{irp->IoStatus.Status, irp->IoStatus.Information};
    IoFreeIrp(irp);
    return result;
}

std::string Describe(const sim::SetupRecord& record)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%02x %02x %04x %04x %04x", record.setup.bmRequestType, record.setup.bRequest,
                  record.setup.wValue, record.setup.wIndex, record.setup.wLength);
    std::string result = text;
    if ((record.setup.bmRequestType & 0x80) == 0 && !record.data.empty()) {
        result += ":";
        for (UCHAR byte : record.data) {
            std::snprintf(text, sizeof(text), " %02x", byte);
            result += text;
        }
    }
    return result;
}

std::vector<std::string> Describe(const std::vector<sim::SetupRecord>& records)
{
    std::vector<std::string> texts;
    for (const auto& record : records) {
        texts.push_back(Describe(record));
    }
    return texts;
}

std::vector<std::string> StartRequests(const sim::LumoDeviceConfig& config, const std::string& rateBytes)
{
    auto hex4 = [](size_t value) {
        char text[8];
        std::snprintf(text, sizeof(text), "%04zx", value);
        return std::string(text);
    };
    const size_t configuration = sim::BuildConfigurationDescriptor(config.descriptorFaults).size();
    const size_t manufacturer = sim::BuildStringDescriptor(config.manufacturer).size();
    const size_t product = sim::BuildStringDescriptor(config.product).size();
    return {
        "80 06 0100 0000 0012",
        "80 06 0200 0000 " + hex4(configuration),
        "80 06 0200 0000 " + hex4(configuration),
        "80 06 0301 0000 0004",
        "80 06 0301 0000 " + hex4(manufacturer),
        "80 06 0302 0000 0004",
        "80 06 0302 0000 " + hex4(product),
        "00 09 0001 0000 0000",  // SET_CONFIGURATION 1
        "01 0b 0001 0002 0000",  // SET_INTERFACE 2, setting 1
        "01 0b 0001 0001 0000",  // SET_INTERFACE 1, setting 1
        "21 01 0100 0100 0004: " + rateBytes,
    };
}

CNTRL_SETTINGS_BLOCK DefaultBlock()
{
    CNTRL_SETTINGS_BLOCK block{};
    block.SampleRate = 48000;
    block.BufferSize = 256;
    block.PlaybackUrbCount = 4;
    block.MeteringDefault = 1;
    for (LONG i = 0; i < CNTRL_CHANNELS; ++i) {
        block.ChannelMap[i] = i;
    }
    block.Reserved4 = 1;
    return block;
}

std::vector<UCHAR> BytesOf(const CNTRL_SETTINGS_BLOCK& block)
{
    auto bytes = reinterpret_cast<const UCHAR*>(&block);
    return std::vector<UCHAR>(bytes, bytes + sizeof(block));
}

CntrlDriverTest::CntrlDriverTest(const sim::LumoDeviceConfig& config)
    : device(config), machine(MachineWithClients())
{
    VetoingPdos().clear();
    port = Usb().Plug(device);
    EXPECT_NE(port, 0u);
    device.ClearSetupLog();
    Log().Clear();
}

CntrlDriverTest::~CntrlDriverTest()
{
    VetoingPdos().clear();
}

platform::DriverBinding AudioDriverBinding()
{
    platform::DriverBinding binding;
    binding.id = kAudioHardwareId;
    binding.service = u"Lumoi2DRV";
    binding.driverEntry = CntrlDriverEntry;
    binding.classGuid = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
    return binding;
}

NTSTATUS CntrlDriverTest::StartDriver()
{
    machine.AddDriverBinding(AudioDriverBinding());
    return machine.Pnp().EnableDevice(*AudioNode());
}

platform::DeviceNode* CntrlDriverTest::AudioNode()
{
    std::vector<PDEVICE_OBJECT> pdos = Usb().FunctionPdos(port);
    return pdos.empty() ? nullptr : machine.Pnp().NodeOf(pdos[0]);
}

platform::DeviceNode* CntrlDriverTest::ChildNode()
{
    platform::DeviceNode* audio = AudioNode();
    if (audio == nullptr) {
        return nullptr;
    }
    std::vector<platform::DeviceNode*> children = audio->Children();
    return children.empty() ? nullptr : children[0];
}

PDEVICE_OBJECT CntrlDriverTest::Fdo()
{
    platform::DeviceNode* audio = AudioNode();
    if (audio == nullptr) {
        return nullptr;
    }
    std::vector<PDEVICE_OBJECT> stack = audio->Stack();
    return stack.size() > 1 ? stack[1] : nullptr;
}

PFDO_EXTENSION CntrlDriverTest::Extension()
{
    PDEVICE_OBJECT fdo = Fdo();
    return fdo != nullptr ? FdoExtension(fdo) : nullptr;
}

PDEVICE_STATE CntrlDriverTest::State()
{
    PFDO_EXTENSION extension = Extension();
    return extension != nullptr ? extension->DeviceState : nullptr;
}

CUsbCommon* CntrlDriverTest::Engine()
{
    PDEVICE_STATE state = State();
    return state != nullptr ? state->Engine : nullptr;
}

PKEVENT CntrlDriverTest::UserEventInSlot(ULONG slot)
{
    auto& processes = machine.GetKernel().Processes();
    if (panel.Get() == nullptr) {
        panel = platform::ProcessReference(processes.Create("panel.exe"));
    }
    PKEVENT event = nullptr;
    HANDLE handle = processes.CreateEventHandle(panel, NotificationEvent, FALSE, EVENT_ALL_ACCESS, &event);
    platform::ProcessScope scope(panel);
    EXPECT_EQ(SetEventSlot(State(), slot, handle), STATUS_SUCCESS);
    return event;
}

size_t CntrlDriverTest::DriverAllocations()
{
    return OutstandingCount(Pool(), kDriverTags);
}

void CntrlDriverTest::SeedStoredSettings(std::span<const UCHAR> bytes)
{
    auto& hive = machine.GetKernel().GetRegistry().Hive();
    hive.SeedValue(std::u16string(kEnumRoot) + AudioNode()->InstancePath(), u"Driver",
                   platform::RegistryValue::String(kDriverKeyName));
    hive.SeedValue(std::u16string(kClassRoot) + kDriverKeyName, kSettingsValueName,
                   platform::RegistryValue::Binary(bytes));
}

std::optional<std::vector<UCHAR>> CntrlDriverTest::StoredSettings()
{
    auto value = machine.GetKernel().GetRegistry().Hive().ReadValue(std::u16string(kClassRoot) + kDriverKeyName,
                                                                     kSettingsValueName);
    if (!value) {
        return std::nullopt;
    }
    return value->data;
}

void StartedDriverTest::SetUp()
{
    ASSERT_EQ(StartDriver(), STATUS_SUCCESS);
    ASSERT_NE(Engine(), nullptr);
}

}  // namespace cntrltest
