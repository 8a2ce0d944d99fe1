#pragma once

// Error is the host's one failure value: a message with a chain of causes, innermost last.
// Its alternate form, used wherever an error is stored, sent to the page or logged as text,
// reads "message: cause: cause". Result<T> carries either a value or an Error; expected
// failures travel as values, exceptions stay inside the Boost calls that throw them.

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zarn {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) : m_message(std::move(message)) {}

    // Wraps this error as the cause of a new outer message ("creating <folder>").
    Error context(std::string outer) const&
    {
        Error wrapped(std::move(outer));
        wrapped.m_causes.push_back(m_message);
        wrapped.m_causes.insert(wrapped.m_causes.end(), m_causes.begin(), m_causes.end());
        return wrapped;
    }

    const std::string& message() const { return m_message; }
    const std::vector<std::string>& causes() const { return m_causes; }

    // "message: cause: cause"
    std::string alternate() const
    {
        std::string text = m_message;
        for (auto const& cause : m_causes) {
            text += ": ";
            text += cause;
        }
        return text;
    }

private:
    std::string m_message;
    std::vector<std::string> m_causes;
};

template<typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    T const& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    Error const& error() const { return std::get<1>(m_state); }

private:
    std::variant<T, Error> m_state;
};

template<>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)), m_failed(true) {}

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    Error const& error() const { return m_error; }

private:
    Error m_error;
    bool m_failed = false;
};

} // namespace zarn
