#pragma once
// "mailto" and "sms" links split into recipients, subject and body for the composers.

#include <string>
#include <vector>

enum LMMessageURLType : int {
    kLMMessageURLTypeNone = 0,
    kLMMessageURLTypeMail = 1,
    kLMMessageURLTypeSMS = 2,
};

class LMMessageURLCoder {
public:
    explicit LMMessageURLCoder(const std::string& url);

    LMMessageURLType type() const { return m_type; }
    // As written in the link: not percent-decoded.
    const std::vector<std::string>& recipients() const { return m_recipients; }
    // Percent-decoded (UTF-8).
    const std::string& subject() const { return m_subject; }
    const std::string& body() const { return m_body; }

private:
    LMMessageURLType m_type = kLMMessageURLTypeNone;
    std::vector<std::string> m_recipients;
    std::string m_subject;
    std::string m_body;
};
