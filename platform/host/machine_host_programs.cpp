// The machine host's programs: Windows executable names the host starts as
// Linux programs, each a client of the host in the Windows process its
// starter already holds.
//
// The host makes the Windows process when it starts the program, so the
// starter has its id and a waitable handle at once; the program's first
// Hello hands over the start token from its environment (and must come from
// the very Linux process started) and becomes that process. Linux's reaping
// of the program gives the exit code: a program that never said Hello (or
// is no client at all) ends its Windows process when it is reaped; one that
// did ends it when its lifeline closes, with the code the reaping gave.
#include "machine_host.h"

#include "gateway_pipes.h"

#include "process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

extern char** environ;

namespace platform::host {

namespace {

constexpr NTSTATUS kEndedBySignal = static_cast<NTSTATUS>(0xC000010AL);  // STATUS_PROCESS_IS_TERMINATING

// How long a stopping host gives its programs after SIGTERM before SIGKILL.
constexpr auto kTermination = std::chrono::seconds(2);

char FoldAscii(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string Folded(std::string_view text)
{
    std::string folded(text);
    for (char& c : folded) {
        c = FoldAscii(c);
    }
    return folded;
}

void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, a NUL ends the text
// (no Linux argument can hold one).
std::string Utf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c == 0) {
            break;
        }
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::string Hex(std::span<const uint8_t> bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

NTSTATUS ExitStatusOfWait(int status)
{
    return WIFEXITED(status) ? static_cast<NTSTATUS>(WEXITSTATUS(status)) : kEndedBySignal;
}

}  // namespace

std::vector<std::string> ProgramArguments(std::u16string_view commandLine)
{
    std::vector<std::string> arguments;
    size_t i = 0;
    auto isSpace = [](char16_t c) { return c == u' ' || c == u'\t'; };
    // The image: up to the closing quote when quoted, else to the first
    // space; backslashes are part of a path there.
    if (i < commandLine.size() && commandLine[i] == u'"') {
        const size_t end = commandLine.find(u'"', 1);
        i = end == std::u16string_view::npos ? commandLine.size() : end + 1;
    }
    while (i < commandLine.size() && !isSpace(commandLine[i])) {
        ++i;
    }
    // The arguments: spaces part them outside quotes; 2n backslashes before
    // a quote are n and the quote opens or closes, 2n+1 are n and a quote;
    // other backslashes are themselves; "" inside quotes is a quote.
    for (;;) {
        while (i < commandLine.size() && isSpace(commandLine[i])) {
            ++i;
        }
        if (i >= commandLine.size() || commandLine[i] == 0) {
            return arguments;
        }
        std::u16string argument;
        bool quoted = false;
        while (i < commandLine.size() && commandLine[i] != 0 && (quoted || !isSpace(commandLine[i]))) {
            size_t backslashes = 0;
            while (i < commandLine.size() && commandLine[i] == u'\\') {
                ++backslashes;
                ++i;
            }
            if (i < commandLine.size() && commandLine[i] == u'"') {
                argument.append(backslashes / 2, u'\\');
                if (backslashes % 2 == 1) {
                    argument += u'"';
                } else if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == u'"') {
                    argument += u'"';
                    ++i;
                } else {
                    quoted = !quoted;
                }
                ++i;
            } else {
                argument.append(backslashes, u'\\');
                if (i < commandLine.size() && commandLine[i] != 0 && (quoted || !isSpace(commandLine[i]))) {
                    argument += commandLine[i];
                    ++i;
                }
            }
        }
        arguments.push_back(Utf8(argument));
    }
}

struct ProgramLauncher::Started {
    pid_t pid = 0;
    uint8_t token[wire::kTokenBytes]{};
    ProcessReference process;
    bool adopted = false;
    bool exited = false;
    bool collected = false;  // the adopting session took the exit status
    NTSTATUS exitStatus = STATUS_PENDING;
    std::thread reaper;
    bool reaperDone = false;
};

ProgramLauncher::ProgramLauncher(Kernel& kernel, std::string socketPath)
    : m_kernel(kernel), m_socketPath(std::move(socketPath))
{
}

ProgramLauncher::~ProgramLauncher()
{
    Stop();
}

void ProgramLauncher::Add(std::string_view executableName, std::filesystem::path program)
{
    std::lock_guard guard(m_lock);
    m_table[Folded(executableName)] = Entry{std::string(executableName), std::move(program)};
}

NTSTATUS ProgramLauncher::Start(PEPROCESS parent, std::u16string_view path, std::u16string_view commandLine,
                                PEPROCESS* started)
{
    *started = nullptr;
    const size_t slash = path.find_last_of(u"\\/");
    const std::string name = Folded(Utf8(slash == std::u16string_view::npos ? path : path.substr(slash + 1)));

    // What the program gets: its arguments, and in its environment the host
    // and its start token (whatever the host's own environment said of them).
    std::vector<std::string> arguments = ProgramArguments(commandLine);
    auto record = std::make_unique<Started>();
    std::random_device random;
    for (uint8_t& byte : record->token) {
        byte = static_cast<uint8_t>(random());
    }
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
        const std::string_view text(*variable);
        if (!text.starts_with(std::string(wire::kHostVariable) + "=") &&
            !text.starts_with(std::string(wire::kStartTokenVariable) + "=")) {
            environment.emplace_back(text);
        }
    }
    environment.push_back(std::string(wire::kHostVariable) + "=" + m_socketPath);
    environment.push_back(std::string(wire::kStartTokenVariable) + "=" + Hex(record->token));
    std::vector<char*> environmentPointers;
    for (std::string& text : environment) {
        environmentPointers.push_back(text.data());
    }
    environmentPointers.push_back(nullptr);

    std::lock_guard guard(m_lock);
    if (m_stopping) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    auto entry = m_table.find(name);
    // A name the table lacks, or a program that is not there (or may not be
    // run), is a file not found: never a start.
    if (entry == m_table.end() || ::access(entry->second.program.c_str(), X_OK) != 0) {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::string program = entry->second.program.string();
    std::vector<char*> argumentPointers{program.data()};
    for (std::string& argument : arguments) {
        argumentPointers.push_back(argument.data());
    }
    argumentPointers.push_back(nullptr);

    // The host keeps its stop signals blocked in every thread; the program
    // starts with none blocked and their default actions. Its output goes
    // where the host's does.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program.c_str(), nullptr, &attributes, argumentPointers.data(),
                                    environmentPointers.data());
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        return error == ENOENT || error == EACCES || error == ENOEXEC || error == ENOTDIR
                   ? STATUS_OBJECT_NAME_NOT_FOUND
                   : STATUS_INSUFFICIENT_RESOURCES;
    }

    // The program cannot say Hello before this is recorded: Adopt takes the lock.
    ProcessManager& processes = m_kernel.Processes();
    PEPROCESS process = processes.Create(entry->second.name);
    record->pid = pid;
    record->process = ProcessReference(process);
    ObReferenceObject(process);
    *started = process;
    gateway::NoteParentProcess(processes.Id(process), parent != nullptr ? processes.Id(parent) : 0);
    Started* raw = record.get();
    record->reaper = std::thread([this, raw] { Reap(*raw); });
    m_started.push_back(std::move(record));
    SweepLocked();
    return STATUS_SUCCESS;
}

void ProgramLauncher::Reap(Started& started)
{
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(started.pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    const NTSTATUS exitStatus = reaped == started.pid ? ExitStatusOfWait(status) : kEndedBySignal;
    ProcessReference unadopted;
    {
        std::lock_guard guard(m_lock);
        started.exited = true;
        started.exitStatus = exitStatus;
        if (!started.adopted) {
            unadopted = std::move(started.process);
        }
        m_exited.notify_all();
    }
    // A program that never became its process ends it now; an adopted one's
    // session ends it when its lifeline closes.
    if (unadopted.Get() != nullptr) {
        m_kernel.Processes().End(unadopted.Get(), exitStatus);
    }
    std::lock_guard guard(m_lock);
    started.reaperDone = true;
}

PEPROCESS ProgramLauncher::Adopt(std::span<const uint8_t> token, pid_t pid)
{
    if (token.size() != wire::kTokenBytes) {
        return nullptr;
    }
    std::lock_guard guard(m_lock);
    for (const auto& started : m_started) {
        if (started->pid == pid && !started->adopted && !started->exited && started->process.Get() != nullptr &&
            std::memcmp(started->token, token.data(), wire::kTokenBytes) == 0) {
            started->adopted = true;
            ObReferenceObject(started->process.Get());
            return started->process.Get();
        }
    }
    return nullptr;
}

NTSTATUS ProgramLauncher::ExitStatusOf(pid_t pid, std::chrono::milliseconds limit)
{
    std::unique_lock guard(m_lock);
    auto it = std::find_if(m_started.begin(), m_started.end(),
                           [&](const auto& started) { return started->pid == pid && started->adopted; });
    if (it == m_started.end()) {
        return kEndedBySignal;
    }
    Started& started = **it;
    m_exited.wait_for(guard, limit, [&] { return started.exited; });
    started.collected = true;
    started.process.Reset();
    return started.exited ? started.exitStatus : kEndedBySignal;
}

void ProgramLauncher::SweepLocked()
{
    // Records whose reaping is over and whose status nobody still wants.
    for (auto it = m_started.begin(); it != m_started.end();) {
        Started& started = **it;
        if (started.reaperDone && (!started.adopted || started.collected)) {
            started.reaper.join();
            it = m_started.erase(it);
        } else {
            ++it;
        }
    }
}

void ProgramLauncher::Terminate()
{
    std::lock_guard guard(m_lock);
    m_stopping = true;
    for (const auto& started : m_started) {
        if (!started->exited) {
            ::kill(started->pid, SIGTERM);
        }
    }
}

void ProgramLauncher::Stop()
{
    Terminate();
    std::unique_lock guard(m_lock);
    const bool allExited = m_exited.wait_for(guard, kTermination, [&] {
        return std::all_of(m_started.begin(), m_started.end(), [](const auto& started) { return started->exited; });
    });
    if (!allExited) {
        for (const auto& started : m_started) {
            if (!started->exited) {
                ::kill(started->pid, SIGKILL);
            }
        }
    }
    std::vector<std::unique_ptr<Started>> records;
    records.swap(m_started);
    guard.unlock();
    for (auto& started : records) {
        started->reaper.join();
        // An adopted program's process ends with its session; one whose
        // session never collected it (the host stops first) ends here.
        if (started->process.Get() != nullptr && !m_kernel.Processes().HasEnded(started->process.Get())) {
            m_kernel.Processes().End(started->process.Get(), started->exitStatus);
        }
    }
}

}  // namespace platform::host
