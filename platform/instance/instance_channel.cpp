#include "instance_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace platform::instance {

namespace {

// A command line longer than this is cut (Windows' own limit is 32767 characters).
constexpr size_t kMaxCommandLine = 32768;

std::string Folder()
{
    if (const char* machine = std::getenv("LUMO_MACHINE"); machine != nullptr && *machine == '/') {
        return std::filesystem::path(machine).parent_path().string();
    }
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        return runtime;
    }
    std::string folder = "/tmp/lumo-instance-" + std::to_string(::getuid());
    ::mkdir(folder.c_str(), 0700);
    return folder;
}

bool Address(const std::string& path, sockaddr_un& address)
{
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

bool WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::string ChannelPath(const std::string& name)
{
    std::string safe;
    for (char c : name) {
        safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
    }
    return Folder() + "/" + safe + ".instance";
}

bool SendToRunningInstance(const std::string& name, const std::string& commandLine)
{
    sockaddr_un address;
    if (!Address(ChannelPath(name), address)) {
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                WriteAll(fd, commandLine.data(), std::min(commandLine.size(), kMaxCommandLine));
    if (sent) {
        // The listener closes once it has taken the line: the hand-over is done.
        ::shutdown(fd, SHUT_WR);
        char byte;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
    }
    ::close(fd);
    return sent;
}

struct InstanceListener::State {
    int fd = -1;
    int wakeRead = -1, wakeWrite = -1;
    std::string path;
    std::function<void(const std::string&)> received;
    std::thread thread;

    void Run()
    {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            // A peer that sends nothing for a second is dropped.
            timeval timeout{1, 0};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            std::string line;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
                if (n <= 0) {
                    break;
                }
                line.append(buffer, std::min(static_cast<size_t>(n), kMaxCommandLine - line.size()));
                if (line.size() >= kMaxCommandLine) {
                    break;
                }
            }
            ::close(client);
            received(line);
        }
    }
};

std::unique_ptr<InstanceListener> InstanceListener::Start(const std::string& name,
                                                           std::function<void(const std::string&)> received,
                                                           std::string* error)
{
    auto state = std::make_unique<State>();
    state->path = ChannelPath(name);
    state->received = std::move(received);
    sockaddr_un address;
    const auto fail = [&](const std::string& what) -> std::unique_ptr<InstanceListener> {
        if (error != nullptr) {
            *error = what + " (" + state->path + "): " + std::strerror(errno);
        }
        if (state->fd >= 0) {
            ::close(state->fd);
        }
        return nullptr;
    };
    if (!Address(state->path, address)) {
        errno = ENAMETOOLONG;
        return fail("the channel's path is too long");
    }
    state->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->fd < 0) {
        return fail("no socket");
    }
    // A socket file that nobody listens on is left from an instance that died.
    if (::bind(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno != EADDRINUSE || SendToRunningInstance(name, {})) {
            return fail("another instance listens");
        }
        ::unlink(state->path.c_str());
        if (::bind(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            return fail("cannot bind");
        }
    }
    ::chmod(state->path.c_str(), 0600);
    if (::listen(state->fd, 8) != 0) {
        return fail("cannot listen");
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) {
        return fail("no pipe");
    }
    state->wakeRead = wake[0];
    state->wakeWrite = wake[1];
    State* raw = state.get();
    state->thread = std::thread([raw] { raw->Run(); });
    return std::unique_ptr<InstanceListener>(new InstanceListener(std::move(state)));
}

InstanceListener::InstanceListener(std::unique_ptr<State> state) : m_state(std::move(state)) {}

InstanceListener::~InstanceListener()
{
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = ::write(m_state->wakeWrite, &byte, 1);
    m_state->thread.join();
    ::close(m_state->fd);
    ::close(m_state->wakeRead);
    ::close(m_state->wakeWrite);
    ::unlink(m_state->path.c_str());
}

}  // namespace platform::instance
