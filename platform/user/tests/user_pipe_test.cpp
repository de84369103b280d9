// Named pipes between simulated processes: instances, modes, busy and broken
// pipes, waits in the machine's time and overlapped requests.
#include "user_test_support.h"

#include "gateway_pipes.h"

#include <atomic>
#include <cstring>
#include <thread>
#include <string>

namespace usertest {
namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\lumo-test";
// A name outside "\\.\pipe\", as some programs use.
constexpr char16_t kOddPipe[] = u"\\\\.\\odd\\Xy12";

class UserPipeTest : public UserModeTest {
protected:
    HANDLE Server(const char16_t* name = kPipe, DWORD openMode = PIPE_ACCESS_DUPLEX, DWORD pipeMode = PIPE_TYPE_BYTE,
                  DWORD instances = 1)
    {
        return CreateNamedPipeW(name, openMode, pipeMode | PIPE_WAIT, instances, 20, 20, 120000, nullptr);
    }
    static HANDLE Client(const char16_t* name = kPipe, DWORD flags = 0)
    {
        return CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
    }
    static BOOL Write(HANDLE end, std::string_view text)
    {
        DWORD written = 0;
        return WriteFile(end, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    }
    // One read: its bytes, and the last error when it failed.
    struct ReadResult {
        BOOL ok;
        std::string bytes;
        DWORD error;
    };
    static ReadResult Read(HANDLE end, DWORD length)
    {
        std::string buffer(length, '\0');
        DWORD read = 0;
        BOOL ok = ReadFile(end, buffer.data(), length, &read, nullptr);
        const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
        buffer.resize(read);
        return {ok, buffer, error};
    }
};

TEST_F(UserPipeTest, ClientOpenAnswersNotFoundWithoutAnInstanceAndBusyWhileTheOnlyOneIsTaken)
{
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

    HANDLE server = Server();
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // A second instance of a one-instance pipe is refused.
    EXPECT_EQ(Server(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    // The client came before the server's connect.
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_CONNECTED));
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));

    // WaitNamedPipe waits in the machine's time for a listening instance.
    const LONGLONG before = NowMs();
    EXPECT_FALSE(WaitNamedPipeW(kPipe, 200));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_GE(NowMs() - before, 200);

    // Disconnected, the client's calls fail and the instance takes no client
    // until the server connects again.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_EQ(Read(client, 4).error, static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_FALSE(Write(client, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_NOT_CONNECTED));
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
    CloseHandle(client);
    CloseHandle(server);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(UserPipeTest, ByteModeReadsAcrossWritesAndMessageModeKeepsBoundsWithMoreData)
{
    HANDLE bytes = Server();
    HANDLE byteClient = Client();
    ASSERT_NE(byteClient, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(byteClient, "sr480"));
    EXPECT_TRUE(Write(byteClient, "00"));
    ReadResult first = Read(bytes, 4);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.bytes, "sr48");
    EXPECT_EQ(Read(bytes, 20).bytes, "000");
    // And the other way.
    EXPECT_TRUE(Write(bytes, "ok"));
    EXPECT_EQ(Read(byteClient, 20).bytes, "ok");

    HANDLE messages = Server(kOddPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
    ASSERT_NE(messages, INVALID_HANDLE_VALUE);
    HANDLE messageClient = Client(kOddPipe);
    ASSERT_NE(messageClient, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Write(messageClient, "first message"));
    EXPECT_TRUE(Write(messageClient, "second"));
    ReadResult part = Read(messages, 5);
    EXPECT_FALSE(part.ok);
    EXPECT_EQ(part.error, static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(part.bytes, "first");
    ReadResult rest = Read(messages, 100);
    EXPECT_TRUE(rest.ok);
    EXPECT_EQ(rest.bytes, " message");
    EXPECT_EQ(Read(messages, 100).bytes, "second");

    // A byte-type pipe cannot be read as messages.
    EXPECT_EQ(Server(u"\\\\.\\pipe\\other", PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (HANDLE handle : {bytes, byteClient, messages, messageClient}) {
        CloseHandle(handle);
    }
}

// A client whose process ends mid-message: the server reads what came, then
// finds the pipe broken; the instance serves the next client after a disconnect.
TEST_F(UserPipeTest, ProcessEndBreaksThePipeAfterItsDataIsRead)
{
    HANDLE server = Server();
    PEPROCESS panel = NewProcess("panel.exe");
    {
        platform::ProcessScope inPanel(panel);
        HANDLE client = Client();
        ASSERT_NE(client, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(Write(client, "lc1024!"));
    }
    Processes().End(panel, STATUS_SUCCESS);

    ULONG clientId = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &clientId));
    EXPECT_EQ(clientId, Processes().Id(panel));
    EXPECT_EQ(Read(server, 20).bytes, "lc1024!");
    EXPECT_EQ(Read(server, 20).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(Write(server, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    EXPECT_TRUE(DisconnectNamedPipe(server));

    // The server's end goes with its process too: the client reads what was
    // written to it, then a broken pipe, and its writes find no reader.
    PEPROCESS host = NewProcess("host.exe");
    HANDLE hostServer;
    {
        platform::ProcessScope inHost(host);
        hostServer = Server(kOddPipe);
    }
    HANDLE client = Client(kOddPipe);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    {
        platform::ProcessScope inHost(host);
        EXPECT_TRUE(Write(hostServer, "bye"));
    }
    Processes().End(host, STATUS_SUCCESS);
    EXPECT_EQ(Read(client, 20).bytes, "bye");
    EXPECT_EQ(Read(client, 20).error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
    EXPECT_FALSE(Write(client, "x"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_DATA));
    CloseHandle(client);
    CloseHandle(server);
}

TEST_F(UserPipeTest, OverlappedConnectAndReadEndWhenTheClientAndItsDataCome)
{
    HANDLE server = Server(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                           2);
    OverlappedWithEvent connect;
    EXPECT_FALSE(ConnectNamedPipe(server, &connect));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_FALSE(HasOverlappedIoCompleted(&connect));

    HANDLE client = Client();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(connect.hEvent, 0), WAIT_OBJECT_0);
    DWORD transferred = 0;
    EXPECT_TRUE(GetOverlappedResult(server, &connect, &transferred, FALSE));

    char buffer[8] = {};
    OverlappedWithEvent read;
    EXPECT_FALSE(ReadFile(server, buffer, sizeof(buffer), nullptr, &read));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_TRUE(Write(client, "a longer message"));
    // The message did not fit: the read ends with ERROR_MORE_DATA and its part.
    EXPECT_FALSE(GetOverlappedResult(server, &read, &transferred, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(transferred, 8u);
    EXPECT_EQ(std::string(buffer, 8), "a longer");

    // A connect still pending when its end closes ends as cancelled.
    OverlappedWithEvent second;
    HANDLE other = Server(kPipe, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                          2);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(ConnectNamedPipe(other, &second));
    CloseHandle(other);
    EXPECT_EQ(StatusOf(second), STATUS_CANCELLED);
    CloseHandle(client);
    CloseHandle(server);
}

// A server thread blocked in ConnectNamedPipe and ReadFile, one client at a
// time, as a pipe server runs.
TEST_F(UserPipeTest, BlockingServerThreadServesOneClientAfterAnother)
{
    struct Served {
        HANDLE ready;
        std::string received;
    } served{CreateEventW(nullptr, FALSE, FALSE, nullptr), {}};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID context) -> DWORD {
            auto* served = static_cast<Served*>(context);
            for (int client = 0; client < 3; ++client) {
                HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 20, 20,
                                                 0, nullptr);
                SetEvent(served->ready);
                // A client that came, wrote and closed before the connect still
                // left its message (ERROR_NO_DATA).
                if (ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED ||
                    GetLastError() == ERROR_NO_DATA) {
                    char buffer[20];
                    DWORD read = 0;
                    if (ReadFile(server, buffer, sizeof(buffer), &read, nullptr)) {
                        served->received.append(buffer, read).push_back('|');
                    }
                }
                DisconnectNamedPipe(server);
                CloseHandle(server);
            }
            return 0;
        },
        &served, 0, nullptr);
    for (int client = 0; client < 3; ++client) {
        ASSERT_EQ(WaitForSingleObject(served.ready, INFINITE), WAIT_OBJECT_0);
        HANDLE end = Client();
        ASSERT_NE(end, INVALID_HANDLE_VALUE);
        EXPECT_TRUE(Write(end, "msg" + std::to_string(client)));
        CloseHandle(end);
    }
    ASSERT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(served.received, "msg0|msg1|msg2|");
    CloseHandle(thread);
    CloseHandle(served.ready);
}

// A process that ends while its threads wait in a pipe call and on an event:
// the waits end (as the threads would on Windows) and the threads return.
TEST_F(UserPipeTest, EndingProcessEndsItsThreadsWaits)
{
    static std::atomic<int> connectAnswer{-1};
    static std::atomic<DWORD> waitAnswer{0};
    connectAnswer = -1;
    waitAnswer = WAIT_OBJECT_0;
    PEPROCESS host = NewProcess("host.exe");
    {
        platform::ProcessScope inHost(host);
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                HANDLE server = CreateNamedPipeW(kPipe, PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 20, 20, 0, nullptr);
                connectAnswer = ConnectNamedPipe(server, nullptr);
                CloseHandle(server);
                return 0;
            },
            nullptr, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        CloseHandle(thread);
        static HANDLE never;
        never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                waitAnswer = WaitForSingleObject(never, INFINITE);
                return 0;
            },
            nullptr, 0, nullptr);
        CloseHandle(thread);
    }
    // Until the instance exists, nothing waits.
    while (!WaitNamedPipeW(kPipe, NMPWAIT_USE_DEFAULT_WAIT)) {
        std::this_thread::yield();
    }
    Processes().End(host, STATUS_SUCCESS);
    EXPECT_EQ(connectAnswer.load(), FALSE);
    EXPECT_EQ(waitAnswer.load(), WAIT_FAILED);
    EXPECT_EQ(Client(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace usertest
