#pragma once

// SpawnedProcess runs a real program as a child of the test (POSIX only): standard input
// from /dev/null, standard output and standard error each collected by a thread of its own,
// and a few variables set on top of the test's environment. A test waits for text to appear,
// signals the child, and waits for its exit; the destructor kills a child that is still
// running. Timeouts only keep a broken child from hanging the suite.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace zarn::testing {

class SpawnedProcess {
public:
    SpawnedProcess(std::filesystem::path const& program, std::vector<std::string> const& args,
                   std::map<std::string, std::string> const& set_environment = {})
    {
        std::vector<std::string> argv_text = {program.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argv_text)
            argv.push_back(arg.data());
        argv.push_back(nullptr);

        std::vector<std::string> env_text;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            std::string const text = *entry;
            if (!set_environment.contains(text.substr(0, text.find('='))))
                env_text.push_back(text);
        }
        for (auto const& [name, value] : set_environment)
            env_text.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& entry : env_text)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int out[2];
        int err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        int const spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        if (spawned != 0) {
            ADD_FAILURE() << "starting " << program << ": " << std::strerror(spawned);
            ::close(out[0]);
            ::close(err[0]);
            m_pid = -1;
            return;
        }
        m_readers.emplace_back([this, fd = out[0]] { collect(fd, m_out); });
        m_readers.emplace_back([this, fd = err[0]] { collect(fd, m_err); });
    }

    ~SpawnedProcess()
    {
        if (m_pid > 0 && !m_status) {
            ::kill(m_pid, SIGKILL);
            (void)wait(std::chrono::seconds(30));
        }
        for (auto& reader : m_readers)
            reader.join();
    }

    SpawnedProcess(SpawnedProcess const&) = delete;
    SpawnedProcess& operator=(SpawnedProcess const&) = delete;

    pid_t pid() const { return m_pid; }
    void signal(int number) { ::kill(m_pid, number); }

    std::string out()
    {
        std::lock_guard lock(m_mutex);
        return m_out;
    }
    std::string err()
    {
        std::lock_guard lock(m_mutex);
        return m_err;
    }

    // Waits until the condition holds for (standard output, standard error); false when it
    // does not within the timeout, or when both streams have ended without it holding.
    bool wait_for_output(std::function<bool(std::string const&, std::string const&)> const& condition,
                         std::chrono::milliseconds timeout = std::chrono::seconds(600))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return condition(m_out, m_err) || m_closed_streams == 2; });
        return condition(m_out, m_err);
    }

    // The exit status (128 + the signal's number when a signal ended it), or nothing when the
    // child is still running after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(900))
    {
        if (m_status)
            return m_status;
        auto const deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            pid_t const ended = ::waitpid(m_pid, &status, WNOHANG);
            if (ended == m_pid) {
                m_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return m_status;
            }
            if (ended == -1 && errno != EINTR)
                return std::nullopt;
            if (std::chrono::steady_clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

private:
    void collect(int fd, std::string& into)
    {
        char buffer[65536];
        for (;;) {
            ssize_t const got = ::read(fd, buffer, sizeof buffer);
            if (got == -1 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            std::lock_guard lock(m_mutex);
            into.append(buffer, static_cast<std::size_t>(got));
            m_changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(m_mutex);
        ++m_closed_streams;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    int m_closed_streams = 0;
    std::vector<std::thread> m_readers;
};

} // namespace zarn::testing
