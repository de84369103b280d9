// The panel's pipe client against a stand-in server: exactly 20 bytes per
// message over a connection of its own, "lc" twice for a buffer size, and
// nothing reported when no ASIO driver listens.
#include "devicelink_fixture.h"

#include "pipe_client.h"

#include <string>
#include <vector>

namespace devicelinktest {
namespace {

class PipeClientTest : public DeviceLinkTest {
protected:
    void SetUp() override
    {
        DeviceLinkTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_EQ(getDeviceHandleSet(true)->open(), 1);
        getDeviceHandleSet(false)->selectFromEnd(0);
    }

    // Instances of the driver's pipe, as its server makes them (two, so
    // that two messages in a row both find one listening).
    std::vector<HANDLE> Listen(int instances)
    {
        std::vector<HANDLE> servers;
        for (int i = 0; i < instances; ++i) {
            servers.push_back(CreateNamedPipeW(kAsioPipeClientName, PIPE_ACCESS_DUPLEX,
                                               PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, instances, 20, 20,
                                               120000, nullptr));
            EXPECT_NE(servers.back(), INVALID_HANDLE_VALUE);
        }
        return servers;
    }

    // What one connection carried, then the end of it.
    static std::string Received(HANDLE server)
    {
        std::string bytes(64, '\0');
        DWORD read = 0;
        if (!ReadFile(server, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr)) {
            return "<nothing>";
        }
        bytes.resize(read);
        std::string rest(8, '\0');
        EXPECT_FALSE(ReadFile(server, rest.data(), 8, &read, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
        return bytes;
    }

    static std::string Padded(std::string text)
    {
        text.resize(kPipeMessageBytes, '\0');
        return text;
    }
};

TEST_F(PipeClientTest, TheLongestMessagesFitTwentyBytesWithZerosAfter)
{
    for (const char* text : {"sr176400", "sr192000", "lc2048"}) {
        std::vector<HANDLE> servers = Listen(1);
        EXPECT_TRUE(sendPipeMessage(text));
        EXPECT_EQ(Received(servers[0]), Padded(text)) << text;
        CloseHandle(servers[0]);
    }
    // Twenty characters leave no zero after the number: never sent.
    std::vector<HANDLE> servers = Listen(1);
    EXPECT_FALSE(sendPipeMessage("sr123456789012345678"));
    EXPECT_TRUE(sendPipeSampleRate(44100));
    EXPECT_EQ(Received(servers[0]), Padded("sr44100"));
    CloseHandle(servers[0]);
}

TEST_F(PipeClientTest, PanelChangesSendTheirMessagesAfterTheDeviceChange)
{
    std::vector<HANDLE> servers = Listen(2);
    EXPECT_TRUE(changeBufferSize(128));
    EXPECT_EQ(getDeviceHandleSet(false)->getBufferSize(), 128u);
    // The same message twice, each over a connection of its own.
    EXPECT_EQ(Received(servers[0]), Padded("lc128"));
    EXPECT_EQ(Received(servers[1]), Padded("lc128"));
    for (HANDLE server : servers) {
        CloseHandle(server);
    }

    servers = Listen(1);
    EXPECT_TRUE(changeSampleRate(96000));
    EXPECT_EQ(getDeviceSampleRate(), 96000.0);
    EXPECT_EQ(Received(servers[0]), Padded("sr96000"));
    CloseHandle(servers[0]);
}

// No ASIO host has the driver loaded: the rate still changes on the device,
// and the panel sees no error.
TEST_F(PipeClientTest, WithoutAServerTheChangeStillCompletes)
{
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(changeSampleRate(88200));
    EXPECT_EQ(getDeviceSampleRate(), 88200.0);
    EXPECT_FALSE(sendPipeMessage("sr88200"));
    EXPECT_TRUE(sendPipeBufferSize(256));
}

}  // namespace
}  // namespace devicelinktest
