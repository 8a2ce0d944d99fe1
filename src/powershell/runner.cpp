#include "powershell/runner.h"

#include "bootstrap/events.h"
#include "log/log.h"
#include "platform/child_process.h"
#include "platform/path_text.h"
#include "powershell/locate.h"
#include "util/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstring>
#include <random>

namespace zarn::powershell {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bootstrap::LogStream;

constexpr std::string_view powershell_target = "zarn_bootstrap_lib::powershell";
constexpr std::string_view bootstrap_target = "zarn_bootstrap_lib::bootstrap";
constexpr std::string_view line_target = "bootstrap.log";
constexpr std::string_view invalid_utf8 = "stream did not contain valid UTF-8";

// One output stream of the script: its pipe and the bytes read from it that are not yet
// taken as lines. The buffer lives for the whole call, outside every read, because a read
// that loses the race against the other stream or the cancellation signal may already have
// read bytes; they land here and are taken in a later round instead of being lost.
class LineReader {
public:
    enum class Next {
        Line,        // a line, without its line feed and the carriage return before it
        InvalidLine, // a line that is not UTF-8; its bytes are consumed
        End,         // end of the stream, everything taken
        Error,       // the pipe could not be read; everything before it was taken
        Pending,     // nothing complete yet: fill() first
    };

    explicit LineReader(asio::readable_pipe& pipe) : m_pipe(pipe) {}

    // Whether next() has something other than Pending to give.
    bool ready()
    {
        return find_line_feed() != nullptr || m_eof || m_error;
    }

    // Whether the pipe has nothing more to give: fill() must not be called.
    bool drained() const { return m_eof || m_error; }

    // The next line or state. The line refers to the reader's buffer and holds until the
    // next fill().
    Next next(std::string_view& line)
    {
        if (char* feed = find_line_feed()) {
            char* start = m_buffer.data() + m_begin;
            std::size_t length = static_cast<std::size_t>(feed - start);
            m_begin += length + 1;
            m_scan = m_begin;
            if (length > 0 && start[length - 1] == '\r')
                --length;
            line = std::string_view(start, length);
            return utf8::is_valid(line) ? Next::Line : Next::InvalidLine;
        }
        if (m_eof && m_begin < m_end) {
            // The last line of a stream need not end in a line feed.
            line = std::string_view(m_buffer.data() + m_begin, m_end - m_begin);
            m_begin = m_scan = m_end;
            return utf8::is_valid(line) ? Next::Line : Next::InvalidLine;
        }
        if (m_eof)
            return Next::End;
        if (m_error)
            return Next::Error;
        return Next::Pending;
    }

    std::string error_message() const { return m_error.message(); }

    // Reads what the pipe has (at least one byte, or the end, or an error) into the buffer.
    // A read cancelled before it read anything changes nothing.
    asio::awaitable<void> fill()
    {
        compact();
        auto [ec, count] = co_await m_pipe.async_read_some(
            asio::buffer(m_buffer.data() + m_end, m_buffer.size() - m_end), asio::as_tuple(asio::use_awaitable));
        m_end += count;
        if (ec == asio::error::eof)
            m_eof = true;
        else if (ec && ec != asio::error::operation_aborted)
            m_error = ec;
    }

    // Stops reading: a script still writing to this stream gets an error instead of
    // blocking on a full pipe that nobody empties.
    void close()
    {
        boost::system::error_code ignored;
        m_pipe.close(ignored);
    }

private:
    static constexpr std::size_t chunk = 64 * 1024;

    char* find_line_feed()
    {
        if (m_scan >= m_end)
            return nullptr;
        auto* found = static_cast<char*>(std::memchr(m_buffer.data() + m_scan, '\n', m_end - m_scan));
        if (found == nullptr)
            m_scan = m_end;
        return found;
    }

    // Moves the unfinished line to the front and makes room for one more chunk; a line longer
    // than the buffer grows it (there is no limit on line length).
    void compact()
    {
        if (m_begin > 0) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_begin, m_end - m_begin);
            m_end -= m_begin;
            m_scan -= m_begin;
            m_begin = 0;
        }
        if (m_buffer.size() - m_end < chunk)
            m_buffer.resize(std::max(m_buffer.size() * 2, m_end + chunk));
    }

    asio::readable_pipe& m_pipe;
    std::vector<char> m_buffer;
    std::size_t m_begin = 0; // first byte not taken
    std::size_t m_end = 0;   // end of the bytes read
    std::size_t m_scan = 0;  // no line feed before this position
    bool m_eof = false;
    boost::system::error_code m_error;
};

// Sends one line to the window, the diagnostic log and the capture, in that order.
class Forwarder {
public:
    Forwarder(shell::WindowShell& window, std::optional<std::string> const& label, ScriptOutput& output)
        : m_label(label ? std::optional<std::string_view>(*label) : std::nullopt), m_events(window, m_label),
          m_output(output)
    {
    }

    void forward(std::string_view line, LogStream stream)
    {
        m_events.send(line, stream);
        if (stream == LogStream::Stdout) {
            if (log::enabled(log::Level::Info, line_target))
                record(log::Level::Info, line);
            m_output.stdout_text.append(line).push_back('\n');
        } else {
            if (log::enabled(log::Level::Warn, line_target)) {
                // One buffer for every prefixed stderr message of the call.
                m_scratch.assign("stderr: ").append(line);
                record(log::Level::Warn, m_scratch);
            }
            m_output.stderr_text.append(line).push_back('\n');
        }
    }

private:
    void record(log::Level level, std::string_view message)
    {
        if (m_label)
            log::write(level, line_target, message, {{"stage", *m_label}});
        else
            log::write(level, line_target, message);
    }

    std::optional<std::string_view> m_label;
    bootstrap::LogLineSender m_events;
    ScriptOutput& m_output;
    std::string m_scratch;
};

// Waits until one of the given readers has read something or the signal fires; null
// pointers take no part. The others' reads are cancelled, keeping what they had read.
asio::awaitable<void> wait_for_any(LineReader* a, LineReader* b, bootstrap::CancellationSignal* cancel)
{
    using namespace asio::experimental::awaitable_operators;
    if (a && b && cancel)
        co_await (a->fill() || b->fill() || cancel->wait());
    else if (a && b)
        co_await (a->fill() || b->fill());
    else if (a && cancel)
        co_await (a->fill() || cancel->wait());
    else if (b && cancel)
        co_await (b->fill() || cancel->wait());
    else if (a)
        co_await a->fill();
    else if (b)
        co_await b->fill();
    else if (cancel)
        co_await cancel->wait();
}

// A small, fast generator for the fair choice between ready sources.
class Choice {
public:
    Choice() : m_state(std::random_device()() | 1) {}
    std::size_t below(std::size_t n)
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<std::size_t>(m_state % n);
    }

private:
    std::uint64_t m_state;
};

Error invocation_failed(Error const& error)
{
    log::write(log::Level::Error, bootstrap_target, "install script invocation failed", {{"e", error}});
    return error.context("install script invocation failed");
}

void warn(std::string_view prefix, std::string_view error)
{
    std::string message(prefix);
    message += error;
    log::write(log::Level::Warn, powershell_target, message);
}

// Reads a stream to its end, forwarding every line; a read error ends it without a word.
// The other reader, when given, keeps being read meanwhile (without forwarding) so that a
// script writing to it cannot block while this stream is drained.
asio::awaitable<void> drain(LineReader& reader, LogStream stream, Forwarder& forwarder, LineReader* other)
{
    for (;;) {
        std::string_view line;
        switch (reader.next(line)) {
        case LineReader::Next::Line:
            forwarder.forward(line, stream);
            continue;
        case LineReader::Next::InvalidLine:
        case LineReader::Next::End:
        case LineReader::Next::Error:
            reader.close();
            co_return;
        case LineReader::Next::Pending:
            co_await wait_for_any(&reader, other != nullptr && !other->drained() ? other : nullptr, nullptr);
            continue;
        }
    }
}

} // namespace

std::vector<std::string> powershell_arguments(ScriptInvocation const& invocation)
{
    std::vector<std::string> arguments = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                          platform::path_text(invocation.script)};
    arguments.insert(arguments.end(), invocation.args.begin(), invocation.args.end());
    return arguments;
}

fs::path script_working_directory(ScriptInvocation const& invocation)
{
    std::error_code ec;
    if (invocation.zarn_home && fs::is_directory(*invocation.zarn_home, ec))
        return *invocation.zarn_home;
    fs::path parent = invocation.script.parent_path();
    if (!parent.empty() && fs::is_directory(parent, ec))
        return parent;
    return {};
}

namespace {

// The call itself; its result is optional only because co_spawn needs a default-constructible
// result, which Result is not. Always holds a value.
asio::awaitable<std::optional<Result<ScriptOutput>>> run_on_strand(ScriptInvocation invocation)
{
    auto executor = co_await asio::this_coro::executor;
    fs::path const powershell = invocation.powershell ? *invocation.powershell : locate_powershell();

    platform::ChildOptions options;
    options.program = powershell;
    options.args = powershell_arguments(invocation);
    options.working_directory = script_working_directory(invocation);
    if (invocation.zarn_home)
        options.set_environment.emplace_back("ZARN_HOME", platform::path_text(*invocation.zarn_home));

    auto started = platform::ChildProcess::start(executor, options);
    if (!started) {
        co_return invocation_failed(started.error().context("spawning " + platform::path_text(invocation.script)
                                                            + " via " + platform::path_text(powershell)));
    }
    platform::ChildProcess child = std::move(started).value();

    ScriptOutput output;
    Forwarder forwarder(*invocation.window, invocation.label, output);
    LineReader out(child.stdout_pipe());
    LineReader err(child.stderr_pipe());
    bootstrap::CancellationSignal* cancel = invocation.cancel.get();
    bool stderr_open = true;
    Choice choice;

    // The streaming loop: one source per round, at random among the ready ones.
    enum Source { Stdout, Stderr, Cancel };
    for (bool streaming = true; streaming;) {
        std::array<Source, 3> ready{};
        std::size_t count = 0;
        if (out.ready())
            ready[count++] = Stdout;
        if (stderr_open && err.ready())
            ready[count++] = Stderr;
        if (cancel != nullptr && cancel->requested())
            ready[count++] = Cancel;
        if (count == 0) {
            co_await wait_for_any(&out, stderr_open ? &err : nullptr, cancel);
            continue;
        }

        std::string_view line;
        switch (ready[count == 1 ? 0 : choice.below(count)]) {
        case Stdout:
            switch (out.next(line)) {
            case LineReader::Next::Line:
                forwarder.forward(line, LogStream::Stdout);
                break;
            case LineReader::Next::InvalidLine:
                warn("stdout read error: ", invalid_utf8);
                streaming = false;
                break;
            case LineReader::Next::Error:
                warn("stdout read error: ", out.error_message());
                streaming = false;
                break;
            case LineReader::Next::End:
            case LineReader::Next::Pending:
                streaming = false;
                break;
            }
            break;
        case Stderr:
            switch (err.next(line)) {
            case LineReader::Next::Line:
                forwarder.forward(line, LogStream::Stderr);
                break;
            case LineReader::Next::InvalidLine:
                // The following standard-error lines are still read.
                warn("stderr read error: ", invalid_utf8);
                break;
            case LineReader::Next::Error:
                // A pipe that failed keeps failing; reading it again would only spin.
                warn("stderr read error: ", err.error_message());
                stderr_open = false;
                break;
            case LineReader::Next::End:
            case LineReader::Next::Pending:
                stderr_open = false;
                break;
            }
            break;
        case Cancel:
            log::write(log::Level::Warn, powershell_target, "cancellation received \u2014 killing child");
            output.cancelled = true;
            child.kill();
            streaming = false;
            break;
        }
    }

    // Draining: standard output to its end, then standard error; lines that arrive after a
    // kill are forwarded too.
    co_await drain(out, LogStream::Stdout, forwarder, &err);
    co_await drain(err, LogStream::Stderr, forwarder, nullptr);

    auto waited = co_await child.wait();
    if (!waited)
        co_return invocation_failed(waited.error().context("waiting for install script to exit"));
    output.exit_code = waited.value();
    co_return output;
}

} // namespace

asio::awaitable<Result<ScriptOutput>> run_install_script(ScriptInvocation invocation)
{
    // Every round races the two streams and the cancellation signal with awaitable operators,
    // whose branches are coroutines of their own. On an executor of several threads they would
    // run at once and tear the race's cancellation state apart, so the whole call, pipes and
    // child included, lives on a strand of the caller's executor.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto result = co_await asio::co_spawn(strand, run_on_strand(std::move(invocation)), asio::use_awaitable);
    co_return std::move(*result);
}

} // namespace zarn::powershell
