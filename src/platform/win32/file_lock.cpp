#include "platform/file_lock.h"

#include <windows.h>

#include <system_error>
#include <utility>

namespace zarn::platform {

namespace {

Error system_error(DWORD code) { return Error(std::error_code(static_cast<int>(code), std::system_category()).message()); }

HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

} // namespace

Result<std::optional<FileLock>> FileLock::try_lock(std::filesystem::path const& path)
{
    // Every sharing mode: the lock is the byte range, not the handle, so a second opener gets
    // as far as LockFileEx and is refused there. The handle is not inheritable.
    HANDLE const file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return system_error(GetLastError());
    OVERLAPPED range {};
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
        return std::optional<FileLock>(FileLock(reinterpret_cast<std::intptr_t>(file)));
    DWORD const error = GetLastError();
    CloseHandle(file);
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)
        return std::optional<FileLock>();
    return system_error(error);
}

void FileLock::release()
{
    if (m_handle == -1)
        return;
    HANDLE const file = as_handle(std::exchange(m_handle, -1));
    OVERLAPPED range {};
    UnlockFileEx(file, 0, 1, 0, &range);
    CloseHandle(file);
}

} // namespace zarn::platform
