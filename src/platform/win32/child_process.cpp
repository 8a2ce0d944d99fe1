// The Windows side of ChildProcess: CreateProcessW with CREATE_NO_WINDOW, standard input on
// NUL, and standard output and standard error on overlapped named pipes that Asio reads
// through the I/O completion port. Boost 1.81's Process v2 does not build with mingw-w64,
// hence the direct calls. Only the three standard handles are inherited (an explicit
// handle list), so a script never holds on to another child's pipe.

#include "platform/child_process.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include <atomic>
#include <cwchar>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <windows.h>

namespace zarn::platform {

namespace asio = boost::asio;

// Owns the host's read ends of both output pipes and the process handle, all on the caller's
// executor. reaped turns true once wait has read the exit code, and from then on kill does
// nothing.
struct ChildProcess::Impl {
    explicit Impl(asio::any_io_executor const& executor) : out(executor), err(executor), process(executor) {}

    asio::readable_pipe out;
    asio::readable_pipe err;
    asio::windows::object_handle process;
    bool reaped = false;
};

namespace {

// The default argument reads the calling thread's last error at the call, before anything else can
// overwrite it.
Error last_error(DWORD code = ::GetLastError())
{
    return Error(std::error_code(static_cast<int>(code), std::system_category()).message());
}

// Converts UTF-8 to UTF-16 in two passes: the first call, given no buffer, reports the length, and
// the second fills the string.
std::wstring wide(std::string_view text)
{
    if (text.empty())
        return {};
    int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), length);
    return out;
}

// One argument as the C runtime's command-line parser reads it back: quoted when it holds
// white space or quotes (or is empty), with backslashes doubled before a quote.
void append_argument(std::wstring& line, std::wstring const& argument)
{
    if (!line.empty())
        line.push_back(L' ');
    // An empty argument is quoted so that it does not vanish when the line is parsed back.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += argument;
        return;
    }
    line.push_back(L'"');
    // Backslashes are held back until the next character is known. Before a quote they are doubled
    // plus one; otherwise they are written as they are. For example, the characters a, backslash,
    // quote, b come out as quote, a, three backslashes, quote, b, quote.
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"')
            line.append(backslashes * 2 + 1, L'\\');
        else
            line.append(backslashes, L'\\');
        backslashes = 0;
        line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
}

// The host's environment block with the given variables set (names compared without regard
// to case, as Windows does).
std::wstring environment_block(std::vector<std::pair<std::string, std::string>> const& overrides)
{
    std::vector<std::pair<std::wstring, std::wstring>> set;
    for (auto const& [name, value] : overrides)
        set.emplace_back(wide(name), wide(value));

    std::wstring block;
    wchar_t* strings = ::GetEnvironmentStringsW();
    // The block is a run of NUL-terminated entries ended by an empty one. A null block from
    // GetEnvironmentStringsW leaves only the overrides.
    for (wchar_t const* entry = strings; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        std::wstring_view text(entry);
        // Entries like "=C:=C:\\dir" start with '='; the name ends at the next one.
        std::size_t equals = text.find(L'=', 1);
        std::wstring_view name = text.substr(0, equals);
        // Every host entry whose name matches an override is dropped, so a name that differs only
        // in case is replaced rather than duplicated.
        bool replaced = false;
        for (auto const& [key, value] : set) {
            if (::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), key.data(),
                                       static_cast<int>(key.size()), TRUE)
                == CSTR_EQUAL)
                replaced = true;
        }
        if (!replaced) {
            block.append(text);
            block.push_back(L'\0');
        }
    }
    if (strings != nullptr)
        ::FreeEnvironmentStringsW(strings);
    // Overrides go after the host's kept entries, in the order given.
    for (auto const& [key, value] : set) {
        block += key + L"=" + value;
        block.push_back(L'\0');
    }
    block.push_back(L'\0');
    return block;
}

// Move-only owner that closes its handle on destruction. Both INVALID_HANDLE_VALUE and null count
// as empty, and release hands the handle over without closing it.
struct Handle {
    HANDLE value = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE h) : value(h) {}
    Handle(Handle&& other) noexcept : value(other.release()) {}
    Handle(Handle const&) = delete;
    Handle& operator=(Handle const&) = delete;
    ~Handle() { reset(); }
    void reset()
    {
        if (value != INVALID_HANDLE_VALUE && value != nullptr)
            ::CloseHandle(value);
        value = INVALID_HANDLE_VALUE;
    }
    HANDLE release() { return std::exchange(value, INVALID_HANDLE_VALUE); }
    explicit operator bool() const { return value != INVALID_HANDLE_VALUE && value != nullptr; }
};

// An overlapped read end for the host and an inheritable write end for the child.
Result<std::pair<Handle, Handle>> output_pipe()
{
    // The process id, a per-process counter and the tick count give each call a fresh name.
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail rather than join an existing pipe of that
    // name.
    static std::atomic<unsigned long> counter{0};
    std::wstring name = L"\\\\.\\pipe\\zarn-setup-" + std::to_wstring(::GetCurrentProcessId()) + L"-"
        + std::to_wstring(++counter) + L"-" + std::to_wstring(::GetTickCount64());
    // One inbound instance in byte mode with a 64 KiB input buffer, overlapped so that Asio can
    // read it asynchronously.
    Handle read(::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 64 * 1024, 0,
                                   nullptr));
    if (!read)
        return last_error();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // The child's end is opened by name as the pipe's client, with an inheritable handle and no
    // overlapped flag.
    Handle write(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    // An early return closes whatever has been created so far through Handle's destructor.
    if (!write)
        return last_error();
    return std::pair<Handle, Handle>(Handle(read.release()), Handle(write.release()));
}

} // namespace

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

// Creates both output pipes and a NUL input, limits inheritance to exactly those three handles,
// builds the command line and environment block, and starts the process without a window. It then
// gives the read ends and the process handle to Asio. Any failure returns the system's message.
Result<ChildProcess> ChildProcess::start(asio::any_io_executor executor, ChildOptions const& options)
{
    auto out = output_pipe();
    if (!out)
        return out.error();
    auto err = output_pipe();
    if (!err)
        return err.error();
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle null_input(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input)
        return last_error();

    // Although bInheritHandle is TRUE below, only these three handles reach the child through the
    // handle list.
    HANDLE inherited[] = {null_input.value, out.value().second.value, err.value().second.value};
    // The first call, made with no list, only reports the size needed for a one-attribute list.
    SIZE_T attribute_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attribute_size);
    std::vector<unsigned char> attribute_storage(attribute_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attribute_storage.data());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &attribute_size))
        return last_error();
    // Deletes the attribute list on every return after initialization; the vector still owns the
    // storage.
    struct DeleteList {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~DeleteList() { ::DeleteProcThreadAttributeList(list); }
    } delete_list{attributes};
    if (!::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                     nullptr, nullptr))
        return last_error();

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = null_input.value;
    startup.StartupInfo.hStdOutput = out.value().second.value;
    startup.StartupInfo.hStdError = err.value().second.value;
    startup.lpAttributeList = attributes;

    std::wstring program = options.program.native();
    std::wstring command_line;
    append_argument(command_line, program);
    for (auto const& argument : options.args)
        append_argument(command_line, wide(argument));
    std::wstring environment = environment_block(options.set_environment);
    std::wstring directory = options.working_directory.native();

    PROCESS_INFORMATION info{};
    // A bare program name is left to CreateProcessW's own search; a path is used as given.
    BOOL created = ::CreateProcessW(options.program.has_parent_path() ? program.c_str() : nullptr, command_line.data(),
                                    nullptr, nullptr, TRUE,
                                    CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                                    environment.data(), directory.empty() ? nullptr : directory.c_str(),
                                    &startup.StartupInfo, &info);
    // On failure, the pipes and the NUL handle close with their Handle objects. On success, only
    // the process handle is kept.
    if (!created)
        return last_error();
    ::CloseHandle(info.hThread);

    auto impl = std::make_unique<Impl>(executor);
    boost::system::error_code ec;
    impl->process.assign(info.hProcess, ec);
    impl->out.assign(out.value().first.release(), ec);
    // err is assigned only if out's assign left no error.
    if (!ec)
        impl->err.assign(err.value().first.release(), ec);
    if (ec)
        return Error(ec.message());
    // The write ends close with this scope: the child holds its own copies.
    return ChildProcess(std::move(impl));
}

asio::readable_pipe& ChildProcess::stdout_pipe() { return m_impl->out; }
asio::readable_pipe& ChildProcess::stderr_pipe() { return m_impl->err; }

// Terminates with exit code 1 unless wait has already collected the exit code; a failed
// termination is ignored.
void ChildProcess::kill()
{
    if (!m_impl->reaped)
        (void)::TerminateProcess(m_impl->process.native_handle(), 1);
}

// Waits for the process handle to be signalled, then reads the exit code; on success the optional
// always holds a code.
asio::awaitable<Result<std::optional<int>>> ChildProcess::wait()
{
    auto [ec] = co_await m_impl->process.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return Error(ec.message());
    DWORD code = 0;
    if (!::GetExitCodeProcess(m_impl->process.native_handle(), &code))
        co_return last_error();
    // Marked reaped only after the code was read, so kill still acts if reading failed.
    m_impl->reaped = true;
    co_return std::optional<int>(static_cast<int>(code));
}

} // namespace zarn::platform
