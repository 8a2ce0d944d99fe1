#pragma once

// FileLock is an exclusive lock on one file that other processes respect: a second holder,
// in this process or any other, is refused until the first one lets go. It is held for as
// long as the object lives and released when it is destroyed, and the operating system
// releases it when the process ends, however it ends, so a crashed holder never leaves it
// taken. The file itself is only a name to lock: it is created when missing, never written
// and never deleted (deleting a lock file would let two holders lock two different files).
//
// Windows: LockFileEx on the file's first byte, the file opened with every sharing mode.
// POSIX: flock(LOCK_EX) on a descriptor of its own. Neither is inherited by child
// processes, so a script or a desktop program started while the lock is held never keeps it.

#include "util/error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

namespace zarn::platform {

class FileLock {
public:
    // Opens (creating when missing) and locks the file without waiting. The lock when it was
    // free; nothing when another holder has it; an error (the operating system's message)
    // when the file cannot be opened or locked at all. The folder must exist.
    static Result<std::optional<FileLock>> try_lock(std::filesystem::path const& path);

    FileLock(FileLock&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}
    FileLock& operator=(FileLock&& other) noexcept
    {
        if (this != &other) {
            release();
            m_handle = std::exchange(other.m_handle, -1);
        }
        return *this;
    }
    FileLock(FileLock const&) = delete;
    FileLock& operator=(FileLock const&) = delete;
    ~FileLock() { release(); }

private:
    explicit FileLock(std::intptr_t handle) : m_handle(handle) {}
    void release(); // per platform: unlock and close the handle, if any

    std::intptr_t m_handle = -1; // a descriptor (POSIX) or a HANDLE (Windows); -1: none
};

} // namespace zarn::platform
