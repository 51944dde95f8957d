/*
 * Builds errors from errno values, hands them out through optional pointers and composes the texts
 * of errors and exceptions.
 */
#include "platform/foundation/error.h"

#include <cstring>

namespace platform {

const char* const kPOSIXErrorDomain = "NSPOSIXErrorDomain";

std::string Error::localizedDescription() const {
    if (userInfo.is_object()) {
        auto it = userInfo.find("description");
        // A description of another JSON type is passed over, as get<std::string>() would throw on
        // it.
        if (it != userInfo.end() && it->is_string())
            return it->get<std::string>();
    }
    return domain + " " + std::to_string(code);
}

Error posixError(int errnoValue, const std::string& what) {
    Error e;
    e.domain = kPOSIXErrorDomain;
    e.code = errnoValue;
    e.userInfo["description"] = what + ": " + std::strerror(errnoValue);
    return e;
}

bool fail(Error* out, Error e) {
    if (out)
        *out = std::move(e);
    return false;
}

// m_what reads the members because the parameters are already moved from; this relies on m_what
// being declared last.
Exception::Exception(std::string name, std::string reason, nlohmann::json userInfo)
    : m_name(std::move(name)), m_reason(std::move(reason)), m_userInfo(std::move(userInfo)),
      m_what(m_name + ": " + m_reason) {}

} // namespace platform
