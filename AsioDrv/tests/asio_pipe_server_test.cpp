// The pipe server, the device-change window and the control panel's start,
// with a host process running the driver and the panel (or a stranger) in
// processes of their own.
#include "asio_pipe_fixture.h"

namespace asiotest {
namespace {

TEST(AsioPipeMessageTest, ParsesTheNumberWithinTheTwentyBytesOnly)
{
    using Kind = AsioPipeMessage::Kind;
    struct Case {
        std::string bytes;
        Kind kind;
        long value;
    };
    const Case cases[] = {
        {Message("sr48000"), Kind::SampleRate, 48000},
        {Message("lc96"), Kind::BufferSize, 96},
        {Message("lc2048"), Kind::BufferSize, 2048},
        {Message("sr 44100"), Kind::SampleRate, 44100},  // blanks first, as text-to-integer reads
        {Message("sr48000abc"), Kind::SampleRate, 48000},
        {Message("sr-48000"), Kind::SampleRate, -1},
        {Message("srx"), Kind::SampleRate, -1},
        {Message("END"), Kind::End, -1},
        {Message("ENDING"), Kind::End, -1},
        {Message("xx48000"), Kind::Ignored, -1},
        {Message(""), Kind::Ignored, -1},
        {"sr48000", Kind::Ignored, -1},  // 7 bytes: too short
        // Twenty digits and no zero: the number ends with the message.
        {"sr999999999999999999", Kind::SampleRate, -1},
        {"lc000000000000000256", Kind::BufferSize, 256},
        // Longer than 20 bytes: what follows the twentieth byte is not read.
        {"lc000000000000000001024", Kind::BufferSize, 1},
    };
    for (const Case& test : cases) {
        // Exactly the bytes, so that a read past them is caught.
        std::vector<char> bytes(test.bytes.begin(), test.bytes.end());
        const AsioPipeMessage message = ParseAsioPipeMessage(bytes.data(), bytes.size());
        EXPECT_EQ(message.kind, test.kind) << test.bytes;
        EXPECT_EQ(message.value, test.value) << test.bytes;
    }
}

// A seeded fuzz of the parse: any bytes of any length, read in buffers of
// exactly that length (AddressSanitizer sees any read past them).
TEST(AsioPipeMessageTest, FuzzedBytesNeverReadPastTheMessage)
{
    std::mt19937 random(static_cast<uint32_t>(EnvironmentCount("LUMO_PIPE_FUZZ_SEED", 2105)));
    const size_t count = EnvironmentCount("LUMO_PIPE_PARSE_FUZZ_MESSAGES", 100000);
    for (size_t i = 0; i < count; ++i) {
        std::vector<char> bytes(random() % 48);
        for (char& byte : bytes) {
            byte = static_cast<char>(random() % 4 == 0 ? '0' + random() % 10 : random());
        }
        if (bytes.size() >= 2 && random() % 2 == 0) {
            bytes[0] = random() % 2 ? 's' : 'l';
            bytes[1] = bytes[0] == 's' ? 'r' : 'c';
        }
        const AsioPipeMessage message = ParseAsioPipeMessage(bytes.data(), bytes.size());
        ASSERT_TRUE(message.value == -1 || (message.value >= 0 && message.value < 100'000'000));
    }
}

// Short, overlong, empty, unterminated, out-of-range and stray "END"
// messages, and a client that dies mid-message: none of them does anything,
// and the server still serves the next client.
TEST_F(AsioPipeServerTest, BadMessagesAndDyingClientsAreIgnored)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    InProcess("stranger.exe", [&] {
        Send(Message("lc96"));
        Send(Message("lc4096"));
        Send(Message("sr47999"));
        Send("sr48000");  // 7 bytes, then closed
        Send("");
        Send("sr480000000000000000000000000000000000000");
        Send("sr999999999999999999");
        Send(Message("END"));  // only the host's own process may end its server
    });
    InProcess("dying.exe", [&] {
        HANDLE pipe = OpenWhenListening();
        ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(pipe, "sr48", 4, &written, nullptr));
        // The process ends with the handle open.
    });
    EXPECT_TRUE(AsioPipeServerRunning());
    EXPECT_EQ(session->ResetRequests(), 0);
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("sr48000")); });
    ASSERT_TRUE(PumpUntil([&] { return session->ResetRequests() > 0; }));
    EXPECT_EQ(session->ResetRequests(), 1);
    EXPECT_EQ(session->BufferSizeChanges(), 0);
}

// A client that connects and sends nothing would hold the one instance: it
// gets a second, then the next client is served.
TEST_F(AsioPipeServerTest, ASilentClientIsDroppedAfterASecond)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    platform::ProcessReference silent(Processes().Create("silent.exe"));
    HANDLE pipe = INVALID_HANDLE_VALUE;
    inHost.reset();
    {
        platform::ProcessScope inSilent(silent.Get());
        pipe = OpenWhenListening();
    }
    inHost.emplace(host.Get());
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
    Pump(1100);
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("sr48000")); });
    EXPECT_TRUE(PumpUntil([&] { return session->ResetRequests() > 0; }));
    Processes().End(silent.Get(), STATUS_SUCCESS);
}

// A seeded fuzz through the pipe (LUMO_PIPE_FUZZ_MESSAGES messages,
// 100,000 by default, 10,000 under ThreadSanitizer, which runs each several
// times slower; docs/asio.md gives the long run): random bytes, empty, overlong
// and message-like texts. The server answers a good message afterwards.
#if defined(__SANITIZE_THREAD__)
constexpr size_t kPipeFuzzMessages = 10'000;
#else
constexpr size_t kPipeFuzzMessages = 100'000;
#endif

TEST_F(AsioPipeServerTest, FuzzedMessagesLeaveTheServerServing)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    std::mt19937 random(static_cast<uint32_t>(EnvironmentCount("LUMO_PIPE_FUZZ_SEED", 2105)));
    const size_t count = EnvironmentCount("LUMO_PIPE_FUZZ_MESSAGES", kPipeFuzzMessages);
    InProcess("fuzzer.exe", [&] {
        std::string bytes;
        for (size_t i = 0; i < count; ++i) {
            bytes.clear();
            switch (random() % 5) {
            case 0: bytes.resize(random() % 64); break;                  // zeros, empty or not
            case 1: bytes.resize(random() % 20 + 1, 'x'); break;         // short
            case 2: bytes.resize(kAsioPipeMessageSize + random() % 40); break;  // overlong
            case 3:
                bytes = random() % 2 ? "sr" : "lc";
                bytes.resize(kAsioPipeMessageSize, '9');  // no zero at all
                break;
            default: bytes.resize(random() % 40); break;
            }
            for (char& byte : bytes) {
                if (byte == 0 && random() % 2 == 0) {
                    byte = static_cast<char>(random());
                }
            }
            Send(bytes);
        }
    });
    EXPECT_TRUE(AsioPipeServerRunning());
    const int resets = session->ResetRequests();
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("sr44100")); });
    ASSERT_TRUE(PumpUntil([&] { return session->ResetRequests() > resets; }));
    std::printf("[ fuzz ] %zu messages through the pipe, %d reset requests before the last\n", count, resets);
}

// "END" from the host's own process ends the server; the control panel's
// start makes a new one.
TEST_F(AsioPipeServerTest, EndFromTheOwnProcessEndsTheServerAndControlPanelStartsAnother)
{
    ASSERT_TRUE(AsioPipeServerRunning());
    Send(Message("END"));
    ASSERT_TRUE(ServerStops());
    HANDLE pipe = CreateFileW(kAsioPipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(driver->controlPanel(), ASE_OK);  // no installation path: nothing else
    EXPECT_TRUE(AsioPipeServerRunning());
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("sr48000")); });
    EXPECT_TRUE(PumpUntil([&] { return session->ResetRequests() > 0; }));
}

// The pipe thread runs the module's code: the module cannot unload while it
// runs, and the last object's release ends it (where its end may be waited
// for, unlike DllMain under the loader lock).
TEST_F(AsioPipeServerTest, TheServerKeepsTheModuleAndEndsWithTheLastObject)
{
    ASSERT_TRUE(AsioPipeServerRunning());
    session.reset();
    asioHost->Unload();
    asioHost.reset();
    EXPECT_FALSE(AsioPipeServerRunning());
    // A server with no object left (as a controlPanel would have made).
    ASSERT_TRUE(AsioPipeServerStart());
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);
    AsioPipeServerShutdown();
    EXPECT_FALSE(AsioPipeServerRunning());
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
    LoadDriver();
}

// The host asks for the control panel: the installation's program starts
// once; asked again, the second start finds the first one running and leaves.
TEST_F(AsioPipeServerTest, ControlPanelStartsThePanelOnceAndASecondRequestFindsItRunning)
{
    struct Panel {
        std::atomic<int> starts{0};
        std::atomic<int> foundRunning{0};
        std::atomic<bool> running{false};  // the first one has looked and stays
        std::atomic<bool> quit{false};
        std::u16string commandLine;
    };
    static Panel panel;
    panel.starts = 0;
    panel.foundRunning = 0;
    panel.running = false;
    panel.quit = false;
    // The stand-in for the control panel: a single instance that runs until told.
    platform::gateway::RegisterProgram(kPanelPath, [](const std::u16string& commandLine) -> ULONG {
        if (panel.starts.fetch_add(1) == 0) {
            panel.commandLine = commandLine;
        }
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        bool other = false;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            other |= entry.th32ProcessID != GetCurrentProcessId() &&
                     std::u16string(entry.szExeFile) == u"Lumo_i2_Control.exe";
        }
        CloseHandle(snapshot);
        if (other) {
            panel.foundRunning.fetch_add(1);
            return 1;
        }
        panel.running = true;
        while (!panel.quit.load()) {
            std::this_thread::yield();
        }
        return 0;
    });

    // No installation recorded: nothing starts, and the answer is still 0.
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    EXPECT_EQ(panel.starts.load(), 0);

    SetInstallationPath(kInstallFolder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto waitFor = [&](auto done) {
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    };
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    // Asked again once the first one runs (two started at the same moment
    // could each see the other and both leave).
    waitFor([] { return panel.running.load(); });
    EXPECT_EQ(driver->controlPanel(), ASE_OK);
    waitFor([] { return panel.foundRunning.load() > 0; });
    EXPECT_EQ(panel.starts.load(), 2);
    EXPECT_EQ(panel.foundRunning.load(), 1);
    EXPECT_EQ(panel.commandLine, u"\"" + std::u16string(kPanelPath) + u"\"");
    panel.quit = true;
    platform::gateway::WaitForPrograms();
}

// A second ASIO host in another process: its server cannot have the pipe
// and ends; the first host's server goes on serving.
TEST_F(AsioPipeServerTest, ASecondHostInAnotherProcessLeavesTheFirstServerServing)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    InProcess("daw2.exe", [&] {
        auto entry = asiohost::FindDriver(u"Lumo i2");
        ASSERT_TRUE(entry.has_value());
        asiohost::AsioHost second;
        ASSERT_EQ(second.Load(*entry), S_OK);
        EXPECT_EQ(second.Driver()->controlPanel(), ASE_OK);
        // Its server found the name taken and ended.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (AsioPipeServerRunning() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        EXPECT_FALSE(AsioPipeServerRunning());
        second.Unload();
    });
    EXPECT_TRUE(AsioPipeServerRunning());
    InProcess("Lumo_i2_Control.exe", [&] { Send(Message("sr48000")); });
    EXPECT_TRUE(PumpUntil([&] { return session->ResetRequests() > 0; }));
}

// The device pulled out: the window on the host's thread hears the control
// interface go and asks the host to reset. Its timer ticks meanwhile; the
// window goes with the driver object.
TEST_F(AsioPipeServerTest, RemovalReachesTheHostThroughTheWindowOnItsThread)
{
    ASSERT_EQ(session->Open(256, 6, 6), ASE_OK);
    AsioDirectSound* object = AsioDirectSound::Current();
    ASSERT_NE(object, nullptr);
    HWND window = object->DeviceListenerWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());

    auto pumpMessages = [] {
        int timers = 0;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            timers += msg.message == WM_TIMER && msg.wParam == 4711;
            DispatchMessageW(&msg);
        }
        return timers;
    };
    Clock().AdvanceMs(500);
    EXPECT_EQ(pumpMessages(), 1);

    Usb().Unplug(port);
    machine.Pnp().RunQueuedWork();
    // Nothing reaches the host until its thread handles its messages.
    EXPECT_EQ(session->ResetRequests(), 0);
    pumpMessages();
    EXPECT_EQ(session->ResetRequests(), 1);
    // Once: the device is no longer open for the driver object.
    pumpMessages();
    EXPECT_EQ(session->ResetRequests(), 1);

    session.reset();
    asioHost->Unload();
    asioHost.reset();
    EXPECT_FALSE(IsWindow(window));
}

// The driver object released on another thread than init's: the window is
// asked to go and goes when its own thread next handles messages.
TEST_F(AsioPipeServerTest, ObjectReleasedOnAnotherThreadHasItsWindowGoOnItsOwnThread)
{
    HWND window = AsioDirectSound::Current()->DeviceListenerWindow();
    ASSERT_NE(window, nullptr);
    session.reset();
    std::atomic<bool> released{false};
    std::thread releasing([&] {
        platform::ProcessScope inThisHost(host.Get());
        asioHost->Unload();
        released = true;
    });
    // The release waits in the machine's time, which this thread moves.
    while (!released.load()) {
        Clock().AdvanceMs(1);
        std::this_thread::yield();
    }
    releasing.join();
    asioHost.reset();
    EXPECT_TRUE(IsWindow(window));
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    EXPECT_FALSE(IsWindow(window));
}

}  // namespace
}  // namespace asiotest
