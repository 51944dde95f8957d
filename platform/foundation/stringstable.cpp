/*
 * Turns the bytes of a strings table into a key-to-value map, or refuses them with a reason.
 * parseStringsTable first checks the size, then brings the text to UTF-8 according to its
 * byte-order mark, and hands it to a Parser that walks it once from front to back. The parser's
 * methods share one position, one line counter and one error text; a helper that returns false has
 * already recorded why, and parse passes that on. A failure anywhere discards the entries read so
 * far, so the caller gets a whole table or none.
 */
#include "platform/foundation/stringstable.h"
#include "platform/foundation/utf8.h"

#include <cctype>
#include <cstdio>

namespace platform {

namespace {

// Appends one code point as one to four bytes: U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3
// A9. Nothing is checked here; callers have already joined or refused surrogates, and a joined
// pair cannot exceed U+10FFFF.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool isHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// UTF-16 with the given byte order into UTF-8; false on an unpaired surrogate or an odd byte count.
bool utf16ToUtf8(const std::vector<std::uint8_t>& bytes, std::size_t start, bool bigEndian, std::string& out) {
    // The caller has seen the two bytes of the mark, so the subtraction cannot wrap. An even count
    // is also what lets unit(i) read bytes[i + 1] without a check of its own.
    if ((bytes.size() - start) % 2 != 0)
        return false;
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return bigEndian ? (bytes[i] << 8) | bytes[i + 1] : (bytes[i + 1] << 8) | bytes[i];
    };
    for (std::size_t i = start; i < bytes.size(); i += 2) {
        std::uint32_t u = unit(i);
        if (isHighSurrogate(u)) {
            if (i + 2 >= bytes.size() || !isLowSurrogate(unit(i + 2)))
                return false;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600. The low half is consumed here, or the next turn would refuse it as
            // unpaired.
            u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (isLowSurrogate(u)) {
            return false;
        }
        appendUtf8(out, u);
    }
    return true;
}

// A slash is part of an unquoted word, so a//b is a single key. Comments are recognised only where
// skipSpaceAndComments runs, which is before a string and after it. The cast is needed because
// isalnum is undefined for negative values.
bool isUnquotedCharacter(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '+' || c == '/' || c == ':' ||
           c == '.' || c == '-';
}

// Good for one parse: position, line and error are not reset. It keeps a reference to the text,
// which must outlive it.
class Parser {
public:
    explicit Parser(const std::string& text) : m_text(text) {}

    std::optional<std::map<std::string, std::string>> parse(std::string* error) {
        std::map<std::string, std::string> table;
        while (true) {
            if (!skipSpaceAndComments())
                return failed(error);
            if (atEnd())
                return table;
            std::string key, value;
            if (!readString(key))
                return failed(error);
            if (!skipSpaceAndComments())
                return failed(error);
            // At the end of the text peek gives NUL, which matches neither ';' nor '='. The atEnd
            // test in the message then tells a real end from a NUL byte in the text.
            if (peek() == ';') {
                ++m_pos;
                table[key] = key;
                continue;
            }
            if (peek() != '=') {
                fail(atEnd() ? "unexpected end of the table" : "expected '=' or ';' after a key, found " + unexpected(peek()));
                return failed(error);
            }
            ++m_pos;
            if (!skipSpaceAndComments() || !readString(value) || !skipSpaceAndComments())
                return failed(error);
            if (peek() != ';') {
                fail(atEnd() ? "unexpected end of the table" : "expected ';' after a value, found " + unexpected(peek()));
                return failed(error);
            }
            ++m_pos;
            table[key] = std::move(value);
        }
    }

private:
    // Printable ASCII is shown as itself and other bytes in hex, so a message stays readable when
    // the culprit is a control character or part of a multi-byte sequence.
    static std::string unexpected(char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F)
            return std::string("unexpected character '") + c + "'";
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", u);
        return std::string("unexpected byte ") + hex;
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

    // Keeps the first reason only, with the line current at that moment; a caller that wants
    // another line must set m_line beforehand. The constant false lets callers write return
    // fail(...).
    bool fail(const std::string& why) {
        if (m_error.empty())
            m_error = "line " + std::to_string(m_line) + ": " + why;
        return false;
    }
    std::nullopt_t failed(std::string* error) const {
        if (error)
            *error = m_error;
        return std::nullopt;
    }

    // Must be used wherever the character could be a newline, or later messages name the wrong
    // line. Bare increments of m_pos are for characters known to be something else. The position
    // must not be at the end.
    void advance() {
        if (m_text[m_pos] == '\n')
            ++m_line;
        ++m_pos;
    }

    // Succeeds at the end of the text as well, so callers check for that themselves. Only an
    // unterminated block comment fails.
    bool skipSpaceAndComments() {
        while (!atEnd()) {
            const char c = m_text[m_pos];
            if (std::isspace(static_cast<unsigned char>(c))) {
                advance();
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/') {
                // Stops in front of the newline, which the next turn takes through advance so that
                // it is counted.
                while (!atEnd() && m_text[m_pos] != '\n')
                    ++m_pos;
            } else if (c == '/' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '*') {
                const std::size_t startLine = m_line;
                m_pos += 2;
                while (!atEnd() && !(m_text[m_pos] == '*' && m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '/'))
                    advance();
                if (atEnd()) {
                    // The scan has run to the end of the text, so the line is set back to where
                    // the comment opened, which is the useful place to report.
                    m_line = startLine;
                    return fail("unterminated comment");
                }
                m_pos += 2;
            } else {
                return true;
            }
        }
        return true;
    }

    // Reads exactly four digits of either case, most significant first: 00E9 gives 14 * 16 + 9 =
    // 233. A fifth digit is left as ordinary text.
    bool readHexUnit(std::uint32_t& unit) {
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            if (atEnd() || !std::isxdigit(static_cast<unsigned char>(m_text[m_pos])))
                return fail("expected four hexadecimal digits after \\U");
            const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(m_text[m_pos++])));
            unit = unit * 16 + static_cast<std::uint32_t>(std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10);
        }
        return true;
    }

    // Starts behind the backslash, which readString has consumed, and appends the character meant.
    bool readEscape(std::string& out) {
        if (atEnd())
            return fail("unterminated string");
        const char c = m_text[m_pos];
        if (c != 'U' && c != 'u') {
            // An escaped newline is a legal character here, so it has to be counted as a line.
            advance();
            switch (c) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            default: out.push_back(c); break; // \" \\ \' and anything else stand for the character
            }
            return true;
        }
        ++m_pos;
        std::uint32_t unit;
        if (!readHexUnit(unit))
            return false;
        if (isHighSurrogate(unit)) {
            std::uint32_t low;
            // A high half is valid only when another \U escape follows at once; both of its lead
            // characters are checked before either is skipped.
            if (m_pos + 1 >= m_text.size() || m_text[m_pos] != '\\' ||
                (m_text[m_pos + 1] != 'U' && m_text[m_pos + 1] != 'u'))
                return fail("unpaired surrogate in \\U escape");
            m_pos += 2;
            if (!readHexUnit(low))
                return false;
            if (!isLowSurrogate(low))
                return fail("unpaired surrogate in \\U escape");
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        } else if (isLowSurrogate(unit)) {
            return fail("unpaired surrogate in \\U escape");
        } else if (unit == 0) {
            return fail("a \\U0000 escape");
        }
        appendUtf8(out, unit);
        return true;
    }

    // Appends to out without clearing it, so callers pass an empty string. Quotes may enclose
    // nothing, but an unquoted word has at least one character.
    bool readString(std::string& out) {
        if (atEnd())
            return fail("unexpected end of the table");
        if (m_text[m_pos] != '"') {
            if (!isUnquotedCharacter(m_text[m_pos]))
                return fail(unexpected(m_text[m_pos]));
            while (!atEnd() && isUnquotedCharacter(m_text[m_pos]))
                out.push_back(m_text[m_pos++]);
            return true;
        }
        const std::size_t startLine = m_line;
        ++m_pos;
        while (true) {
            if (atEnd()) {
                m_line = startLine;
                return fail("unterminated string");
            }
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                return true;
            }
            if (c == '\\') {
                ++m_pos;
                if (!readEscape(out))
                    return false;
                continue;
            }
            if (c == '\0')
                return fail("a NUL character in a string");
            out.push_back(c);
            advance();
        }
    }

    const std::string& m_text;
    std::size_t m_pos = 0;
    std::size_t m_line = 1;
    std::string m_error;
};

} // namespace

std::optional<std::map<std::string, std::string>> parseStringsTable(const std::vector<std::uint8_t>& bytes,
                                                                    std::string* error) {
    // These refusals concern the text as a whole and carry no line number, unlike the parser's. On
    // success *error is left untouched.
    auto refuse = [error](const std::string& why) -> std::nullopt_t {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (bytes.size() > kMaxStringsTableBytes)
        return refuse("larger than " + std::to_string(kMaxStringsTableBytes) + " bytes");
    std::string text;
    if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
        if (!utf16ToUtf8(bytes, 2, bytes[0] == 0xFE, text))
            return refuse("not valid UTF-16 text");
    } else {
        // Skips a UTF-8 mark of three bytes; left in, it would be taken for the first character of
        // a key and refused.
        const std::size_t start =
            bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF ? 3 : 0;
        text.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
        if (!isValidUtf8(text))
            return refuse("not valid UTF-8 text");
    }
    return Parser(text).parse(error);
}

} // namespace platform
