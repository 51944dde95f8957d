/*
 * Builds a tree of tags from XML bytes with expat and answers look-ups on it. parseData feeds the
 * bytes in, and expat calls didStartElement, foundCharacters and didEndElement before XML_Parse
 * returns. These share a stack of open elements and one text buffer. An element joins its parent,
 * or the document if it is outermost, only when it closes, so elements still open when parsing
 * stops are dropped with the stack. Path look-ups repeat the name look-up one level at a time.
 */
#include "Kit/shared/QXUtilityFW/qxxml.h"

#include <algorithm>

#include <expat.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "Kit/shared/QXUtilityFW/qxcontext.h"

namespace {

// Full Unicode case folding rather than a byte comparison, so letters outside ASCII match too,
// even where the length differs: "ß" equals "SS".
bool sameNameIgnoringCase(const std::string& a, const std::string& b) {
    return icu::UnicodeString::fromUTF8(a).caseCompare(icu::UnicodeString::fromUTF8(b), U_FOLD_CASE_DEFAULT) == 0;
}

// Empty parts are kept: "a..b" gives "a", "" and "b", and an empty path gives one empty part. The
// result thus has at least one entry, which tagsWithPath relies on when it calls parts.back().
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    for (;;) {
        auto dot = path.find('.', start);
        parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos)
            return parts;
        start = dot + 1;
    }
}

} // namespace

QXXMLTag::~QXXMLTag() {
    std::vector<std::shared_ptr<QXXMLTag>> pending = std::move(m_tags);
    while (!pending.empty()) {
        // Moved out and popped before the children are pushed, as pushing may reallocate the list.
        // A tag that someone else still owns keeps its children.
        std::shared_ptr<QXXMLTag> tag = std::move(pending.back());
        pending.pop_back();
        // The last owner takes the children over first, so the tag goes with no subtree left below it.
        if (tag.use_count() == 1) {
            for (auto& child : tag->m_tags)
                pending.push_back(std::move(child));
            tag->m_tags.clear();
        }
    }
}

std::shared_ptr<QXXMLTag> QXXMLTag::tagWithName(const std::string& name) const {
    for (const auto& tag : m_tags)
        if (sameNameIgnoringCase(tag->m_name, name))
            return tag;
    return nullptr;
}

std::vector<std::shared_ptr<QXXMLTag>> QXXMLTag::tagsWithName(const std::string& name) const {
    std::vector<std::shared_ptr<QXXMLTag>> found;
    for (const auto& tag : m_tags)
        if (sameNameIgnoringCase(tag->m_name, name))
            found.push_back(tag);
    return found;
}

std::shared_ptr<QXXMLTag> QXXMLTag::tagWithPath(const std::string& path) const {
    // Follows the first match at each level and does not backtrack: if the first "a" has no "b"
    // but a second one does, "a.b" still gives null. The raw pointer stays valid because reached
    // owns the tag.
    const QXXMLTag* current = this;
    std::shared_ptr<QXXMLTag> reached;
    for (const auto& part : components(path)) {
        reached = current->tagWithName(part);
        if (!reached)
            return nullptr;
        current = reached.get();
    }
    return reached;
}

std::vector<std::shared_ptr<QXXMLTag>> QXXMLTag::tagsWithPath(const std::string& path) const {
    auto parts = components(path);
    const QXXMLTag* current = this;
    std::shared_ptr<QXXMLTag> reached;
    // Each part but the last picks a single tag, and the last collects all its matches there:
    // "a.b" gives every "b" of the first "a" only. A path of one part skips the loop and searches
    // this tag's own children.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        reached = current->tagWithName(parts[i]);
        if (!reached)
            return {};
        current = reached.get();
    }
    return current->tagsWithName(parts.back());
}

std::optional<std::string> QXXMLTag::valueOfTagWithPath(const std::string& path) const {
    auto tag = tagWithPath(path);
    // Empty both when no tag is reached and when the tag reached has no value.
    return tag ? tag->m_value : std::nullopt;
}

std::optional<std::string> QXXMLTag::attributeWithName(const std::string& name) const {
    auto it = m_attributes.find(name);
    return it == m_attributes.end() ? std::nullopt : std::optional<std::string>(it->second);
}

std::string QXXMLTag::description() const {
    std::string text = "QXXMLTag name=" + m_name + ", value=" + (m_value ? *m_value : "(null)") + ", tags=(";
    for (std::size_t i = 0; i < m_tags.size(); ++i)
        text += (i ? ", " : "") + m_tags[i]->description();
    return text + ")";
}

// ---------------------------------------------------------------------------------------------------------------

QXXMLDocument::QXXMLDocument(std::vector<std::uint8_t> data) : QXXMLTag(""), m_data(std::move(data)) {}

std::shared_ptr<QXXMLDocument> QXXMLDocument::documentWithData(std::vector<std::uint8_t> data) {
    auto document = std::make_shared<QXXMLDocument>(std::move(data));
    return document->parseData() ? document : nullptr;
}

void QXXMLDocument::didStartElement(const std::string& name, std::map<std::string, std::string> attributes) {
    // Expat can still deliver some events after XML_StopParser, such as the end of an empty
    // element, so the flag makes both element handlers ignore them.
    if (m_tooDeep)
        return;
    // The stack holds the open elements, so at a size of 1000 the one starting now would be level
    // 1001.
    if (m_stack.size() >= kQXXMLMaximumDepth) {
        m_tooDeep = true;
        QXLog(1, "QXXMLDocument: elements nested deeper than %zu, parsing stops", kQXXMLMaximumDepth);
        if (m_parser)
            XML_StopParser(static_cast<XML_Parser>(m_parser), XML_FALSE);
        return;
    }
    // This stores the parent's text so far, but didEndElement overwrites it with the text after
    // the last child: in "<r>lead<c>in</c>tail</r>", r first gets "lead" and ends with "tail".
    if (!m_stack.empty())
        m_stack.back()->setValue(m_characters.value_or(std::string()));
    m_characters = std::string();
    m_stack.push_back(std::make_shared<QXXMLTag>(name, std::move(attributes)));
}

void QXXMLDocument::didEndElement() {
    if (m_tooDeep || m_stack.empty())
        return;
    // A copy of the pointer, so the element survives pop_back until its parent, then on top of the
    // stack, takes it.
    auto element = m_stack.back();
    element->setValue(m_characters.value_or(std::string()));
    m_characters = std::string();
    m_stack.pop_back();
    if (m_stack.empty())
        addTag(element);
    else
        m_stack.back()->addTag(element);
}

// Appends, because expat may split one run of text over several calls, for instance at an entity
// or a chunk boundary.
void QXXMLDocument::foundCharacters(const char* text, int length) {
    if (m_characters) // nothing is collected before the first element starts
        m_characters->append(text, static_cast<std::size_t>(length));
}

bool QXXMLDocument::parseData() {
    bool ok = true;
    XML_Parser parser = XML_ParserCreate("UTF-8");
    try {
        if (!parser)
            QXContext::raiseNameFormat(QX_WHERE, "QXXMLDocument", "Unable to create a parser");
        m_stack.clear();
        m_stack.reserve(100);
        m_characters.reset();
        m_tooDeep = false;
        m_parser = parser;
        XML_SetUserData(parser, this);
        XML_SetElementHandler(
            parser,
            [](void* self, const XML_Char* name, const XML_Char** attributes) {
                // Expat passes names and values alternately in one array that ends with a null.
                std::map<std::string, std::string> map;
                for (int i = 0; attributes[i] && attributes[i + 1]; i += 2)
                    map[attributes[i]] = attributes[i + 1];
                static_cast<QXXMLDocument*>(self)->didStartElement(name, std::move(map));
            },
            [](void* self, const XML_Char*) { static_cast<QXXMLDocument*>(self)->didEndElement(); });
        XML_SetCharacterDataHandler(parser, [](void* self, const XML_Char* text, int length) {
            static_cast<QXXMLDocument*>(self)->foundCharacters(text, length);
        });
        // The parser's own verdict is not used: on malformed input the tree keeps what was closed before it.
        // In chunks, as the parser takes an int length.
        constexpr std::size_t kChunk = std::size_t(1) << 20;
        const char* bytes = reinterpret_cast<const char*>(m_data.data());
        std::size_t offset = 0;
        // The body runs at least once, so empty input still makes one final call of length 0. For
        // 2,500,000 bytes the lengths are 1048576, 1048576 and 402848, and only the third is
        // marked last.
        do {
            std::size_t length = std::min(kChunk, m_data.size() - offset);
            bool last = offset + length == m_data.size();
            if (XML_Parse(parser, bytes + offset, static_cast<int>(length), last) != XML_STATUS_OK)
                break;
            offset += length;
        } while (offset < m_data.size());
    } catch (const std::exception& e) {
        m_data.clear();
        m_tags.clear();
        QXContext::handleExceptionException(QX_WHERE, e);
        ok = false;
    }
    if (parser)
        XML_ParserFree(parser);
    // didStartElement stops the parser through this pointer, which must not outlive the freed
    // parser.
    m_parser = nullptr;
    m_stack.clear();
    m_characters.reset();
    return ok;
}
