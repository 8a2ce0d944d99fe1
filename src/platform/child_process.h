#pragma once

// ChildProcess is one started program with its standard output and standard error each on
// a pipe the host reads through Asio, and its standard input on the null device. The child
// is not tied to the host: it gets no console window (Windows) or a session of its own
// (POSIX), and nothing stops it when the host exits or drops this object; only kill() does.
// Dropping the object without wait() leaves the child running.
//
// kill() ends the process forcefully. On Windows that is TerminateProcess with exit code 1
// for this one process, not the processes it started. On POSIX it is SIGKILL to the child's
// process group (its own session): there PowerShell may be a launcher with the real
// PowerShell as its child, and the group takes both; the exit status is then "none" (ended
// by a signal). A process that already ended counts as killed.

#include "util/error.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::platform {

struct ChildOptions {
    // The program, as a path; no search happens here.
    std::filesystem::path program;
    // The arguments after the program name, each passed as one argument (UTF-8).
    std::vector<std::string> args;
    // Empty: the host's own working directory.
    std::filesystem::path working_directory;
    // Variables set for the child on top of the host's environment (UTF-8 name and value).
    std::vector<std::pair<std::string, std::string>> set_environment;
};

class ChildProcess {
public:
    // Starts the program. The error is the operating system's message ("No such file or
    // directory"); the caller adds what it was starting.
    static Result<ChildProcess> start(boost::asio::any_io_executor executor, ChildOptions const& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ~ChildProcess();

    boost::asio::readable_pipe& stdout_pipe();
    boost::asio::readable_pipe& stderr_pipe();

    // Ends the process forcefully; failures are ignored. Only before wait() has completed.
    void kill();

    // Waits for the process to end and reaps it: its exit status, or nothing when it gave
    // none (ended by a signal on POSIX).
    boost::asio::awaitable<Result<std::optional<int>>> wait();

    struct Impl;

private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

} // namespace zarn::platform
