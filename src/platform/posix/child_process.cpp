#include "platform/child_process.h"

// Boost 1.81's Process v2 names boost::optional without including it when it works on
// std::filesystem (BOOST_PROCESS_USE_STD_FS); include it first.
#include <boost/optional.hpp>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/process/v2/process.hpp>
#include <boost/process/v2/stdio.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>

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

// Runs in the child between fork and exec: a session of its own (no controlling terminal,
// out of the host's process group, so a terminal's interrupt does not reach it) and the
// working directory. Only async-signal-safe calls here.
struct Detach {
    char const* const* environment;
    std::filesystem::path const& working_directory;

    bp::error_code on_setup(bp::posix::default_launcher& launcher, std::filesystem::path const&, char const* const*)
    {
        launcher.env = environment;
        return {};
    }

    bp::error_code on_exec_setup(bp::posix::default_launcher&, std::filesystem::path const&, char const* const*)
    {
        if (::setsid() == -1)
            return bp::error_code(errno, bp::system_category());
        if (!working_directory.empty() && ::chdir(working_directory.c_str()) == -1)
            return bp::error_code(errno, bp::system_category());
        return {};
    }
};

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

} // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

Result<ChildProcess> ChildProcess::start(asio::any_io_executor executor, ChildOptions const& options)
{
    auto impl = std::make_unique<Impl>(executor);
    std::vector<std::string> environment = environment_with(options.set_environment);
    std::vector<char const*> environment_pointers;
    environment_pointers.reserve(environment.size() + 1);
    for (auto const& entry : environment)
        environment_pointers.push_back(entry.c_str());
    environment_pointers.push_back(nullptr);

    bp::error_code ec;
    try {
        bp::posix::default_launcher launcher;
        auto process = launcher(executor, ec, options.program, options.args,
                                bp::process_stdio{nullptr, impl->out, impl->err},
                                Detach{environment_pointers.data(), options.working_directory});
        if (ec)
            return Error(ec.message());
        impl->pid = process.id();
        // A detached handle does not kill the process when it goes away; only kill() does.
        impl->handle = process.detach();
    } catch (std::exception const& e) {
        return Error(e.what());
    }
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
