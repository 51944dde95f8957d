#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace platform {

// An error handed to a delegate or returned through an out parameter.
struct Error {
    std::string domain;
    long code = 0;
    nlohmann::json userInfo = nlohmann::json::object();

    // The "description" entry of userInfo when present, else "domain code".
    std::string localizedDescription() const;
};

// Domain of errors that carry an errno value as their code.
extern const char* const kPOSIXErrorDomain;

// An error from a failed system call: domain POSIX, the errno as code and a description naming what failed.
Error posixError(int errnoValue, const std::string& what);

// Stores e in *out when out is given; returns false so callers can write `return fail(error, ...)`.
bool fail(Error* out, Error e);

// A raised exception: a name saying what kind, a reason saying why.
class Exception : public std::exception {
public:
    Exception(std::string name, std::string reason, nlohmann::json userInfo = nlohmann::json::object());

    const std::string& name() const { return m_name; }
    const std::string& reason() const { return m_reason; }
    const nlohmann::json& userInfo() const { return m_userInfo; }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    std::string m_name;
    std::string m_reason;
    nlohmann::json m_userInfo;
    std::string m_what;
};

} // namespace platform
