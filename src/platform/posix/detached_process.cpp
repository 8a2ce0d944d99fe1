#include "platform/detached_process.h"

#include "platform/posix/system_message.h"

#include <cerrno>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarn::platform {

namespace {

// Between fork and exec only async-signal-safe calls: the failing call's errno goes to the
// parent through the pipe, and the process ends.
[[noreturn]] void report_and_exit(int pipe_fd, int error)
{
    ssize_t ignored = ::write(pipe_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void become_program(int pipe_fd, char const* program, char const* directory, char* const argv[])
{
    if (directory[0] != '\0' && ::chdir(directory) == -1)
        report_and_exit(pipe_fd, errno);
    int const null = ::open("/dev/null", O_RDWR);
    if (null == -1)
        report_and_exit(pipe_fd, errno);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::dup2(null, fd) == -1)
            report_and_exit(pipe_fd, errno);
    }
    if (null > 2)
        ::close(null);
    // The host may ignore or block signals for itself (a broken pipe, say); the program
    // starts with the defaults.
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, environ);
    report_and_exit(pipe_fd, errno);
}

} // namespace

Result<void> start_detached(std::filesystem::path const& program, std::filesystem::path const& working_directory)
{
    // Everything the children need is made before fork: after it, no allocation.
    std::string program_text = program.string();
    std::string const directory = working_directory.string();
    char* argv[] = {program_text.data(), nullptr};

    // The write end closes by itself when exec succeeds, so the parent reads either nothing
    // (started) or the errno of the step that failed.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) == -1)
        return Error(system_message(errno));

    pid_t const middle = ::fork();
    if (middle == -1) {
        int const error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return Error(system_message(error));
    }
    if (middle == 0) {
        ::close(report[0]);
        // A new session for the middle process; its child is then in that session without
        // leading it, so it can never acquire a controlling terminal.
        if (::setsid() == -1)
            report_and_exit(report[1], errno);
        pid_t const program_pid = ::fork();
        if (program_pid == -1)
            report_and_exit(report[1], errno);
        if (program_pid == 0)
            become_program(report[1], program_text.c_str(), directory.c_str(), argv);
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) == -1 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got = 0;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got == -1 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof error))
        return Error(system_message(error));
    return {};
}

} // namespace zarn::platform
