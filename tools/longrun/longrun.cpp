// lumo_longrun: every program of the product at once, in real time, as
// separate processes around the machine host, under a seeded stream of user
// actions and faults; then the check that everything flows again after each
// fault and that nothing leaked at the end. See docs/long-run.md.
//
//   lumo_longrun [--seconds N] [--seed S] [--shots DIRECTORY] [--keep]
//
// SIGTERM (or SIGINT) to this program alone ends the run early, with its
// checks and figures. (Ctrl+C in a terminal reaches every program of the
// run at once, and so ends them all.)
//
// Runs under an X display (xvfb-run): the control panel's window is driven
// through the X server. Exit status 0 when every check held, 1 when one did
// not, 2 for a bad command line or no display.
#include "panel_places.h"
#include "png_file.h"
#include "program_process.h"
#include "x_windows.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program. MachineHost hands it to posix_spawn, so the host
// gets the environment as Setup has changed it by then: HOME in the run's folder and no
// LUMO_MACHINE.
extern char** environ;

namespace {

using programprocess::Process;
using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// PanelWindow finds the panel by this title, so it has to follow the text in the window's title
// bar. With another text no window is found and StartPanel ends in "did not show".
constexpr char kPanelTitle[] = "Lumo i2 Control v2.1";

// SIGINT or SIGTERM ends the run early: no more actions or faults, then the
// wind-down with its checks and the figures, as at the run's end.
volatile sig_atomic_t g_stopRequested = 0;
constexpr long kAsioBuffer = 128;
// The length asked of a client for one segment. Tick also uses it as the least time it offers to
// Poll, and WindDown allows this long plus a minute for the last segments to end.
constexpr int kSegmentSeconds = 10;

// The defaults are repeated in the text of Usage, so change both together.
struct Options {
    int seconds = 60;
    unsigned long long seed = 1;
    std::string shots;
    bool keep = false;
};

void Usage()
{
    std::fprintf(stderr,
                 "usage: lumo_longrun [--seconds N] [--seed S] [--shots DIRECTORY] [--keep]\n"
                 "  --seconds N        how long the programs run under actions and faults (default 60, at least 30)\n"
                 "  --seed S           the seed of the actions and the faults' moments (default 1)\n"
                 "  --shots DIRECTORY  where the photographs of the panel's window go (PNG)\n"
                 "  --keep             keep the run's folder (the programs' logs) also when every check held\n"
                 "Runs under an X display (xvfb-run -a -s \"-screen 0 1920x1400x24\" lumo_longrun ...).\n");
}

// Returns nothing after it has printed the reason, and main then ends with 2. When an option is
// given twice, the later value holds.
std::optional<Options> ParseArguments(int argc, char** argv)
{
    Options options;
    // strtoull takes a leading minus and wraps the value round, and it gives 0 for an empty text,
    // so both are refused here. The test of `end` refuses trailing text such as "12x".
    const auto number = [](const char* text, unsigned long long* value) {
        char* end = nullptr;
        *value = std::strtoull(text, &end, 10);
        return *text != '\0' && *text != '-' && *end == '\0';
    };
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // An option at the very end of the line has no value. It then matches none of the branches
        // that need one and reaches the last branch, which adds "without its value" to the
        // message.
        const bool hasValue = i + 1 < argc;
        unsigned long long value = 0;
        if (argument == "--seconds" && hasValue) {
            // The upper bound is a week, 604800 s, which keeps the cast to int below in range. It
            // also catches a number too large for strtoull, which comes back as the largest value
            // of the type.
            if (!number(argv[i + 1], &value) || value < 30 || value > 7 * 24 * 3600) {
                std::fprintf(stderr, "lumo_longrun: --seconds takes a whole number from 30 up, not \"%s\"\n",
                             argv[i + 1]);
                return std::nullopt;
            }
            options.seconds = static_cast<int>(value);
            ++i;
        } else if (argument == "--seed" && hasValue) {
            if (!number(argv[i + 1], &value)) {
                std::fprintf(stderr, "lumo_longrun: --seed takes a whole number, not \"%s\"\n", argv[i + 1]);
                return std::nullopt;
            }
            options.seed = value;
            ++i;
        } else if (argument == "--shots" && hasValue && argv[i + 1][0] != '\0') {
            options.shots = argv[++i];
        } else if (argument == "--keep") {
            options.keep = true;
        } else {
            std::fprintf(
                stderr, "lumo_longrun: cannot use the argument \"%s\"%s\n", argv[i],
                (argument == "--seconds" || argument == "--seed" || argument == "--shots") ? " without its value" : "");
            Usage();
            return std::nullopt;
        }
    }
    return options;
}

// Gives "" both for an empty file and for one that cannot be opened, so a caller that looks for a
// text in a log simply does not find it yet.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The last line of `text` that starts with `prefix`, or "".
std::string LastLine(const std::string& text, const std::string& prefix)
{
    std::string found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 tests the start of the line alone. An empty prefix matches each
        // line, so LastLine(output, "") is the last line of the output; Segments::Poll uses that
        // for its failure text.
        if (line.rfind(prefix, 0) == 0) {
            found = line;
        }
    }
    return found;
}

// One reading of the host by the probe program. WindDown compares processes, handles and views
// with the reading from the start; the pool count is printed but not compared.
struct HostCounts {
    unsigned processes = 0;
    unsigned long long handles = 0, pool = 0, views = 0;
};

// What the long run counts, printed at its end.
struct Figures {
    // Keyed by ActionKind::name. An action counts once xdotool has carried it out, whether or not
    // the window then showed it.
    std::map<std::string, int> actions;      // injected, by kind
    std::map<std::string, int> actionsSeen;  // of those, the ones the window showed
    std::map<std::string, int> faults;
    std::vector<std::pair<std::string, double>> reconnects;  // what came back, seconds after its fault
    // Sums over the segments whose last line could be read. A killed segment has no such line, so
    // it adds to asioKilledSegments and its frames are missing from the totals.
    unsigned long long asioSwitches = 0, asioFrames = 0, asioMissed = 0, asioSegments = 0, asioKilledSegments = 0;
    unsigned long long engineFrames = 0, engineGaps = 0, engineSegments = 0, engineEndpoints = 0;
    unsigned long long midiSent = 0, midiReceived = 0, midiLost = 0, midiSegments = 0;
};

// A client program run again and again in segments of a few seconds (each
// segment's figures come in its last line), and started anew at once when
// one ends or is killed, until the run winds down.
class Segments {
public:
    using Command = std::function<std::vector<std::string>(int seconds)>;
    // Adds a segment's figures; false when its output and exit status do not
    // show a clean segment.
    using Account = std::function<bool(const std::string& output, std::optional<int> exit)>;

    // `command` and `log` are called anew at each Start, so each segment gets its own length and
    // its own log file. `ready` is the text in the output that shows the client is at work.
    Segments(std::string name, Command command, std::string ready, Account account, std::function<std::string()> log)
        : m_name(std::move(name)),
          m_command(std::move(command)),
          m_ready(std::move(ready)),
          m_account(std::move(account)),
          m_log(std::move(log))
    {
    }

    const std::string& Name() const { return m_name; }

    // Drops a process still held without accounting for it, which KillAsioHost relies on after
    // Kill. The killed mark belongs to the old process and is cleared for the new one.
    void Start(int seconds)
    {
        m_currentLog = m_log();
        m_process = std::make_unique<Process>(m_command(seconds), m_currentLog);
        m_started = SteadyClock::now();
        m_killed = false;
    }

    // Accounts for an ended segment and starts the next while `more`
    // seconds are left (at least 5); false when a segment failed.
    bool Poll(int more, std::string* failure)
    {
        // No process held counts as good too. That is the state before the first Start and while
        // the segments are held, so Tick may poll at these times.
        if (!m_process || m_process->Running()) {
            return true;
        }
        bool clean = true;
        // The output and the exit status are taken before the process is dropped below, since both
        // come from the Process object.
        const std::string output = m_process->Output();
        const std::optional<int> exit = m_process->Wait(0);
        if (!m_killed && !m_account(output, exit)) {
            *failure = m_name + " segment ended with " + (exit ? std::to_string(*exit) : std::string("no status")) +
                       ": " + LastLine(output, "") + " [" + m_currentLog + "]";
            clean = false;
        }
        m_process.reset();
        // While the run goes on Tick passes at least 10, so an ended segment is followed by a full
        // one: with 3 s left it passes 10 and a 10 s segment starts. At the wind-down it passes 0
        // and nothing starts. A held client is not started either, whatever time is left.
        if (more >= 5 && !m_held) {
            Start(std::min(more, kSegmentSeconds));
        }
        return clean;
    }

    // Waits for the end itself, without Tick, so Poll cannot see the dead process before the
    // killed mark is set. The process stays held until Start replaces it or Poll drops it.
    void Kill()
    {
        if (m_process) {
            m_process->Signal(SIGKILL);
            m_process->Wait(30000);
            m_killed = true;
        }
    }

    // The device or the machine goes away under the segment: it is asked to
    // stop (SIGTERM; killed 10 s later) and its end is not held against it.
    // No new one starts until Resume.
    void Interrupt()
    {
        // Set also when no process is held, so that Poll does not start one while the device is
        // away. The killed mark below makes Poll drop the ended process without judging it or
        // adding its figures.
        m_held = true;
        if (m_process) {
            m_killed = true;
            m_process->Signal(SIGTERM);
            // This wait does not go through Tick, so the other clients are not restarted for up to
            // 10 s. After the SIGKILL nothing is waited for here; Poll notices the end at a later
            // Tick.
            if (!m_process->Wait(10000)) {
                m_process->Signal(SIGKILL);
            }
        }
    }

    void Resume(int seconds)
    {
        m_held = false;
        // If Poll has not yet dropped the interrupted process, nothing starts here. With the hold
        // lifted, the Poll that drops it starts the next segment by itself.
        if (!m_process) {
            Start(seconds);
        }
    }

    // True until Poll has accounted for the process and dropped it, not just until the program
    // ends. WindDown depends on this: when it sees false, the segment's figures are in.
    bool Running() const { return m_process != nullptr; }
    // Looks at the present segment alone. After a restart it is false again until the new process
    // has printed its ready text.
    bool Ready() const { return m_process && Contains(m_process->Output(), m_ready); }
    std::string Output() const { return m_process ? m_process->Output() : std::string(); }
    double Age() const { return std::chrono::duration<double>(SteadyClock::now() - m_started).count(); }

private:
    std::string m_name;
    Command m_command;
    std::string m_ready;
    Account m_account;
    std::function<std::string()> m_log;
    std::string m_currentLog;
    std::unique_ptr<Process> m_process;
    SteadyClock::time_point m_started;
    // The end of the present process is not to be judged, because the run itself brought it about.
    bool m_killed = false;
    // True from Interrupt to Resume; Poll starts no segment in that time.
    bool m_held = false;
};

// The machine host with its command channel on a pipe to its standard input.
class MachineHost {
public:
    MachineHost(const std::vector<std::string>& command, const std::string& log) : m_log(log)
    {
        int input[2];
        // Both ends close on exec, so programs started later do not inherit them. A copy of the
        // write end in another program would keep the host's input open after this one closes it.
        // If the pipe cannot be made, m_pid and m_input stay -1, and Send and Wait report that
        // nothing is there.
        if (::pipe2(input, O_CLOEXEC) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The order counts: the read end becomes standard input, the log is opened as standard
        // output, and standard error is then made a copy of it. The copies lack the close-on-exec
        // flag, so they survive into the host.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // posix_spawn wants writable char pointers. They point into this local copy, which must
        // stay unchanged until the call has returned.
        std::vector<std::string> arguments(command);
        std::vector<char*> argv;
        for (auto& argument : arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        // posix_spawn does no search along PATH, so the first argument must be the program's path.
        // After a failure the value of m_pid is unspecified, hence the -1.
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            m_pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        // This side keeps the write end and has closed the read end. Once the host is gone no
        // reader is left, so a write fails instead of filling the pipe unread.
        m_input = input[1];
    }

    // Ends a host that was not waited for, as after an early return, and reaps it so that no
    // zombie stays. Once m_exit is set the pid is free for other processes, so it is left alone.
    ~MachineHost()
    {
        if (m_input >= 0) {
            ::close(m_input);
        }
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    // A copy would close the same pipe and kill the same process a second time.
    MachineHost(const MachineHost&) = delete;
    MachineHost& operator=(const MachineHost&) = delete;

    std::string Output() const { return ReadFile(m_log); }

    // Sends one command line; its answer comes in the output.
    bool Send(const std::string& line)
    {
        const std::string text = line + "\n";
        // True when the whole line went into the pipe, which says nothing about what the host did
        // with it. LongRun::Command waits for the answer. With SIGPIPE ignored in main, a dead
        // host gives false here.
        return m_input >= 0 && ::write(m_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    void Signal(int signal)
    {
        // After Wait has reaped the host the system may give its pid to another process, so no
        // signal is sent then.
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, signal);
        }
    }

    // The exit status once it ended within the time-out (128 + the signal for a killed one).
    std::optional<int> Wait(int timeoutMs)
    {
        const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
        // A host that was not started gives nothing at once. An exit status, once taken, is kept,
        // and later calls return it without waiting.
        while (m_pid > 0 && !m_exit) {
            int status = 0;
            // WNOHANG comes before the look at the clock, so a time-out of 0 still makes one
            // check. A host killed by SIGKILL gives 128 + 9 = 137, as a shell reports it.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (SteadyClock::now() > deadline) {
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_exit;
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
    int m_input = -1;
    std::optional<int> m_exit;
};

class LongRun {
public:
    // The seed feeds the one generator from which the faults' moments, the actions and the hold
    // times are drawn.
    explicit LongRun(const Options& options) : m_options(options), m_random(options.seed) {}

    int Execute()
    {
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char pattern[] = "/tmp/lumo-longrun-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) {
            std::fprintf(stderr, "lumo_longrun: cannot make a folder in /tmp\n");
            return 1;
        }
        m_folder = pattern;
        m_actionLog.open(m_folder / "actions.txt");
        // Set before the first Say, which prints the time since this moment.
        m_begin = SteadyClock::now();
        Say("seed %llu, %d seconds, programs' logs in %s", m_options.seed, m_options.seconds, m_folder.c_str());
        // Main runs only after a full Setup. WindDown and the figures follow in either case, which
        // is why WindDown tests its members for null before it uses them.
        const bool ran = Setup() && Main();
        WindDown();
        PrintFigures();
        const bool clean = ran && m_failures.empty();
        for (const std::string& failure : m_failures) {
            std::printf("FAILED: %s\n", failure.c_str());
        }
        std::printf("long run: %s\n", clean ? "every check held" : "checks FAILED");
        std::fflush(stdout);
        // After a failed check the folder stays, as the messages name logs in it. It also holds
        // the panel's home and the list of actions.
        if (clean && !m_options.keep) {
            std::error_code error;
            fs::remove_all(m_folder, error);
        }
        return clean ? 0 : 1;
    }

private:
    // ---- output ---------------------------------------------------------

    double Elapsed() const { return std::chrono::duration<double>(SteadyClock::now() - m_begin).count(); }

    // The attribute lets the compiler check the arguments against the format. `this` counts as the
    // first parameter, so the format is the second. A text beyond 1023 characters is cut.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)))
    {
        char text[1024];
        va_list arguments;
        va_start(arguments, format);
        std::vsnprintf(text, sizeof(text), format, arguments);
        va_end(arguments);
        std::printf("[%7.1f s] %s\n", Elapsed(), text);
        std::fflush(stdout);
    }

    // Records the failure and returns. The caller decides whether it can go on, and one entry is
    // enough to make the exit status 1.
    void Fail(const std::string& what)
    {
        Say("FAILED: %s", what.c_str());
        m_failures.push_back(what);
    }

    // One number runs across all names, so a restarted program does not overwrite an earlier log:
    // the host gets machine-1.log and the first probe probe-2.log. The ending .log matters, since
    // WindDown searches such files for sanitizer reports.
    std::string Log(const std::string& name)
    {
        return (m_folder / (name + "-" + std::to_string(++m_logs) + ".log")).string();
    }

    // ---- waiting while everything keeps running --------------------------

    // Keeps the segments going; the seconds of the run that are left.
    int Tick()
    {
        // Counted from m_mainStart and not below 0. With 60 s asked for, m_mainStart at 25.4 and
        // 70.0 s elapsed, 44.6 is cut to 44 and 16 s are left.
        const int left = std::max(0, m_options.seconds - static_cast<int>(Elapsed() - m_mainStart));
        // The pointers are null while Setup waits for the machine host, before the segments are
        // made.
        for (Segments* segments : {m_engine.get(), m_asio.get(), m_midi.get()}) {
            std::string failure;
            // Until the run winds down the segments go on, also while the
            // last fault's recovery is checked after the run's time.
            if (segments != nullptr && !segments->Poll(m_ending ? 0 : std::max(left, kSegmentSeconds), &failure)) {
                Fail(failure);
            }
        }
        return left;
    }

    // The program has one thread, so waits go through here to keep the segments polled and
    // restarted. A condition that returns false turns it into a plain pause. The condition runs
    // about every 20 ms and may itself call WaitFor, as DeviceAway's does.
    bool WaitFor(const std::function<bool()>& done, double seconds)
    {
        const auto deadline = SteadyClock::now() + std::chrono::duration<double>(seconds);
        while (!done()) {
            // The condition is tried once more after the deadline, because Tick and the sleep may
            // have taken long enough for it to come true.
            if (SteadyClock::now() > deadline) {
                return done();
            }
            Tick();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // ---- the host ---------------------------------------------------------

    std::optional<HostCounts> Counts()
    {
        // The probe is a program of its own with its own log, and this wait does not tick. It
        // finds the host through LUMO_MACHINE, which Setup sets before the first call.
        Process probe({LUMO_HOST_PROBE_PROGRAM, "counts"}, Log("probe"));
        if (probe.Wait(60000) != 0) {
            return std::nullopt;
        }
        HostCounts counts;
        // Four numbers must be read; with fewer the reading is dropped, so that the zeros of an
        // unfilled HostCounts are not taken for counts.
        if (std::sscanf(probe.Output().c_str(), "processes %u handles %llu pool %llu views %llu", &counts.processes,
                        &counts.handles, &counts.pool, &counts.views) != 4) {
            return std::nullopt;
        }
        return counts;
    }

    bool Setup()
    {
        if (xwindows::ScreenSize().second == 0) {
            Fail("no X display");
            return false;
        }
        const fs::path run = m_folder / "run";
        // The host is given the folder and announces this path in its output. Setup waits for that
        // line before it passes the path on in LUMO_MACHINE.
        m_socket = (run / "machine.sock").string();
        // The panel keeps its settings and snapshots under this home.
        setenv("HOME", m_folder.c_str(), 1);
        // A value from the calling shell would otherwise be inherited by the host. The variable is
        // set again below, when the host listens on this run's own socket.
        unsetenv("LUMO_MACHINE");
        m_machine = std::make_unique<MachineHost>(
            std::vector<std::string>{LUMO_MACHINE_PROGRAM, "--dir", run.string(), "--din-loopback", "--commands",
                                     "--program", std::string("Lumo_i2_Control.exe=") + LUMO_PANEL_PROGRAM},
            Log("machine"));
        if (!WaitFor([&] { return Contains(m_machine->Output(), "listening on " + m_socket); }, 90)) {
            Fail("the machine host did not come up: " + m_machine->Output());
            return false;
        }
        setenv("LUMO_MACHINE", m_socket.c_str(), 1);
        // Taken before a client has started, so it is the state the host should return to when the
        // clients have ended. WindDown reads the counts again for that comparison.
        m_baseline = Counts();
        if (!m_baseline) {
            Fail("the host's counts could not be read");
            return false;
        }
        Say("machine host up: %u processes, %llu handles, %llu pool allocations, %llu views", m_baseline->processes,
            m_baseline->handles, m_baseline->pool, m_baseline->views);

        // The three clients are set up here and started together further down. Each account
        // function adds up the figures first and judges afterwards, so a segment that fails with a
        // readable last line is still in the totals.
        m_asio = std::make_unique<Segments>(
            "ASIO host",
            [](int seconds) {
                return std::vector<std::string>{
                    LUMO_ASIOHOST_PROGRAM, "--stream", std::to_string(seconds), "--buffer", std::to_string(kAsioBuffer),
                    "--channels",          "6"};
            },
            "streaming at",
            [this](const std::string& output, std::optional<int> exit) {
                unsigned long long switches = 0, missed = 0;
                long frames = 0;
                int outOfStep = -1;
                const std::string line = LastLine(output, "stream: ");
                // The pattern has to match the client's wording. If that text changes, fewer than
                // four values are read and each unkilled segment is reported as failed.
                if (std::sscanf(line.c_str(), "stream: %llu buffer switches at %ld frames, %d out of step, %llu missed",
                                &switches, &frames, &outOfStep, &missed) != 4) {
                    return false;
                }
                m_figures.asioSwitches += switches;
                // One switch carries one buffer per channel: 3750 switches of 128 frames are
                // 480000 frames. Missed switches are added up but do not fail the segment; frames
                // out of step, no switch at all or a bad exit status do.
                m_figures.asioFrames += switches * static_cast<unsigned long long>(frames);
                m_figures.asioMissed += missed;
                ++m_figures.asioSegments;
                return exit == 0 && outOfStep == 0 && switches > 0;
            },
            [this] { return Log("asiohost"); });
        m_midi = std::make_unique<Segments>(
            "MIDI client",
            [](int seconds) {
                return std::vector<std::string>{LUMO_MIDI_PROGRAM, std::to_string(seconds)};
            },
            "midi: flowing",
            [this](const std::string& output, std::optional<int> exit) {
                unsigned long long sent = 0, bytes = 0, received = 0, lost = 0, outOfOrder = 0, reopens = 0;
                const std::string line = LastLine(output, "midi: sent ");
                if (std::sscanf(line.c_str(),
                                "midi: sent %llu messages (%llu bytes), received %llu in order, %llu lost, %llu out "
                                "of order, %llu reopens",
                                &sent, &bytes, &received, &lost, &outOfOrder, &reopens) != 6) {
                    return false;
                }
                // The sent figure takes the client's byte count, while received messages are
                // turned into bytes at 3 each: 200 messages are 600 bytes. Lost ones stay a count
                // of messages and do not fail the segment; messages out of order do.
                m_figures.midiSent += bytes;
                m_figures.midiReceived += received * 3;
                m_figures.midiLost += lost;
                ++m_figures.midiSegments;
                return exit == 0 && outOfOrder == 0;
            },
            [this] { return Log("midi"); });
        m_engine = std::make_unique<Segments>(
            "audio engine",
            [](int seconds) {
                return std::vector<std::string>{LUMO_AUDIOENGINE_PROGRAM, "--seconds", std::to_string(seconds)};
            },
            "streaming 6 endpoints",
            [this](const std::string& output, std::optional<int>) {
                unsigned long long endpoints = 0, failed = 0, gaps = 0;
                double ran = 0;
                const std::string summary = LastLine(output, "summary: ");
                if (std::sscanf(summary.c_str(),
                                "summary: %llu endpoints streamed %lf s, %llu failed, %llu capture gaps", &endpoints,
                                &ran, &failed, &gaps) != 4) {
                    return false;
                }
                // Each endpoint's line: "WaveMic1: capture, 48000 Hz, N frames in ...".
                std::istringstream lines(output);
                for (std::string line; std::getline(lines, line);) {
                    // The number of frames is read from the " Hz, " on, so the name and the rate
                    // before it may have any length. Lines that do not begin with "Wave", such as
                    // the summary, are passed over.
                    const size_t hz = line.find(" Hz, ");
                    unsigned long long frames = 0;
                    if (line.rfind("Wave", 0) == 0 && hz != std::string::npos &&
                        std::sscanf(line.c_str() + hz, " Hz, %llu frames", &frames) == 1) {
                        m_figures.engineFrames += frames;
                    }
                }
                // The same endpoints stream in each segment, so the largest number is kept, not a
                // sum.
                m_figures.engineEndpoints = std::max(m_figures.engineEndpoints, endpoints);
                m_figures.engineGaps += gaps;
                ++m_figures.engineSegments;
                // Capture gaps come from a computer too busy for the stream's
                // thread (they are counted); a failed request never.
                return endpoints == 6 && failed == 0;
            },
            [this] { return Log("audioengine"); });
        // A first value for Tick while the clients and the panel start. It is set again at the end
        // of Setup, so that the start does not use up the run's seconds.
        m_mainStart = Elapsed();
        m_engine->Start(kSegmentSeconds);
        m_asio->Start(kSegmentSeconds);
        m_midi->Start(kSegmentSeconds);
        // All three must be ready at the same moment. The wait itself restarts a segment that ends
        // before the others are ready.
        if (!WaitFor([&] { return m_engine->Ready() && m_asio->Ready() && m_midi->Ready(); }, 90)) {
            Fail("the audio engine, the ASIO host or the MIDI client did not start: " + m_engine->Output() +
                 m_asio->Output() + m_midi->Output());
            return false;
        }
        Say("audio engine streaming the six WaveRT endpoints, ASIO host streaming 6/6 at %ld frames, MIDI flowing "
            "on the first DIN port",
            kAsioBuffer);
        if (!StartPanel()) {
            return false;
        }
        Photograph("longrun_start");
        m_mainStart = Elapsed();
        return true;
    }

    // ---- the panel ----------------------------------------------------------

    std::optional<unsigned long> PanelWindow() const
    {
        const auto windows = xwindows::FindWindows(kPanelTitle);
        // Gives nothing both for no window and for several with the title, so that no geometry is
        // taken while JUCE is replacing the window.
        return windows.size() == 1 ? std::optional<unsigned long>(windows.front()) : std::nullopt;
    }

    std::vector<uint32_t> Capture(const longrun::ScreenRect& rect) const
    {
        xwindows::Geometry where;
        where.x = rect.x;
        where.y = rect.y;
        where.width = rect.width;
        where.height = rect.height;
        where.viewable = true;
        return xwindows::Capture(where);
    }

    // Started, linked to the device, its window shown (a second start shows
    // it, as a user's second start does) and painted.
    bool StartPanel()
    {
        const auto started = SteadyClock::now();
        m_panel = std::make_unique<Process>(std::vector<std::string>{LUMO_PANEL_PROGRAM}, Log("panel"));
        // The wait also ends when the panel does, instead of running out its 180 s. Running is
        // asked again afterwards, since a panel that linked and then ended is no use either.
        if (!WaitFor([&] { return Contains(m_panel->Output(), "linked, RWA: v") || !m_panel->Running(); }, 180) ||
            !m_panel->Running()) {
            // JUCE keeps one instance of the program per computer with a lock
            // file in /var/tmp: a panel of another checkout that runs holds it,
            // and this start ends at once, quietly, with 0.
            const bool quiet = m_panel->Wait(0) == 0 && m_panel->Output().empty();
            Fail("the panel did not link: " +
                 (quiet ? std::string("it ended at once; another Lumo_i2_Control on this computer holds JUCE's "
                                      "instance lock in /var/tmp")
                        : m_panel->Output()));
            return false;
        }
        // This second process must end by itself with 0, while the first goes on as the panel
        // under test.
        Process show({LUMO_PANEL_PROGRAM}, Log("panel-show"));
        if (!WaitFor([&] { return !show.Running(); }, 60) || show.Wait(0) != 0) {
            Fail("a second start of the panel did not end with 0: " + show.Output());
            return false;
        }
        const auto [screenWidth, screenHeight] = xwindows::ScreenSize();
        const auto [width, height] = longrun::PanelWindowSize(screenHeight);
        // JUCE makes a shown window anew twice on X; the one left is centred.
        const auto placed = [&, w = width, h = height] {
            const auto window = PanelWindow();
            if (!window) {
                return false;
            }
            // The condition also stores the geometry. Later captures, places of controls and
            // clicks are reckoned from m_where, so it must be the final window's. Centred means,
            // for a window 1000 wide on a screen of 1920, x = 460 give or take 1.
            m_where = xwindows::GetGeometry(*window);
            return m_where.viewable && m_where.width == w && m_where.height == h &&
                   std::abs(m_where.x - (screenWidth - w) / 2) <= 1;
        };
        // Gives JUCE time to replace its first windows. Without the pause one of those could pass
        // the test and be gone a moment later.
        WaitFor([] { return false; }, 1.0);
        const auto painted = [&] {
            const auto pixels = xwindows::Capture(m_where);
            // A window that is there but not yet drawn has few different pixel values; more than
            // 200 are taken as a drawn panel.
            return std::set<uint32_t>(pixels.begin(), pixels.end()).size() > 200;
        };
        if (!WaitFor(placed, 30) || !WaitFor(painted, 30)) {
            Fail("the panel's window did not show");
            return false;
        }
        // The controls come on a little after the link (the first queries).
        WaitFor([] { return false; }, 2.0);
        // Includes the fixed pauses of 1 s and 2 s above, so the figure cannot fall below 3 s.
        m_panelStartSeconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
        return true;
    }

    void Photograph(const std::string& name) { WriteWindow(name, xwindows::Capture(m_where)); }

    void WriteWindow(const std::string& name, const std::vector<uint32_t>& pixels)
    {
        // Without --shots no picture is written. A picture that cannot be written is passed over
        // too and does not fail the run.
        if (m_options.shots.empty()) {
            return;
        }
        std::error_code error;
        fs::create_directories(m_options.shots, error);
        const std::string path = (fs::path(m_options.shots) / (name + ".png")).string();
        if (longrun::WritePng(path, m_where.width, m_where.height, pixels)) {
            Say("photographed the panel: %s", path.c_str());
        }
    }

    // The panel's settings and snapshot files are whole XML property files
    // (never half-written), and none went missing or was put aside as unreadable.
    void CheckPanelFiles(const std::string& when)
    {
        // The folder lies under the HOME that Setup set, so the user's own panel settings are not
        // touched.
        const fs::path folder = m_folder / ".config" / "Lumoi2Panel";
        std::error_code error;
        std::set<std::string> present;
        // With the error code a missing folder gives an empty loop instead of an exception. The
        // files seen earlier are then reported as missing below.
        for (const auto& entry : fs::directory_iterator(folder, error)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".unreadable") != std::string::npos) {
                Fail(when + ": a panel file was found unreadable: " + name);
                continue;
            }
            if (!entry.is_regular_file() || name.rfind(".", 0) == 0) {
                continue;
            }
            present.insert(name);
            std::string text = ReadFile(entry.path());
            // White space after the closing tag is allowed. The cast is needed because isspace is
            // undefined for negative char values.
            while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
                text.pop_back();
            }
            // The start and the end of the text are compared, not the XML between them. That is
            // enough to notice a file cut short in writing.
            if (text.rfind("<?xml", 0) != 0 || !text.ends_with("</PROPERTIES>")) {
                Fail(when + ": " + name + " is not a whole properties file (" + std::to_string(text.size()) +
                     " bytes)");
            }
        }
        for (const std::string& name : m_panelFiles) {
            if (present.count(name) == 0) {
                Fail(when + ": " + name + " went missing");
            }
        }
        // The set only grows: a file seen in one check must be there in each later one, also
        // across restarts of the panel.
        m_panelFiles.insert(present.begin(), present.end());
    }

    // ---- actions --------------------------------------------------------------

    enum class Gesture { Click, DragVertical, DragHorizontal };
    struct ActionKind {
        const char* name;
        Gesture gesture;
        // Names known to longrun::PlaceOf. A name it does not know makes Act record a failure,
        // while the pictures of the mixer leave it out.
        std::vector<const char*> controls;
    };

    static const std::vector<ActionKind>& ActionKinds()
    {
        // The order matters twice. The seeded choice goes by index, so a new entry changes what a
        // seed does, and MixerDifference walks the pixels in the order in which MixerPicture
        // collected them.
        static const std::vector<ActionKind> kinds{
            {"fader",
             Gesture::DragVertical,
             {"vSlider1-0", "vSlider1-1", "vSlider1-2", "vSlider1-3", "vSlider1-4", "vSlider2-0"}},
            {"pan",
             Gesture::DragHorizontal,
             {"hSlider1-0", "hSlider1-1", "hSlider1-2", "hSlider1-3", "hSlider1-4", "hSlider2-0", "hSlider2-1"}},
            {"mute", Gesture::Click, {"muteIn0", "muteIn1", "muteIn2", "muteIn3", "muteIn4", "muteOut0", "muteOut1"}},
            {"solo", Gesture::Click, {"soloIn0", "soloIn1", "soloIn2", "soloIn3", "soloIn4", "soloOut0", "soloOut1"}},
        };
        return kinds;
    }

    bool Xdo(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> command{"/usr/bin/xdotool"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        // The calls share one log file instead of taking a number each. The wait does not tick, so
        // the segments are polled again only after xdotool has ended.
        Process xdotool(command, (m_folder / "xdotool.log").string());
        return xdotool.Wait(60000) == 0;
    }

    // Both bounds can come out, and `low` must not exceed `high`. Each call moves the shared
    // generator on, so an added call changes what follows for the same seed. How many actions fit
    // between two faults depends on the computer's speed.
    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    // One seeded user action on the panel's window, through the X server,
    // and whether the window showed it (its control's pixels changed).
    void Act()
    {
        const auto& kinds = ActionKinds();
        const ActionKind& kind = kinds[static_cast<size_t>(Uniform(0, static_cast<int>(kinds.size()) - 1))];
        const char* control =
            kind.controls[static_cast<size_t>(Uniform(0, static_cast<int>(kind.controls.size()) - 1))];
        const auto place = longrun::PlaceOf(control, m_where.x, m_where.y, m_where.width);
        if (!place) {
            Fail(std::string("the panel's layout has no ") + control);
            return;
        }
        // Taken before the pointer moves, as the picture the control is compared with afterwards.
        const auto before = Capture(*place);
        const int cx = place->x + place->width / 2, cy = place->y + place->height / 2;
        bool injected = false;
        switch (kind.gesture) {
            case Gesture::Click:
                injected = Xdo({"mousemove", "--sync", std::to_string(cx), std::to_string(cy), "click", "1"});
                break;
            case Gesture::DragVertical: {
                // Both ends keep an eighth of the height away from the control's edges: at a
                // height of 160 they lie 20 to 140 below its top. The stop halfway gives the
                // window a movement with the button down before the last one.
                const int from = place->y + Uniform(place->height / 8, place->height * 7 / 8);
                const int to = place->y + Uniform(place->height / 8, place->height * 7 / 8);
                injected = Xdo({"mousemove", "--sync", std::to_string(cx), std::to_string(from), "mousedown", "1",
                                "mousemove", "--sync", std::to_string(cx), std::to_string((from + to) / 2), "mousemove",
                                "--sync", std::to_string(cx), std::to_string(to), "mouseup", "1"});
                break;
            }
            case Gesture::DragHorizontal: {
                // The drag begins at the centre and ends at least 2 pixels inside the edges: 2 to
                // 97 for a width of 100. The control must be at least 5 wide for the range to be
                // valid.
                const int to = place->x + Uniform(2, place->width - 3);
                injected = Xdo({"mousemove", "--sync", std::to_string(cx), std::to_string(cy), "mousedown", "1",
                                "mousemove", "--sync", std::to_string((cx + to) / 2), std::to_string(cy), "mousemove",
                                "--sync", std::to_string(to), std::to_string(cy), "mouseup", "1"});
                break;
            }
        }
        if (!injected) {
            Fail(std::string("xdotool could not act on ") + control);
            return;
        }
        ++m_figures.actions[kind.name];
        // A busy computer can leave the window seconds behind; what it has not
        // shown by then is counted as not shown, not as a failure.
        const bool shown = WaitFor([&] { return Capture(*place) != before; }, 2.0);
        if (shown) {
            ++m_figures.actionsSeen[kind.name];
        }
        m_actionLog << Elapsed() << " s: " << kind.name << " " << control << " at " << place->x << "," << place->y
                    << " " << place->width << "x" << place->height << (shown ? " shown" : " not shown") << "\n";
        // Written out at once, so the list is complete up to the last action even if the run is
        // killed.
        m_actionLog.flush();
    }

    // ---- faults -----------------------------------------------------------

    void KillAsioHost()
    {
        Say("fault: the ASIO host is killed (SIGKILL) mid-stream");
        ++m_figures.faults["ASIO host killed"];
        ++m_figures.asioKilledSegments;
        const auto at = SteadyClock::now();
        // Kill returns when the process has ended, and Start then replaces it at once instead of
        // leaving that to the next Tick. The time is taken before the kill, so the figure covers
        // the whole gap in the stream.
        m_asio->Kill();
        m_asio->Start(kSegmentSeconds);
        if (!WaitFor([&] { return m_asio->Ready(); }, 60)) {
            Fail("the ASIO host did not stream again after its kill: " + m_asio->Output());
            return;
        }
        Reconnected("ASIO host streaming", at);
        CheckMidiFlows("after the ASIO host's kill");
    }

    void KillPanel()
    {
        Say("fault: the panel is killed (SIGKILL)");
        ++m_figures.faults["panel killed"];
        const auto at = SteadyClock::now();
        m_panel->Signal(SIGKILL);
        m_panel->Wait(30000);
        // Checked before the restart, because the new panel may write its files again and so hide
        // what the kill left behind.
        CheckPanelFiles("after the panel's kill");
        // StartPanel has recorded its own failure by then, so there is nothing to add. Its fixed
        // pauses are part of the time given to Reconnected.
        if (!StartPanel()) {
            return;
        }
        Reconnected("panel linked and shown", at);
        CheckPanelFiles("after the panel's restart");
        if (m_figures.faults["panel killed"] == 1) {
            Photograph("longrun_after_panel_kill");
        }
        CheckMidiFlows("after the panel's kill");
    }

    static size_t CountOf(const std::string& text, const std::string& part)
    {
        size_t count = 0;
        // The search goes on behind each find, so overlapping ones count once: "aa" is in "aaaa"
        // twice. `part` must not be empty, or the search would stay where it is.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
            ++count;
        }
        return count;
    }

    // One command to the host, and its answer.
    bool Command(const std::string& line, const std::string& answer)
    {
        // The log keeps the answers to earlier commands, so the sign is one more than before, not
        // the text as such. This also parts the two device answers: "unplugged the Lumo i2"
        // contains "plugged the Lumo i2", so after the first unplug the count for the plug answer
        // is already 1 and must reach 2.
        const size_t before = CountOf(m_machine->Output(), answer);
        if (!m_machine->Send(line) || !WaitFor([&] { return CountOf(m_machine->Output(), answer) > before; }, 60)) {
            Fail("the host did not answer \"" + line + "\" with \"" + answer + "\"");
            return false;
        }
        return true;
    }

    // The controls whose pixels differ between two mixer pictures.
    std::string MixerDifference(const std::vector<uint32_t>& before, const std::vector<uint32_t>& after) const
    {
        std::string names;
        // Where the present control's pixels begin. The pictures are the controls' pixels one
        // after another without marks between them, so the order and the clipping here must stay
        // the same as in WindowParts. A control of 30 by 120 inside the window moves it on by
        // 3600.
        size_t at = 0;
        for (const ActionKind& kind : ActionKinds()) {
            for (const char* control : kind.controls) {
                const auto place = longrun::PlaceOf(control, 0, 0, m_where.width);
                if (!place) {
                    continue;
                }
                const size_t rows = size_t(std::max(0, std::min(place->y + place->height, m_where.height) - place->y));
                const size_t columns = size_t(std::max(0, std::min(place->x + place->width, m_where.width) - place->x));
                const size_t count = rows * columns;
                // A picture that is too short, such as the empty one of a failed capture or of an
                // ended panel, cannot be split by controls.
                if (at + count > before.size() || at + count > after.size()) {
                    return "the whole window's";
                }
                if (!std::equal(before.begin() + static_cast<std::ptrdiff_t>(at),
                                before.begin() + static_cast<std::ptrdiff_t>(at + count),
                                after.begin() + static_cast<std::ptrdiff_t>(at))) {
                    names += names.empty() ? control : std::string(", ") + control;
                }
                at += count;
            }
        }
        return names.empty() ? "no control's pixels" : names;
    }

    // The pixels of the named controls, from one picture of the window.
    std::vector<uint32_t> WindowParts(const std::vector<const char*>& controls) const
    {
        // One picture of the whole window, so that the controls are from the same moment. If its
        // size does not fit the geometry the result is empty, as the index below would be wrong.
        const auto window = xwindows::Capture(m_where);
        std::vector<uint32_t> pixels;
        if (window.size() != size_t(m_where.width) * size_t(m_where.height)) {
            return pixels;
        }
        for (const char* control : controls) {
            // The origin is 0, 0 because the places are looked up in the window's picture and not
            // on the screen. What sticks out at the right or the bottom is left out.
            const auto place = longrun::PlaceOf(control, 0, 0, m_where.width);
            if (!place) {
                continue;
            }
            for (int y = place->y; y < std::min(place->y + place->height, m_where.height); ++y) {
                for (int x = place->x; x < std::min(place->x + place->width, m_where.width); ++x) {
                    pixels.push_back(window[size_t(y) * size_t(m_where.width) + size_t(x)]);
                }
            }
        }
        return pixels;
    }

    // Counts in the log of the present panel process, so it starts again from 0 when StartPanel
    // makes a new one.
    size_t PanelLinks() const { return CountOf(m_panel->Output(), "linked, RWA: v"); }

    // The panel's meters move: its link to the device's control firmware
    // carries the meter reports.
    bool MetersMove()
    {
        std::vector<uint32_t> first;
        const auto meters = [&] {
            return WindowParts({"In1", "In2", "PB1", "PB2", "VCOut1", "VCOut2", "Out1", "Out2", "HP1", "HP2"});
        };
        // The first picture is the reference, and one changed pixel in a later one is enough.
        // Still meters give false after 5 s, and DeviceAway's wait then tries again.
        first = meters();
        return WaitFor([&] { return meters() != first; }, 5);
    }

    // The pixels of every control the actions move (faders, pans, mutes,
    // solos), the pointer away from them: the panel's mixer as it shows it.
    std::vector<uint32_t> MixerPicture()
    {
        if (!m_panel || !m_panel->Running()) {
            return {};
        }
        // A control may look different under the pointer, and then two pictures of the same mixer
        // would not be equal.
        Xdo({"mousemove", "--sync", "0", "0"});
        std::vector<const char*> controls;
        for (const ActionKind& kind : ActionKinds()) {
            controls.insert(controls.end(), kind.controls.begin(), kind.controls.end());
        }
        return WindowParts(controls);
    }

    // The device goes (unplugged, or the machine asleep) and comes back:
    // the audio programs stop with it (as a DAW loses its device) and start
    // again after it; MIDI's client opens its ports again by itself; the
    // panel, which saved its state at the removal, links again and shows
    // the mixer it had.
    void DeviceAway(const std::string& fault, const std::string& away, const std::string& awayAnswer,
                    const std::string& back, const std::string& backAnswer)
    {
        // From 1.0 to 3.0 s in steps of half a second.
        const double hold = 0.5 * Uniform(2, 6);
        Say("fault: %s, back %.1f s later", fault.c_str(), hold);
        ++m_figures.faults[fault];
        // The window may still be working through the last actions (on a busy
        // computer seconds behind): the mixer it had is the one it settles
        // on, the same in three pictures a second apart.
        std::vector<uint32_t> mixer = MixerPicture();
        int same = 0;
        WaitFor(
            [&] {
                WaitFor([] { return false; }, 1.0);
                auto again = MixerPicture();
                // After the swap `mixer` holds the newer picture and `again` the older. Two equal
                // comparisons in a row mean three equal pictures; a difference starts the count
                // again. If the window does not settle in 30 s, the last picture is the one
                // compared with later.
                std::swap(again, mixer);
                same = again == mixer ? same + 1 : 0;
                return same >= 2;
            },
            30);
        const auto mixerWindow = xwindows::Capture(m_where);
        // Counted before the device goes, so that the link made after its return shows as a higher
        // number.
        const size_t links = PanelLinks();
        // The audio clients are stopped before the device goes, so their ends are not counted as
        // failures. The MIDI client and the panel run on through it.
        m_engine->Interrupt();
        m_asio->Interrupt();
        if (!Command(away, awayAnswer)) {
            return;
        }
        WaitFor([] { return false; }, hold);
        CheckPanelFiles("while the device was away (" + fault + ")");
        if (!Command(back, backAnswer)) {
            return;
        }
        // The recovery times run from the host's answer and leave out the time the device was
        // away.
        const auto at = SteadyClock::now();
        m_engine->Resume(kSegmentSeconds);
        m_asio->Resume(kSegmentSeconds);
        if (!WaitFor([&] { return m_engine->Ready(); }, 60)) {
            Fail("the audio engine did not stream again after " + fault + ": " + m_engine->Output());
        } else {
            Reconnected("audio engine streaming", at);
        }
        if (!WaitFor([&] { return m_asio->Ready(); }, 60)) {
            Fail("the ASIO host did not stream again after " + fault + ": " + m_asio->Output());
        } else {
            // The checks come one after another, so this time also holds the wait for the engine.
            // It is the longest the ASIO host can have taken, not its exact time.
            Reconnected("ASIO host streaming", at);
        }
        CheckMidiFlows("after " + fault);
        // A device that left links anew; across a sleep the link may hold.
        const bool relinks = away == "unplug";
        // The number of links is looked at first, so the meters are watched only after a new link.
        // Without that order, meters still moving from before could pass for the recovery.
        if (!WaitFor([&] { return (!relinks || PanelLinks() > links) && MetersMove(); }, 60)) {
            Fail("the panel did not " + std::string(relinks ? "link again" : "meter again") + " after " + fault);
            return;
        }
        Reconnected(relinks ? "panel linked" : "panel metering", at);
        // Its controls come on with the restored mixer a little after the link.
        std::vector<uint32_t> after;
        // The condition stores the picture it compared, so that after a time-out MixerDifference
        // names the controls from the last one seen.
        if (!WaitFor([&] { return (after = MixerPicture()) == mixer; }, 20)) {
            Fail("the panel's mixer after " + fault + " is not the one it saved: " + MixerDifference(mixer, after) +
                 " differ");
            // The file names carry the commands, for example longrun_before_unplug_not_as_saved.
            // The earlier picture was taken before the fault, as the window no longer shows that
            // state.
            WriteWindow("longrun_before_" + away + "_not_as_saved", mixerWindow);
            Photograph("longrun_after_" + back + "_not_as_saved");
        }
        CheckPanelFiles("after " + fault);
    }

    void Reconnected(const std::string& what, SteadyClock::time_point since)
    {
        const double seconds = std::chrono::duration<double>(SteadyClock::now() - since).count();
        m_figures.reconnects.emplace_back(what, seconds);
        Say("%s again after %.2f s", what.c_str(), seconds);
    }

    // MIDI keeps coming back in order: the messages received, in the
    // segments that ended and in the running one, move on.
    void CheckMidiFlows(const std::string& when)
    {
        const auto received = [&] {
            const std::string line = LastLine(m_midi->Output(), "midi: sent ");
            unsigned long long sent = 0, current = 0;
            // This is the line of a running segment: "midi: sent 120 received 100" adds 300 bytes.
            // The closing line of a segment has more words after the first number, so it does not
            // match and gives 0; Poll then adds that segment's messages to m_figures.
            if (std::sscanf(line.c_str(), "midi: sent %llu received %llu", &sent, &current) != 2) {
                current = 0;
            }
            return m_figures.midiReceived + current * 3;
        };
        const unsigned long long first = received();
        if (!WaitFor([&] { return received() > first; }, 30)) {
            Fail("MIDI did not flow " + when);
        }
    }

    // ---- the run ------------------------------------------------------------

    bool Main()
    {
        // The faults' moments: seeded, spread over the run, at least 10 s apart,
        // the kinds taking turns from a seeded start.
        const std::vector<std::pair<std::string, std::function<void()>>> kinds{
            {"asio", [this] { KillAsioHost(); }},
            {"unplug",
             [this] {
                 DeviceAway("device unplugged and plugged", "unplug", "unplugged the Lumo i2", "plug",
                            "plugged the Lumo i2");
             }},
            {"panel", [this] { KillPanel(); }},
            {"sleep",
             [this] {
                 DeviceAway("machine asleep and resumed", "sleep", "the machine sleeps", "resume",
                            "the machine resumed");
             }},
        };
        // Every kind at least once.
        const int count = std::max(static_cast<int>(kinds.size()), m_options.seconds / 15);
        std::vector<double> moments;
        // The faults share the middle 80 % of the run. For 60 s there are 4 of them with slots of
        // 12 s, beginning at 6, 18, 30 and 42 s, and each comes up to 2 s into its slot. A slot
        // under 10 s has no random part, since the range is held at 0.
        const double slot = 0.8 * m_options.seconds / count;
        for (int i = 0; i < count; ++i) {
            moments.push_back(0.1 * m_options.seconds + slot * i +
                              std::uniform_real_distribution<double>(0.0, std::max(0.0, slot - 10.0))(m_random));
        }
        // With a start of 2 the order is panel, sleep, asio, unplug and then round again. As there
        // are at least as many faults as kinds, a run that is not stopped early comes to all of
        // them.
        const int firstKind = Uniform(0, static_cast<int>(kinds.size()) - 1);
        size_t next = 0;
        Say("the run begins: %d faults at seeded moments, seeded user actions between them", count);
        // Tick stands first so that the segments are polled on each pass. Faults still due are
        // carried out even after the time is up. A stop request is noticed here, so the action or
        // fault under way is finished first.
        while ((Tick() > 0 || next < moments.size()) && g_stopRequested == 0) {
            const double now = Elapsed() - m_mainStart;
            if (next < moments.size() && now >= moments[next]) {
                kinds[(static_cast<size_t>(firstKind) + next) % kinds.size()].second();
                ++next;
                // Goes straight to the next look at the clock. A fault that fell due while this
                // one was being handled follows at once, without an action between them.
                continue;
            }
            Act();
            // A pause of 0.1 to 0.4 s between actions, in which the segments are kept going.
            WaitFor([] { return false; }, 0.05 * Uniform(2, 8));
        }
        // Failed checks do not show in this value; they are in m_failures, which Execute also
        // looks at.
        return true;
    }

    // Everything ends as a user ends it; the host's counts are back at their
    // start and its ledger is clean.
    void WindDown()
    {
        // From here on Tick offers 0 s to Poll, so segments that end are accounted for and not
        // replaced. Without it the wait below could not come true.
        m_ending = true;
        // The pointers are null when Setup failed before it made the segments.
        if (m_engine && m_asio && m_midi) {
            Say("winding down%s: the segments end, the panel is shut down",
                g_stopRequested != 0 ? " (stopped early)" : "");
            if (!WaitFor([&] { return !m_engine->Running() && !m_asio->Running() && !m_midi->Running(); },
                         kSegmentSeconds + 60)) {
                Fail("the audio engine, the ASIO host or the MIDI client did not end");
            }
        }
        if (m_panel && m_panel->Running()) {
            Photograph("longrun_end");
            // The same program started with /shutdown asks the running panel to end. Both
            // processes have to end with 0.
            Process shutdown({LUMO_PANEL_PROGRAM, "/shutdown"}, Log("panel-shutdown"));
            if (shutdown.Wait(60000) != 0 || m_panel->Wait(60000) != 0) {
                Fail("the panel did not shut down cleanly: " + m_panel->Output());
            }
            CheckPanelFiles("after the panel's shutdown");
        }
        if (m_machine && m_baseline) {
            std::optional<HostCounts> after;
            // The host may need a moment to clear up after the last client, so the counts are read
            // again until they agree, for up to 20 s. `after` keeps the last reading for the check
            // and the figures below.
            WaitFor(
                [&] {
                    after = Counts();
                    return after && after->processes == m_baseline->processes &&
                           after->handles == m_baseline->handles && after->views == m_baseline->views;
                },
                20);
            if (!after || after->processes != m_baseline->processes || after->handles != m_baseline->handles ||
                after->views != m_baseline->views) {
                Fail("the host's counts did not come back to their start");
            }
            if (after) {
                m_endCounts = after;
                Say("host at the end: %u processes, %llu handles, %llu pool allocations, %llu views", after->processes,
                    after->handles, after->pool, after->views);
            }
        }
        if (m_machine) {
            // The host goes last, when the clients have ended and its counts are read. Its closing
            // line is looked up after the wait, since it is written as the host ends.
            m_machine->Signal(SIGTERM);
            // The sanitizers' look at its exit takes long on busy cores.
            const std::optional<int> exit = m_machine->Wait(180000);
            m_ledger = LastLine(m_machine->Output(), "lumo_machine: drivers unloaded");
            Say("%s", m_ledger.c_str());
            // A host that did not end in time has no exit status, and an empty optional differs
            // from 0, so that is a failure too.
            if (exit != 0 || !Contains(m_ledger, "pool ledger clean, verifier reports 0")) {
                Fail("the machine host did not end clean");
            }
        }
        // Every program's log: no sanitizer report anywhere.
        std::error_code error;
        // Comes after the host's end so that its own report is in the log by now. The search
        // covers the run's folder itself and not the folders in it, which is where Log puts its
        // files.
        for (const auto& entry : fs::directory_iterator(m_folder, error)) {
            if (entry.path().extension() != ".log") {
                continue;
            }
            const std::string text = ReadFile(entry.path());
            for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
                if (Contains(text, report)) {
                    Fail(std::string(report) + " in " + entry.path().string());
                }
            }
        }
    }

    void PrintFigures()
    {
        const Figures& f = m_figures;
        std::printf("\nlong run figures (seed %llu, %d s under actions and faults, %.0f s in all)\n", m_options.seed,
                    m_options.seconds, Elapsed());
        int actions = 0, seen = 0;
        std::string byKind;
        for (const auto& [kind, n] : f.actions) {
            actions += n;
            // A kind that the window did not show once has no entry in actionsSeen, and at() would
            // throw for it.
            const int shown = f.actionsSeen.count(kind) != 0 ? f.actionsSeen.at(kind) : 0;
            seen += shown;
            byKind += " " + kind + " " + std::to_string(n) + " (" + std::to_string(shown) + " shown)";
        }
        std::printf("  user actions:     %d, %d of them shown by the window:%s\n", actions, seen, byKind.c_str());
        int faults = 0;
        std::string faultKinds;
        for (const auto& [kind, n] : f.faults) {
            faults += n;
            faultKinds += " " + kind + " " + std::to_string(n);
        }
        std::printf("  faults injected:  %d:%s\n", faults, faultKinds.c_str());
        std::printf("  WaveRT frames:    %llu on %llu endpoints, %llu capture gaps (%llu segments)\n", f.engineFrames,
                    f.engineEndpoints, f.engineGaps, f.engineSegments);
        std::printf(
            "  ASIO frames:      %llu per channel, 6 in and 6 out (%llu buffer switches of %ld frames, %llu "
            "missed, in %llu whole segments; %llu segments killed, not counted)\n",
            f.asioFrames, f.asioSwitches, kAsioBuffer, f.asioMissed, f.asioSegments, f.asioKilledSegments);
        std::printf("  MIDI bytes:       %llu sent, %llu back in order, %llu messages lost (%llu segments)\n",
                    f.midiSent, f.midiReceived, f.midiLost, f.midiSegments);
        std::printf("  panel start:      %.2f s to linked and shown (the last start)\n", m_panelStartSeconds);
        std::printf("  reconnects:       %zu\n", f.reconnects.size());
        std::map<std::string, std::vector<double>> times;
        for (const auto& [what, seconds] : f.reconnects) {
            times[what].push_back(seconds);
        }
        for (auto& [what, list] : times) {
            std::sort(list.begin(), list.end());
            // A list exists only if it has at least one time, so the first and the last are there.
            // For an even number the median is the upper of the middle two: with 4 times, the
            // third.
            std::printf("    %-24s %zu, after %.2f s (min) %.2f s (median) %.2f s (max)\n", what.c_str(), list.size(),
                        list.front(), list[list.size() / 2], list.back());
        }
        std::printf("  firmware updates: none (the update with the hand-over is not in the run yet)\n");
        // Printed only when both readings were made; after a failed Setup one of them may be
        // lacking.
        if (m_baseline && m_endCounts) {
            std::printf(
                "  host counts:      processes %u -> %u, handles %llu -> %llu, views %llu -> %llu, pool %llu -> "
                "%llu\n",
                m_baseline->processes, m_endCounts->processes, m_baseline->handles, m_endCounts->handles,
                m_baseline->views, m_endCounts->views, m_baseline->pool, m_endCounts->pool);
        }
        if (!m_ledger.empty()) {
            std::printf("  host's end:       %s\n", m_ledger.c_str());
        }
    }

    Options m_options;
    // Shared by everything seeded, so the order of the draws is part of what a seed means.
    std::mt19937_64 m_random;
    fs::path m_folder;
    SteadyClock::time_point m_begin;
    // Seconds from m_begin to the start of the time under actions and faults. The moments of the
    // faults and the time left are counted from it.
    double m_mainStart = 0;
    bool m_ending = false;
    int m_logs = 0;
    std::string m_socket;
    // Declared before the panel and the segments, so it is destroyed after them. When the run ends
    // early, the clients are gone before the host is killed.
    std::unique_ptr<MachineHost> m_machine;
    std::unique_ptr<Process> m_panel;
    std::unique_ptr<Segments> m_engine, m_asio, m_midi;
    // The panel window's place on the screen, set by StartPanel. It goes stale if the window
    // moves, since captures and clicks do not look it up again.
    xwindows::Geometry m_where;
    double m_panelStartSeconds = 0;
    std::set<std::string> m_panelFiles;
    std::optional<HostCounts> m_baseline, m_endCounts;
    std::string m_ledger;
    Figures m_figures;
    std::vector<std::string> m_failures;
    std::ofstream m_actionLog;
};

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the first output. With standard output sent to a file, lines then appear as
    // they are printed and not in large blocks.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::optional<Options> options = ParseArguments(argc, argv);
    if (!options) {
        return 2;
    }
    // Asked before anything is started, so that a missing display ends with 2 and not as a failed
    // check with 1.
    if (xwindows::ScreenSize().second == 0) {
        std::fprintf(stderr, "lumo_longrun: no X display; run it under xvfb-run (see docs/long-run.md)\n");
        return 2;
    }
    // A program that dies must not end the run through a broken pipe.
    signal(SIGPIPE, SIG_IGN);
    // The braces set the flags and the signal mask to zero. A caught signal goes back to its
    // default in a program started from here, whereas the ignored SIGPIPE stays ignored there as
    // well.
    struct sigaction stop {};
    // The handler does no more than set the flag, as little else is allowed inside one. Main looks
    // at it between two actions.
    stop.sa_handler = [](int) { g_stopRequested = 1; };
    sigaction(SIGINT, &stop, nullptr);
    sigaction(SIGTERM, &stop, nullptr);
    return LongRun(*options).Execute();
}
