// lumo_machine as a process of its own, with client programs as processes of
// their own against it: they reach the drivers (the control device, MIDI
// through WinMM, named pipes between two clients, one client starting another
// by executable name), a client killed with SIGKILL
// is a Windows process that ended, SIGTERM stops the host cleanly, and a
// client of a host that is gone fails at once. Every wait has a time-out and
// every child is killed if the test gives up on it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long a client program may take to reach a point or to end. Generous:
// on two busy cores an ASan client takes seconds to start and to exit, and a
// wait returns as soon as the program is there.
constexpr auto kClientLimit = 60s;

// Whether a child's LeakSanitizer (in a sanitizer build) looks for leaks at
// its exit. Its look stops every thread of the child, one hand-over at a
// time: on two cores beside busy loops each hand-over waits for a time
// slice, and a child that needs a fraction of a second of CPU takes 10 s
// and more to end (the host, with its many threads, a minute and more). The
// small probes the tests ask for counts do without it, and so does the host
// of the loop test (its own check is its pool ledger; the other tests keep
// LeakSanitizer on their hosts); the programs under test keep it.
enum class LeakCheck { AtExit, None };

// A child process with its standard output (and error) on a pipe, and with
// `withInput` its standard input on another.
class Child {
public:
    Child(const std::vector<std::string>& arguments, const std::string& machineSocket, bool withInput)
        : Child(arguments, machineSocket, LeakCheck::AtExit, withInput)
    {
    }

    Child(const std::vector<std::string>& arguments, const std::string& machineSocket,
          LeakCheck leakCheck = LeakCheck::AtExit, bool withInput = false)
    {
        int pipe[2];
        int input[2] = {-1, -1};
        if (::pipe2(pipe, O_CLOEXEC) != 0 || (withInput && ::pipe2(input, O_CLOEXEC) != 0)) {
            return;
        }
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipe[1], 1);
            ::dup2(pipe[1], 2);
            if (leakCheck == LeakCheck::None) {
                const char* options = std::getenv("ASAN_OPTIONS");
                const std::string joined = options != nullptr && *options != '\0'
                                               ? std::string(options) + ":detect_leaks=0"
                                               : std::string("detect_leaks=0");
                ::setenv("ASAN_OPTIONS", joined.c_str(), 1);
            }
            if (withInput) {
                ::dup2(input[0], 0);
            }
            if (machineSocket.empty()) {
                ::unsetenv("LUMO_MACHINE");
            } else {
                ::setenv("LUMO_MACHINE", machineSocket.c_str(), 1);
            }
            std::vector<char*> argv;
            for (const auto& argument : arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe[1]);
        m_output = pipe[0];
        if (withInput) {
            ::close(input[0]);
            m_input = input[1];
        }
    }

    ~Child()
    {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_output >= 0) {
            ::close(m_output);
        }
        if (m_input >= 0) {
            ::close(m_input);
        }
    }

    // Writes `line` to the child's input and returns the first line starting
    // with `answerPrefix` that it writes after that (empty after the time-out).
    std::string Command(const std::string& line, const std::string& answerPrefix, std::chrono::milliseconds timeout)
    {
        const size_t from = m_text.size();
        const std::string text = line + "\n";
        if (m_input < 0 || ::write(m_input, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            return {};
        }
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            const size_t at = m_text.find(answerPrefix, from);
            const size_t end = at == std::string::npos ? at : m_text.find('\n', at);
            if (end != std::string::npos) {
                return m_text.substr(at, end - at);
            }
            if (!ReadSome(deadline)) {
                return {};
            }
        }
    }

    // Reads until a line holding `text` came (true) or the time-out passed.
    bool WaitFor(const std::string& text, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (m_text.find(text) == std::string::npos) {
            if (!ReadSome(deadline)) {
                return m_text.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // The exit status, once the child ended within the time-out (else it is killed).
    std::optional<int> Wait(std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (ReadSome(deadline)) {
        }
        for (;;) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_exit;
            }
            if (Clock::now() > deadline) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, nullptr, 0);
                m_exit = -1;
                return std::nullopt;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    void Signal(int signal) { ::kill(m_pid, signal); }
    const std::string& Output() const { return m_text; }

private:
    // False at the end of the output or at the deadline.
    bool ReadSome(Clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd fd{m_output, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        char buffer[4096];
        const ssize_t got = ::read(m_output, buffer, sizeof(buffer));
        if (got <= 0) {
            return false;
        }
        m_text.append(buffer, static_cast<size_t>(got));
        return true;
    }

    pid_t m_pid = -1;
    int m_output = -1;
    int m_input = -1;
    std::string m_text;
    std::optional<int> m_exit;
};

struct Counts {
    unsigned processes = 0;
    unsigned long long handles = 0;
    unsigned long long pool = 0;
    unsigned long long views = 0;
};

std::optional<Counts> ProbeCounts(const std::string& socket)
{
    Child probe({LUMO_HOST_PROBE_PATH, "counts"}, socket, LeakCheck::None);
    if (probe.Wait(60s) != 0) {
        return std::nullopt;
    }
    Counts counts;
    if (std::sscanf(probe.Output().c_str(), "processes %u handles %llu pool %llu views %llu", &counts.processes,
                    &counts.handles, &counts.pool, &counts.views) != 4) {
        return std::nullopt;
    }
    return counts;
}

// What the host's device went through, from the line the host prints at its stop.
struct DeviceGlitches {
    unsigned long long underruns = 0;
    unsigned long long captureDropped = 0;
};

std::optional<DeviceGlitches> DeviceGlitchesOf(const std::string& hostOutput)
{
    const size_t at = hostOutput.find("the device played ");
    DeviceGlitches glitches;
    unsigned long long played = 0;
    unsigned long long shortFrames = 0;
    if (at == std::string::npos ||
        std::sscanf(hostOutput.c_str() + at,
                    "the device played %llu frames with %llu underruns (%llu frames short), %llu capture frames dropped",
                    &played, &glitches.underruns, &shortFrames, &glitches.captureDropped) != 4) {
        return std::nullopt;
    }
    return glitches;
}

// Whether the USB driver's ASIO channels are on, as a client asks it.
std::optional<bool> AsioChannelsOn(const std::string& socket)
{
    Child probe({LUMO_HOST_PROBE_PATH, "asio-active"}, socket, LeakCheck::None);
    if (probe.Wait(60s) != 0) {
        return std::nullopt;
    }
    if (probe.Output().find("asio channels on") != std::string::npos) {
        return true;
    }
    if (probe.Output().find("asio channels off") != std::string::npos) {
        return false;
    }
    return std::nullopt;
}

// The numbers after `key` on every line that holds it.
std::vector<unsigned long long> NumbersAfter(const std::string& text, const std::string& key)
{
    std::vector<unsigned long long> numbers;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        numbers.push_back(std::strtoull(text.c_str() + at + key.size(), nullptr, 10));
    }
    return numbers;
}

TEST(MachineHostRealTimeTest, ServesClientProcessesEndsKilledOnesAndStopsCleanly)
{
    char pattern[] = "/tmp/lumo-machine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    const std::string socket = (directory / "machine.sock").string();

    Child host({LUMO_MACHINE_PATH, "--dir", directory.string(), "--din-loopback", "--program",
                std::string("Lumo_Probe_Child.exe=") + LUMO_HOST_PROBE_PATH, "--program",
                "Lumo_Gone.exe=" + (directory / "no-such-program").string()},
               "");
    ASSERT_TRUE(host.WaitFor("listening on " + socket, 60s)) << host.Output();

    // WinMM in a client process reaches the MIDI driver in the host: a note
    // and a SysEx message go out of the first DIN port and come back through
    // the cable, to the input's callback in the client's own process. (Before
    // the baseline: the driver keeps state of its ports after their first use.)
    {
        Child midi({LUMO_HOST_PROBE_PATH, "midi"}, socket);
        EXPECT_EQ(midi.Wait(kClientLimit), 0) << midi.Output();
        const std::string& output = midi.Output();
        EXPECT_NE(output.find("in: open\nin: 643C90\nin: F0 01 02 03 F7 \nin: close\n"), std::string::npos) << output;
        unsigned long callbackProcess = 0;
        unsigned long process = 0;
        const size_t at = output.find("callbacks in process");
        ASSERT_NE(at, std::string::npos) << output;
        ASSERT_EQ(std::sscanf(output.c_str() + at, "callbacks in process %lu, this is %lu", &callbackProcess, &process),
                  2);
        EXPECT_EQ(callbackProcess, process);
    }

    // The probe sees itself as the one client.
    const std::optional<Counts> baseline = ProbeCounts(socket);
    ASSERT_TRUE(baseline);
    EXPECT_EQ(baseline->processes, 1u);

    Child version({LUMO_HOST_PROBE_PATH, "version"}, socket);
    EXPECT_EQ(version.Wait(kClientLimit), 0) << version.Output();
    EXPECT_NE(version.Output().find("driver version 1.2"), std::string::npos) << version.Output();

    // A client killed while the driver holds its request, with a file and an event open.
    {
        Child holder({LUMO_HOST_PROBE_PATH, "hold"}, socket);
        ASSERT_TRUE(holder.WaitFor("holding", kClientLimit)) << holder.Output();
        std::this_thread::sleep_for(100ms);
        const std::optional<Counts> holding = ProbeCounts(socket);
        ASSERT_TRUE(holding);
        EXPECT_EQ(holding->processes, 2u);
        EXPECT_GT(holding->handles, baseline->handles);
        holder.Signal(SIGKILL);
        EXPECT_EQ(holder.Wait(30s), 128 + SIGKILL);
    }
    // Two client processes over a named pipe: the server's overlapped
    // connect and read end when the other process connects and writes.
    {
        Child server({LUMO_HOST_PROBE_PATH, "pipe-serve"}, socket);
        ASSERT_TRUE(server.WaitFor("listening", kClientLimit)) << server.Output();
        Child sender({LUMO_HOST_PROBE_PATH, "pipe-send", "lc128"}, socket);
        EXPECT_EQ(sender.Wait(kClientLimit), 0) << sender.Output();
        EXPECT_EQ(server.Wait(kClientLimit), 0) << server.Output();
        unsigned long senderId = 0;
        ASSERT_EQ(std::sscanf(sender.Output().c_str(), "sent from process %lu", &senderId), 1) << sender.Output();
        EXPECT_NE(server.Output().find("got \"lc128\" from process " + std::to_string(senderId)), std::string::npos)
            << server.Output();
    }
    // A client starts another by executable name, as the panel and the
    // updater start each other: the host runs the program its table has for
    // the name, which becomes the process the starter holds, with its
    // command line; it is listed by that name while it runs and its exit
    // code reaches the starter. Names without a program start nothing.
    {
        Child starter({LUMO_HOST_PROBE_PATH, "start"}, socket);
        EXPECT_EQ(starter.Wait(60s), 0) << starter.Output();
        const std::string& output = starter.Output();
        EXPECT_NE(output.find("no program: not started (2)"), std::string::npos) << output;  // ERROR_FILE_NOT_FOUND
        EXPECT_NE(output.find("program missing on disk: shell answer 2"), std::string::npos) << output;  // SE_ERR_FNF
        unsigned long started = 0;
        const size_t at = output.find("started process ");
        ASSERT_NE(at, std::string::npos) << output;
        ASSERT_EQ(std::sscanf(output.c_str() + at, "started process %lu", &started), 1);
        EXPECT_NE(output.find("child says: process " + std::to_string(started) +
                              " arguments [/shutdown] [two words] [a\"b]"),
                  std::string::npos)
            << output;
        EXPECT_NE(output.find("while it runs: exit code 259, wait times out"), std::string::npos) << output;
        EXPECT_NE(output.find("listed: Lumo_Probe_Child.exe, parent this process"), std::string::npos) << output;
        EXPECT_NE(output.find("ended: exit code 2"), std::string::npos) << output;
        EXPECT_NE(output.find("after its end: not listed"), std::string::npos) << output;
    }

    std::optional<Counts> after;
    for (int i = 0; i < 100; ++i) {
        after = ProbeCounts(socket);
        if (after && after->processes == baseline->processes && after->handles == baseline->handles &&
            after->pool == baseline->pool) {
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(after);
    EXPECT_EQ(after->processes, baseline->processes);
    EXPECT_EQ(after->handles, baseline->handles);
    EXPECT_EQ(after->pool, baseline->pool);
    EXPECT_EQ(after->views, baseline->views);

    // A client as the ASIO driver is, killed with the status page mapped into
    // it and a notification pending on its completion port: its process,
    // handles, requests and views go. The USB driver keeps the record (MDL)
    // of the ended process's mapping until the next map command or the
    // device's teardown, which the host's final ledger below covers.
    {
        Child asio({LUMO_HOST_PROBE_PATH, "asio"}, socket);
        ASSERT_TRUE(asio.WaitFor("holding", kClientLimit)) << asio.Output();
        EXPECT_NE(asio.Output().find("status page follows the driver: 48000 Hz"), std::string::npos) << asio.Output();
        EXPECT_NE(asio.Output().find("cancelled notification came through the port"), std::string::npos)
            << asio.Output();
        const std::optional<Counts> holding = ProbeCounts(socket);
        ASSERT_TRUE(holding);
        EXPECT_GT(holding->views, baseline->views);
        asio.Signal(SIGKILL);
        EXPECT_EQ(asio.Wait(30s), 128 + SIGKILL);
        std::optional<Counts> now;
        for (int i = 0; i < 100; ++i) {
            now = ProbeCounts(socket);
            if (now && now->processes == baseline->processes && now->handles == baseline->handles &&
                now->views == baseline->views && now->pool == baseline->pool + 1) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(now->processes, baseline->processes);
        EXPECT_EQ(now->handles, baseline->handles);
        EXPECT_EQ(now->views, baseline->views);
        EXPECT_EQ(now->pool, baseline->pool + 1);
    }
    // A view is the client's as soon as the call that mapped it returns,
    // also while another of its threads keeps calling and so may carry the
    // notice of the view on its own reply.
    {
        Child views({LUMO_HOST_PROBE_PATH, "views"}, socket);
        EXPECT_EQ(views.Wait(kClientLimit), 0) << views.Output();
        EXPECT_NE(views.Output().find("mapped and touched 2000 times"), std::string::npos) << views.Output();
    }

    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(60s), 0) << host.Output();
    EXPECT_NE(host.Output().find("drivers unloaded; pool ledger clean, verifier reports 0"), std::string::npos)
        << host.Output();

    // With the host gone a client fails at once and says why.
    Child orphan({LUMO_HOST_PROBE_PATH, "version"}, socket);
    EXPECT_EQ(orphan.Wait(20s), 1) << orphan.Output();
    EXPECT_NE(orphan.Output().find("cannot connect to the machine host"), std::string::npos) << orphan.Output();
    std::filesystem::remove_all(pattern);
}

// The host's command channel: the device's power cycle as a program sees it
// (Lumoi2DRV's interface goes and comes back, the driver answers again), the
// machine's sleep and resume as power broadcasts, and the answers to
// commands that cannot be done or are not commands.
TEST(MachineHostRealTimeTest, CommandsPowerCycleTheDeviceAndSleepTheMachine)
{
    char pattern[] = "/tmp/lumo-machine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    const std::string socket = (directory / "machine.sock").string();
    Child host({LUMO_MACHINE_PATH, "--dir", directory.string(), "--commands"}, "", LeakCheck::AtExit, true);
    ASSERT_TRUE(host.WaitFor("listening on " + socket, 60s)) << host.Output();
    const auto command = [&host](const std::string& line) { return host.Command(line, "lumo_machine: ", 30s); };
    const auto driverAnswers = [&socket] {
        Child version({LUMO_HOST_PROBE_PATH, "version"}, socket);
        return version.Wait(kClientLimit) == 0 && version.Output().find("driver version") != std::string::npos;
    };

    Child watcher({LUMO_HOST_PROBE_PATH, "watch"}, socket);
    ASSERT_TRUE(watcher.WaitFor("watching", kClientLimit)) << watcher.Output();

    EXPECT_EQ(command("unplug"), "lumo_machine: unplugged the Lumo i2 from port 1, its power off");
    EXPECT_TRUE(watcher.WaitFor("interface removal\n", 30s)) << watcher.Output();
    EXPECT_FALSE(driverAnswers());
    EXPECT_EQ(command("plug"), "lumo_machine: plugged the Lumo i2 into port 1, its power on");
    EXPECT_TRUE(watcher.WaitFor("interface arrival\n", 30s)) << watcher.Output();
    EXPECT_TRUE(driverAnswers());

    EXPECT_EQ(command("sleep"), "lumo_machine: the machine sleeps (S3); the power broadcasts went out");
    EXPECT_TRUE(watcher.WaitFor("power: sleep\n", 30s)) << watcher.Output();
    EXPECT_EQ(command("resume"), "lumo_machine: the machine resumed (S0); the power broadcasts went out");
    EXPECT_TRUE(watcher.WaitFor("power: resume\n", 30s)) << watcher.Output();
    EXPECT_TRUE(driverAnswers());

    // What cannot be done says why, and the state stays as it was.
    const struct {
        std::string line;
        std::string answer;
    } refusals[] = {
        {"plug", "lumo_machine: plug: the Lumo i2 is already on port 1"},
        {"resume", "lumo_machine: resume: the machine is not asleep"},
        {"jump", "lumo_machine: error: unknown command \"jump\" (commands: unplug, plug, sleep, resume, memory, mixer)"},
        {"  sleep now", "lumo_machine: error: \"sleep\" takes no arguments"},
        {"memory 12", "lumo_machine: error: \"memory\" takes two lengths in bytes: memory STC_BYTES RWA_BYTES"},
        {"memory 12 -3", "lumo_machine: error: \"memory\" takes two lengths in bytes: memory STC_BYTES RWA_BYTES"},
        // The factory's mix: DAW 2 into Out 2 at unity, every other source at raw 1.
        {"mixer Out 2",
         "lumo_machine: mixer Out 2: DAW 1 0001 (-90.31 dB), DAW 2 7fff (0.00 dB), In 1 0001 (-90.31 dB), "
         "In 2 0001 (-90.31 dB), VC out 1 0001 (-90.31 dB), VC out 2 0001 (-90.31 dB), VC out 3 0001 (-90.31 dB), "
         "VC out 4 0001 (-90.31 dB), output 7fff (0.00 dB)"},
        {"mixer Out", "lumo_machine: error: \"mixer\" takes an output: HP1 L, HP1 R, Out 1, Out 2, VC Out 1 or VC Out 2"},
        {"mixer", "lumo_machine: error: \"mixer\" takes an output: HP1 L, HP1 R, Out 1, Out 2, VC Out 1 or VC Out 2"},
        {"sleep", "lumo_machine: the machine sleeps (S3); the power broadcasts went out"},
        {"sleep", "lumo_machine: sleep: the machine already sleeps"},
        {"unplug", "lumo_machine: unplugged the Lumo i2 from port 1, its power off"},
        {"plug", "lumo_machine: plug: the machine sleeps; resume it first"},
        {"unplug", "lumo_machine: unplug: the Lumo i2 is not plugged in"},
        {"resume", "lumo_machine: the machine resumed (S0); the power broadcasts went out"},
        {std::string(300, 'x'), "lumo_machine: error: a line longer than 256 bytes"},
        {"plug", "lumo_machine: plugged the Lumo i2 into port 1, its power on"},
    };
    for (const auto& refusal : refusals) {
        EXPECT_EQ(command(refusal.line), refusal.answer) << refusal.line;
    }
    EXPECT_TRUE(driverAnswers());

    // A stop while the machine sleeps wakes it first and still ends clean.
    EXPECT_EQ(command("sleep"), "lumo_machine: the machine sleeps (S3); the power broadcasts went out");
    watcher.Signal(SIGKILL);
    EXPECT_EQ(watcher.Wait(30s), 128 + SIGKILL);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(60s), 0) << host.Output();
    EXPECT_NE(host.Output().find("drivers unloaded; pool ledger clean, verifier reports 0"), std::string::npos)
        << host.Output();
    std::filesystem::remove_all(pattern);
}

// The ASIO host as a program of its own: setup registers the driver in the
// host's registry, COM finds it there and the driver streams from this other
// process, while the audio engine streams every WaveRT endpoint from a third.
// Killed mid-stream, the ASIO host's process, handles and views go, the USB
// driver turns its ASIO channels off, and the engine streams on: none of its
// requests fails, every endpoint moves frames after the kill, and its
// captures (the device's counting pattern) have no gap unless the device
// itself dropped capture frames (the host's bus late on a loaded machine,
// which the host's stop reports). A second ASIO host then streams at another
// buffer size.
TEST(MachineHostRealTimeTest, AsioHostProcessStreamsAndIsKilledMidStream)
{
    char pattern[] = "/tmp/lumo-machine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    const std::string socket = (directory / "machine.sock").string();
    Child host({LUMO_MACHINE_PATH, "--dir", directory.string()}, "");
    ASSERT_TRUE(host.WaitFor("listening on " + socket, 60s)) << host.Output();
    {
        Child lister({LUMO_ASIOHOST_PATH}, socket);
        EXPECT_EQ(lister.Wait(60s), 0) << lister.Output();
        EXPECT_NE(lister.Output().find("driver \"Lumo i2\", version 2"), std::string::npos) << lister.Output();
        Child engine({LUMO_AUDIOENGINE_PATH}, socket);
        ASSERT_TRUE(engine.WaitFor("second 1:", kClientLimit)) << engine.Output();
        EXPECT_NE(engine.Output().find("streaming 6 endpoints: WaveMic1 WaveMic2 WaveMic3 WaveSpeaker1 WaveSpeaker2 "
                                       "WaveSpeaker3"),
                  std::string::npos)
            << engine.Output();
        const std::optional<Counts> before = ProbeCounts(socket);
        ASSERT_TRUE(before);
        EXPECT_EQ(AsioChannelsOn(socket), false);
        {
            Child streaming({LUMO_ASIOHOST_PATH, "--stream", "0", "--buffer", "256", "--channels", "6"}, socket);
            ASSERT_TRUE(streaming.WaitFor("streaming at 256 frames", kClientLimit)) << streaming.Output();
            EXPECT_EQ(AsioChannelsOn(socket), true);
            streaming.Signal(SIGKILL);
            EXPECT_EQ(streaming.Wait(30s), 128 + SIGKILL);
        }
        // What the engine printed up to now (its lines wait in the pipe), then
        // its next line, the first that holds only time after the kill.
        engine.WaitFor("\nnothing the engine prints", 300ms);
        std::vector<unsigned long long> engineSeconds = NumbersAfter(engine.Output(), "\nsecond ");
        ASSERT_FALSE(engineSeconds.empty()) << engine.Output();
        const unsigned long long killSecond = engineSeconds.back();
        ASSERT_TRUE(engine.WaitFor("\nsecond " + std::to_string(killSecond + 1) + ":", kClientLimit))
            << engine.Output();
        std::optional<Counts> now;
        for (int i = 0; i < 100; ++i) {
            now = ProbeCounts(socket);
            if (now && now->processes == before->processes && now->handles == before->handles &&
                now->views == before->views) {
                break;
            }
            std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(now);
        EXPECT_EQ(now->processes, before->processes);
        EXPECT_EQ(now->handles, before->handles);
        EXPECT_EQ(now->views, before->views);
        EXPECT_EQ(AsioChannelsOn(socket), false);
        // The USB driver keeps its records of the ended process's ASIO
        // memory until a later client's ASIO start reclaims them; they never
        // add up (the host's final ledger below is clean).
        const unsigned long long afterKill = now->pool;
        std::printf("pool allocations: %llu before the stream, %llu after the kill\n", before->pool, afterKill);
        Child second({LUMO_ASIOHOST_PATH, "--stream", "1", "--buffer", "128"}, socket);
        EXPECT_EQ(second.Wait(60s), 0) << second.Output();
        EXPECT_NE(second.Output().find("buffer switches at 128 frames, 0 out of step"), std::string::npos)
            << second.Output();
        const std::optional<Counts> afterSecond = ProbeCounts(socket);
        ASSERT_TRUE(afterSecond);
        std::printf("pool allocations after a second client streamed and ended: %llu\n", afterSecond->pool);
        EXPECT_EQ(afterSecond->processes, before->processes);
        EXPECT_EQ(afterSecond->handles, before->handles);
        EXPECT_LE(afterSecond->pool, afterKill);

        // The engine streamed through all of it.
        engine.Signal(SIGTERM);
        ASSERT_TRUE(engine.Wait(kClientLimit)) << engine.Output();
        const std::string& output = engine.Output();
        EXPECT_NE(output.find(", 0 failed, "), std::string::npos) << output;
        // Every stream moved on after the kill.
        const size_t sinceKill = output.find("\nsecond " + std::to_string(killSecond + 1) + ":");
        ASSERT_NE(sinceKill, std::string::npos) << output;
        const std::string lines = output.substr(sinceKill, output.find("\nWaveMic1:") - sinceKill);
        for (const char* endpoint : {"WaveMic1", "WaveMic2", "WaveMic3", "WaveSpeaker1", "WaveSpeaker2",
                                     "WaveSpeaker3"}) {
            const std::vector<unsigned long long> perSecond = NumbersAfter(lines, std::string(" ") + endpoint + " ");
            ASSERT_FALSE(perSecond.empty()) << output;
            unsigned long long moved = 0;
            for (unsigned long long frames : perSecond) {
                moved += frames;
            }
            EXPECT_GT(moved, 0u) << endpoint << " stood still from the kill on:\n" << output;
        }
        EXPECT_EQ(NumbersAfter(output, "counting pattern followed, ").size(), 3u) << output;
        host.Signal(SIGTERM);
        // Its stop is quick; its LeakSanitizer's look at the exit can take a minute and more on busy cores.
        EXPECT_EQ(host.Wait(180s), 0) << host.Output();
        const std::optional<DeviceGlitches> glitches = DeviceGlitchesOf(host.Output());
        ASSERT_TRUE(glitches) << host.Output();
        const std::vector<unsigned long long> gaps = NumbersAfter(output, "counting pattern followed, ");
        std::printf("engine capture gaps %llu; the device dropped %llu capture frames\n",
                    gaps.empty() ? 0ull : gaps[0], glitches->captureDropped);
        if (glitches->captureDropped == 0) {
            for (unsigned long long g : gaps) {
                EXPECT_EQ(g, 0u) << output;
            }
        }
    }
    EXPECT_NE(host.Output().find("drivers unloaded; pool ledger clean, verifier reports 0"), std::string::npos)
        << host.Output();
    std::filesystem::remove_all(pattern);
}

// The ASIO host against a device whose outputs are wired to its inputs:
// every output plays its own signal, every input brings back its own
// output's bit for bit, and the loop measured at the lock is the input +
// output latency the driver reports (less the wire's 64 frames). A second
// client changes the buffer size through the driver-access library as the
// control panel does; the driver asks the ASIO host to reset, which reopens
// at the new size and streams on, its loop again the reported one.
// Frames are bit-exact unless the machine was late (the device's underruns
// and dropped capture frames, the host's missed switches): with none of
// those, no frame may be wrong and each loop must be the reported one; with
// some (an underrun before the lock lengthens the loop found, dropped
// capture frames shorten it), the check still needs every input to carry
// its own output's signal and a run of exact frames on each.
TEST(MachineHostRealTimeTest, AsioHostStreamsSixChannelsBitExactAndResetsAtANewBufferSize)
{
    char pattern[] = "/tmp/lumo-machine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    const std::string socket = (directory / "machine.sock").string();
    Child host({LUMO_MACHINE_PATH, "--dir", directory.string(), "--audio-loopback"}, "", LeakCheck::None);
    ASSERT_TRUE(host.WaitFor("listening on " + socket, 60s)) << host.Output();
    EXPECT_NE(host.Output().find("audio outputs looped back to the inputs, 64 frames"), std::string::npos);
    Child asio({LUMO_ASIOHOST_PATH, "--stream", "0", "--buffer", "256", "--channels", "6", "--verify"}, socket);
    ASSERT_TRUE(asio.WaitFor("streaming at 256 frames", kClientLimit)) << asio.Output();
    ASSERT_TRUE(asio.WaitFor("second 2:", kClientLimit)) << asio.Output();
    {
        Child panel({LUMO_HOST_PROBE_PATH, "buffer", "128"}, socket);
        EXPECT_EQ(panel.Wait(kClientLimit), 0) << panel.Output();
        EXPECT_NE(panel.Output().find("buffer size 128: set, driver says 128"), std::string::npos) << panel.Output();
    }
    ASSERT_TRUE(asio.WaitFor("reset: 48000 Hz, 128 frames", kClientLimit)) << asio.Output();
    ASSERT_TRUE(asio.WaitFor("streaming at 128 frames", kClientLimit)) << asio.Output();
    // Two more seconds at the new size.
    const std::vector<unsigned long long> seconds = NumbersAfter(asio.Output(), "\nsecond ");
    ASSERT_FALSE(seconds.empty()) << asio.Output();
    ASSERT_TRUE(asio.WaitFor("\nsecond " + std::to_string(seconds.back() + 2) + ":", kClientLimit)) << asio.Output();
    asio.Signal(SIGTERM);
    asio.Wait(kClientLimit);
    const std::string& output = asio.Output();
    EXPECT_NE(output.find("open: 48000 Hz, 256 frames, 6 in / 6 out"), std::string::npos) << output;
    EXPECT_NE(output.find(", 1 reset\n"), std::string::npos) << output;
    // The levels: the signal is full scale on every input.
    EXPECT_NE(output.find("inputs dBFS -0.0 -0.0 -0.0 -0.0 -0.0 -0.0"), std::string::npos) << output;
    // One report per open: 256 frames, then 128 after the reset.
    EXPECT_EQ(NumbersAfter(output, "verify: 6 of 6 inputs carry their output's signal").size(), 2u) << output;
    // The reported latencies, and the loops measured at the lock (less the wire).
    EXPECT_NE(output.find("reported input 304 + output 512 = 816"), std::string::npos) << output;
    EXPECT_NE(output.find("reported input 176 + output 384 = 560"), std::string::npos) << output;
    const std::vector<unsigned long long> at256 = NumbersAfter(output, "round trip at 256 frames, ");
    const std::vector<unsigned long long> at128 = NumbersAfter(output, "round trip at 128 frames, ");
    ASSERT_EQ(at256.size(), 1u) << output;
    ASSERT_EQ(at128.size(), 1u) << output;
    const std::vector<unsigned long long> wrong = NumbersAfter(output, "frames checked, ");
    const std::vector<unsigned long long> longest = NumbersAfter(output, "longest bit-exact run ");
    const std::vector<unsigned long long> missed = NumbersAfter(output, "out of step, ");
    ASSERT_EQ(wrong.size(), 2u) << output;
    ASSERT_EQ(longest.size(), 2u) << output;
    for (unsigned long long run : longest) {
        // Two buffers of 24-bit frames on every input, exact: no chance match.
        EXPECT_GE(run, 512u) << output;
    }

    host.Signal(SIGTERM);
    EXPECT_EQ(host.Wait(60s), 0) << host.Output();
    const std::optional<DeviceGlitches> glitches = DeviceGlitchesOf(host.Output());
    ASSERT_TRUE(glitches) << host.Output();
    std::printf("wrong frames %llu and %llu; device underruns %llu, capture frames dropped %llu, switches missed "
                "%llu\n",
                wrong[0], wrong[1], glitches->underruns, glitches->captureDropped, missed.empty() ? 0 : missed[0]);
    if (glitches->underruns == 0 && glitches->captureDropped == 0 && !missed.empty() && missed[0] == 0) {
        // The machine kept time: every frame exact, each loop the reported one.
        EXPECT_EQ(wrong[0] + wrong[1], 0u) << output;
        EXPECT_EQ(at256[0], 816u) << output;
        EXPECT_EQ(at128[0], 560u) << output;
    }
    EXPECT_NE(host.Output().find("drivers unloaded; pool ledger clean, verifier reports 0"), std::string::npos)
        << host.Output();
    std::filesystem::remove_all(pattern);
}


// A MIDI client whose host is killed under its started input: its calls on
// the input fail with an error, the input still closes, and nothing of it
// runs on after the close (its reader used to go on reading the freed input).
TEST(MachineHostRealTimeTest, AMidiClientWhoseHostIsKilledFailsAndClosesItsInput)
{
    char pattern[] = "/tmp/lumo-machine-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path directory = std::filesystem::path(pattern) / "run";
    const std::string socket = (directory / "machine.sock").string();
    {
        Child host({LUMO_MACHINE_PATH, "--dir", directory.string()}, "", LeakCheck::None);
        ASSERT_TRUE(host.WaitFor("listening on " + socket, 60s)) << host.Output();
        Child client({LUMO_HOST_PROBE_PATH, "midi-orphan"}, socket);
        ASSERT_TRUE(client.WaitFor("reading", kClientLimit)) << client.Output();
        host.Signal(SIGKILL);
        EXPECT_EQ(host.Wait(30s), 128 + SIGKILL);
        EXPECT_EQ(client.Wait(kClientLimit), 1) << client.Output();
        const std::string& output = client.Output();
        EXPECT_NE(output.find("went away; every call into the kernel now fails"), std::string::npos) << output;
        EXPECT_NE(output.find("with the host gone midiInStart answers 6\n"), std::string::npos) << output;  // NODRIVER
        EXPECT_NE(output.find("midiInClose answers 0, last callback close, 0 after it\n"), std::string::npos)
            << output;
        EXPECT_EQ(output.find("Sanitizer"), std::string::npos) << output;
    }
    std::filesystem::remove_all(pattern);
}

}  // namespace
