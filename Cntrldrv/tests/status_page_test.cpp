// The status page as user processes see it: the control panel's and the ASIO
// hosts' views, each process with its own, made and dropped by the two map
// commands, and taken down with the device in whichever process still holds
// one. A verifier report (an unmap in the wrong process, an MDL freed while
// mapped) or a leak at unload ends the test.
#include "driver_test_support.h"

#include "io_manager.h"
#include "process.h"

#include <array>
#include <vector>

namespace cntrltest {
namespace {

using platform::Bitness;
using platform::ProcessReference;

enum class Side { Panel, Asio };

constexpr ULONG kMdlTag = platform::MakeTag("Mdl ");

class StatusPageTest : public StartedDriverTest {
protected:
    platform::ProcessManager& Processes() { return machine.GetKernel().Processes(); }

    PEPROCESS NewProcess(const char* name, Bitness bitness = Bitness::Bits64)
    {
        owned.emplace_back(Processes().Create(name, bitness));
        return owned.back();
    }

    // The command as the command interface runs it, in the caller's thread.
    NTSTATUS Map(PEPROCESS process, Side side, ULONG flag, CNTRL_COMMAND_BLOCK& block)
    {
        platform::ProcessScope scope(process);
        platform::DriverScope driver(Extension()->DriverObject);
        return side == Side::Panel ? MapStatusPageForPanel(State(), flag, &block)
                                   : MapStatusPageForAsio(State(), flag, &block);
    }

    // Maps and answers the view, checking that the map succeeded.
    PCNTRL_STATUS_PAGE MapView(PEPROCESS process, Side side, ULONGLONG* token = nullptr)
    {
        CNTRL_COMMAND_BLOCK block{};
        EXPECT_EQ(Map(process, side, 1, block), STATUS_SUCCESS);
        if (token != nullptr) {
            *token = block.PageToken;
        }
        return reinterpret_cast<PCNTRL_STATUS_PAGE>(block.PageAddress);
    }

    NTSTATUS Unmap(PEPROCESS process, Side side)
    {
        CNTRL_COMMAND_BLOCK block{};
        return Map(process, side, 0, block);
    }

    std::vector<ProcessReference> owned;
};

TEST_F(StatusPageTest, PanelAndAsioHostEachSeeTheLivePageInAViewOfTheirOwn)
{
    PEPROCESS panelProcess = NewProcess("Lumo_i2_Control.exe", Bitness::Bits32);
    PEPROCESS host = NewProcess("asiohost.exe");
    ULONGLONG panelToken = 0;
    ULONGLONG asioToken = 0;

    PCNTRL_STATUS_PAGE inPanel = MapView(panelProcess, Side::Panel, &panelToken);
    PCNTRL_STATUS_PAGE inHost = MapView(host, Side::Asio, &asioToken);

    ASSERT_NE(inPanel, nullptr);
    ASSERT_NE(inHost, nullptr);
    EXPECT_NE(inPanel, inHost);
    EXPECT_NE(inPanel, State()->StatusPage);
    EXPECT_LT(reinterpret_cast<uintptr_t>(inPanel), uintptr_t{1} << 32);
    EXPECT_TRUE(Processes().IsUserMemory(panelProcess, inPanel, PAGE_SIZE, platform::UserAccess::ReadWrite));
    EXPECT_FALSE(Processes().IsUserMemory(host, inPanel, 1, platform::UserAccess::ReadOnly));

    State()->StatusPage->BufferSize = 333;
    EXPECT_EQ(inPanel->BufferSize, 333u);
    EXPECT_EQ(inHost->BufferSize, 333u);
    inHost->AsioAliveCountdown = 20;
    EXPECT_EQ(State()->StatusPage->AsioAliveCountdown, 20);
    // A page of its own: past the 88 bytes there is nothing but zeros.
    const auto* rest = reinterpret_cast<const UCHAR*>(inPanel);
    for (size_t i = sizeof(CNTRL_STATUS_PAGE); i < PAGE_SIZE; ++i) {
        ASSERT_EQ(rest[i], 0) << i;
    }

    // The tokens are unique and name no kernel object.
    EXPECT_NE(panelToken, 0u);
    EXPECT_NE(asioToken, 0u);
    EXPECT_NE(panelToken, asioToken);
    for (const auto* table : {State()->PanelMappings, State()->AsioMappings}) {
        for (ULONG i = 0; i < STATUS_PAGE_MAPPINGS_PER_SIDE; ++i) {
            EXPECT_NE(panelToken, reinterpret_cast<ULONG_PTR>(table[i].Mdl));
            EXPECT_NE(asioToken, reinterpret_cast<ULONG_PTR>(table[i].Mdl));
        }
    }
    EXPECT_NE(panelToken, reinterpret_cast<ULONG_PTR>(State()->StatusPage));
}

TEST_F(StatusPageTest, MapAndUnmapTouchOnlyTheCallersOwnViewOfItsSide)
{
    PEPROCESS first = NewProcess("asiohost.exe");
    PEPROCESS second = NewProcess("daw.exe");
    PCNTRL_STATUS_PAGE firstView = MapView(first, Side::Asio);
    PCNTRL_STATUS_PAGE firstPanelView = MapView(first, Side::Panel);

    // A second host opens the device while the first is idle, maps again, lets go.
    MapView(second, Side::Asio);
    MapView(second, Side::Asio);
    EXPECT_EQ(Processes().ViewCount(second), 1u);
    EXPECT_EQ(Unmap(second, Side::Asio), STATUS_SUCCESS);
    EXPECT_EQ(Unmap(second, Side::Panel), STATUS_SUCCESS);
    EXPECT_EQ(Processes().ViewCount(second), 0u);

    EXPECT_EQ(Processes().ViewCount(first), 2u);
    State()->StatusPage->SampleRate = 96000;
    EXPECT_EQ(firstView->SampleRate, 96000u);

    // The first host's ASIO unmap leaves its panel-side view alone.
    EXPECT_EQ(Unmap(first, Side::Asio), STATUS_SUCCESS);
    EXPECT_FALSE(Processes().IsUserMemory(first, firstView, 1, platform::UserAccess::ReadOnly));
    EXPECT_EQ(firstPanelView->SampleRate, 96000u);
    EXPECT_EQ(Processes().ViewCount(first), 1u);
}

TEST_F(StatusPageTest, RemovalUnmapsLiveHoldersAndSkipsTheViewsOfEndedProcesses)
{
    auto& objects = machine.GetKernel().Objects();
    PEPROCESS panelProcess = NewProcess("Lumo_i2_Control.exe");
    PEPROCESS crashed = NewProcess("asiohost.exe");
    const size_t mdlsBefore = Pool().OutstandingCount(kMdlTag);
    MapView(panelProcess, Side::Panel);
    MapView(crashed, Side::Asio);
    MapView(crashed, Side::Panel);
    ASSERT_EQ(Pool().OutstandingCount(kMdlTag), mdlsBefore + 3);

    Processes().End(crashed, STATUS_ACCESS_VIOLATION);
    ASSERT_EQ(Processes().ViewCount(crashed), 0u);
    EXPECT_EQ(machine.Pnp().DisableDevice(*AudioNode()), STATUS_SUCCESS);

    EXPECT_EQ(Processes().ViewCount(panelProcess), 0u);
    EXPECT_EQ(Pool().OutstandingCount(kMdlTag), mdlsBefore);
    EXPECT_EQ(objects.ReferenceCount(crashed), 1);
    EXPECT_EQ(objects.ReferenceCount(panelProcess), 2);  // ours and the running process's
}

TEST_F(StatusPageTest, MapFailureFreesTheMdlAndLeavesTheAnswerAsItCame)
{
    struct Case {
        Side side;
        bool reported;
    };
    const Case cases[] = {{Side::Panel, false}, {Side::Asio, true}};
    PEPROCESS host = NewProcess("asiohost.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.side == Side::Panel ? "panel" : "asio");
        Log().Clear();
        const size_t mdlsBefore = Pool().OutstandingCount(kMdlTag);
        CNTRL_COMMAND_BLOCK block{};
        block.PageAddress = 0x1234;
        block.PageToken = 0x5678;
        Processes().FailUserMappings(1);

        EXPECT_EQ(Map(host, c.side, 1, block), STATUS_INSUFFICIENT_RESOURCES);

        EXPECT_EQ(block.PageAddress, 0x1234u);
        EXPECT_EQ(block.PageToken, 0x5678u);
        EXPECT_EQ(Pool().OutstandingCount(kMdlTag), mdlsBefore);
        EXPECT_EQ(Processes().ViewCount(host), 0u);
        EXPECT_EQ(Log().Contains("failed MmMapLockedPagesSpecifyCache C000009A\n"), c.reported);
    }
}

TEST_F(StatusPageTest, FullSideRefusesANewProcessUntilAHolderHasEnded)
{
    std::array<PEPROCESS, STATUS_PAGE_MAPPINGS_PER_SIDE> holders{};
    for (auto& holder : holders) {
        holder = NewProcess("Lumo_i2_Control.exe");
        ASSERT_NE(MapView(holder, Side::Panel), nullptr);
    }
    PEPROCESS late = NewProcess("Lumo_i2_Control.exe");
    CNTRL_COMMAND_BLOCK block{};
    EXPECT_EQ(Map(late, Side::Panel, 1, block), STATUS_INSUFFICIENT_RESOURCES);
    // The ASIO side is a table of its own.
    EXPECT_NE(MapView(late, Side::Asio), nullptr);

    Processes().End(holders[3], STATUS_SUCCESS);
    EXPECT_NE(MapView(late, Side::Panel), nullptr);
    EXPECT_EQ(machine.GetKernel().Objects().ReferenceCount(holders[3]), 1);
    for (size_t i = 0; i < holders.size(); ++i) {
        if (i != 3) {
            EXPECT_EQ(Processes().ViewCount(holders[i]), 1u) << i;
        }
    }
}

}  // namespace
}  // namespace cntrltest
