#include "platform/child_process.h"

#include "platform/posix/system_message.h"

// Boost 1.81's Process v2 names boost::optional without including it when it works on
// std::filesystem (BOOST_PROCESS_USE_STD_FS); include it first.
#include <boost/optional.hpp>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarn::platform {

namespace bp = boost::process::v2;
namespace asio = boost::asio;

struct ChildProcess::Impl {
    explicit Impl(asio::any_io_executor const& executor) : out(executor), err(executor), handle(executor) {}

    asio::readable_pipe out;
    asio::readable_pipe err;
    bp::basic_process_handle<asio::any_io_executor> handle;
    pid_t pid = -1;
    bool reaped = false;
};

namespace {

std::vector<std::string> environment_with(std::vector<std::pair<std::string, std::string>> const& overrides)
{
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        std::string_view name = text.substr(0, text.find('='));
        bool replaced = false;
        for (auto const& [key, value] : overrides)
            replaced = replaced || name == key;
        if (!replaced)
            entries.emplace_back(text);
    }
    for (auto const& [key, value] : overrides)
        entries.push_back(key + "=" + value);
    return entries;
}

// Pointers to the strings' characters, ended by a null pointer, as exec wants them.
std::vector<char*> pointers_to(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    pointers.reserve(strings.size() + 1);
    for (auto& text : strings)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A descriptor closed when it goes, unless it was handed on.
class OwnedFd {
public:
    explicit OwnedFd(int fd = -1) : m_fd(fd) {}
    OwnedFd(OwnedFd const&) = delete;
    OwnedFd& operator=(OwnedFd const&) = delete;
    ~OwnedFd()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

} // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// The child is made with posix_spawn, not fork: the host has several threads, and a forked
// child of a threaded process may only make async-signal-safe calls before exec. A launcher
// that allocates or locks there (as Asio's fork notification does) can hang the child for
// good when another thread held that lock at the moment of the fork. posix_spawn does the
// whole set-up itself: a session of its own (no controlling terminal, out of the host's
// process group, so a terminal's interrupt does not reach it), the working directory,
// standard input from /dev/null, the two pipes, no other descriptor of the host, default
// signal dispositions and an empty signal mask.
Result<ChildProcess> ChildProcess::start(asio::any_io_executor executor, ChildOptions const& options)
{
    auto impl = std::make_unique<Impl>(executor);
    std::vector<std::string> environment = environment_with(options.set_environment);
    std::vector<std::string> arguments = {options.program.string()};
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<char*> envp = pointers_to(environment);
    std::vector<char*> argv = pointers_to(arguments);
    std::string const directory = options.working_directory.string();

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == -1)
        return Error("creating the output pipe: " + system_message(errno));
    OwnedFd out_read(fds[0]);
    OwnedFd out_write(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) == -1)
        return Error("creating the error pipe: " + system_message(errno));
    OwnedFd err_read(fds[0]);
    OwnedFd err_write(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves the new descriptors without close-on-exec; the pipes' own ends close at exec.
    ::posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    ::posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    if (!directory.empty())
        ::posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    sigset_t no_signals;
    sigset_t all_signals;
    ::sigemptyset(&no_signals);
    ::sigfillset(&all_signals);
    ::posix_spawnattr_setsigmask(&attributes, &no_signals);
    ::posix_spawnattr_setsigdefault(&attributes, &all_signals);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int const spawned = ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return Error(system_message(spawned));
    impl->pid = pid;

    // The write ends belong to the child now (they close here); the read ends go to the pipes
    // of the call.
    boost::system::error_code ec;
    impl->out.assign(out_read.get(), ec);
    if (!ec) {
        out_read.release();
        impl->err.assign(err_read.get(), ec);
    }
    if (!ec)
        err_read.release();
    // A child the host cannot watch or read is ended and reaped at once.
    auto abandon = [pid](std::string what) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return Error(std::move(what));
    };
    try {
        impl->handle = bp::basic_process_handle<asio::any_io_executor>(executor, pid);
    } catch (std::exception const& e) {
        return abandon(std::string("watching process ") + std::to_string(pid) + ": " + e.what());
    }
    if (ec)
        return abandon("reading the child's output: " + ec.message());
    return ChildProcess(std::move(impl));
}

asio::readable_pipe& ChildProcess::stdout_pipe() { return m_impl->out; }
asio::readable_pipe& ChildProcess::stderr_pipe() { return m_impl->err; }

void ChildProcess::kill()
{
    // The signal goes to the child's process group, the session it was started in, not to
    // the one process: PowerShell installed as a .NET tool is a launcher that runs the real
    // PowerShell as its own child, and killing the launcher alone would leave the script
    // running with the pipes open. Until the child is reaped its id (and so its group id)
    // stays taken, so the signal cannot reach anything else.
    if (m_impl->pid > 0 && !m_impl->reaped)
        (void)::kill(-m_impl->pid, SIGKILL);
}

asio::awaitable<Result<std::optional<int>>> ChildProcess::wait()
{
    auto [ec, status] = co_await m_impl->handle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return Error(ec.message());
    m_impl->reaped = true;
    if (WIFEXITED(status))
        co_return std::optional<int>(WEXITSTATUS(status));
    co_return std::optional<int>();
}

} // namespace zarn::platform
