#include "platform/open_path.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace zarn::platform {

namespace {

// xdg-open returns once a desktop's own opener has taken the request, but in its generic
// mode it may run the handler in the foreground until the user closes it. A handler still
// running after this long is taken as success and reaped in the background.
constexpr auto kOpenerVerdictWait = std::chrono::seconds(3);

std::string describe_exit(int status)
{
    if (WIFSIGNALED(status))
        return "xdg-open was ended by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 1:
        return "xdg-open refused its arguments";
    case 2:
        return std::make_error_code(std::errc::no_such_file_or_directory).message();
    case 3:
        return "no program to open it is installed (xdg-open found none)";
    case 4:
        return "the program that opens it failed (xdg-open reported the failure)";
    default:
        return "xdg-open exited with status " + std::to_string(WEXITSTATUS(status));
    }
}

// Runs "xdg-open <target>"; the error is the reason alone, without the target.
Result<void> run_opener(std::string const& target)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The host's stdout carries the shell's address line; nothing else may appear there.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // The listening socket and every other descriptor stay with the host; a browser started
    // here must not keep the shell's port open after the host has ended.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: Ctrl+C in the host's terminal must not take the browser down.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    std::string program = "xdg-open";
    std::string argument = target;
    char* argv[] = { program.data(), argument.data(), nullptr };
    pid_t pid = 0;
    int const spawned = posix_spawnp(&pid, "xdg-open", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return Error(std::strerror(spawned)).context("starting xdg-open");

    auto const deadline = std::chrono::steady_clock::now() + kOpenerVerdictWait;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        pid_t const done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return {};
            return Error(describe_exit(status));
        }
        if (done < 0 && errno != EINTR)
            return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

} // namespace

Result<void> open_existing_path(std::filesystem::path const& absolute) { return run_opener(absolute.native()); }

Result<void> open_url(std::string const& url) { return run_opener(url); }

} // namespace zarn::platform
