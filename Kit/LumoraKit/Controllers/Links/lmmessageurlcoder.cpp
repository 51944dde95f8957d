#include "Kit/LumoraKit/Controllers/Links/lmmessageurlcoder.h"

#include "Kit/LumoraKit/Controllers/Links/lmurltext.h"

LMMessageURLCoder::LMMessageURLCoder(const std::string& url) {
    const std::string scheme = lmurltext::schemeOf(url);
    if (scheme == "mailto")
        m_type = kLMMessageURLTypeMail;
    else if (scheme == "sms")
        m_type = kLMMessageURLTypeSMS;
    else
        return;
    const auto halves = lmurltext::split(url, ':');
    if (halves.size() != 2)
        return;
    const auto pieces = lmurltext::split(halves[1], '?');
    // An empty piece is no recipient ("sms:" has none).
    for (auto& recipient : lmurltext::split(pieces[0], ','))
        if (!recipient.empty())
            m_recipients.push_back(std::move(recipient));
    if (pieces.size() != 2)
        return;
    for (const auto& field : lmurltext::split(pieces[1], '&')) {
        const auto pair = lmurltext::split(field, '=');
        if (pair.size() != 2 || (pair[0] != "subject" && pair[0] != "body"))
            continue;
        // A value whose escapes do not decode to UTF-8 text leaves the field as it was.
        if (auto value = lmurltext::percentDecoded(pair[1]))
            (pair[0] == "subject" ? m_subject : m_body) = std::move(*value);
    }
}
