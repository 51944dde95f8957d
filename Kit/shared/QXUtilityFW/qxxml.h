#pragma once

// A small in-memory XML tree: elements with a name, a text value, attributes and child elements, with look-ups
// by name (ignoring case) and by dotted path.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Elements nested deeper than this end parsing as malformed input does: what was closed before is kept.
constexpr std::size_t kQXXMLMaximumDepth = 1000;

class QXXMLTag {
public:
    QXXMLTag(std::string name, std::map<std::string, std::string> attributes = {})
        : m_name(std::move(name)), m_attributes(std::move(attributes)) {}
    // Frees the subtree without recursing, so that no nesting can exhaust the stack.
    virtual ~QXXMLTag();
    static std::shared_ptr<QXXMLTag> tagWithNameAttributes(std::string name,
                                                           std::map<std::string, std::string> attributes = {}) {
        return std::make_shared<QXXMLTag>(std::move(name), std::move(attributes));
    }

    void addTag(std::shared_ptr<QXXMLTag> tag) { m_tags.push_back(std::move(tag)); }
    // The first child whose name matches, ignoring case; null when none.
    std::shared_ptr<QXXMLTag> tagWithName(const std::string& name) const;
    std::vector<std::shared_ptr<QXXMLTag>> tagsWithName(const std::string& name) const;
    // Path components split at "."; each selects tagWithName of the tag reached so far.
    std::shared_ptr<QXXMLTag> tagWithPath(const std::string& path) const;
    std::vector<std::shared_ptr<QXXMLTag>> tagsWithPath(const std::string& path) const;
    std::optional<std::string> valueOfTagWithPath(const std::string& path) const;
    // By exact name.
    std::optional<std::string> attributeWithName(const std::string& name) const;

    const std::string& name() const { return m_name; }
    void setName(std::string name) { m_name = std::move(name); }
    const std::optional<std::string>& value() const { return m_value; }
    void setValue(std::optional<std::string> value) { m_value = std::move(value); }
    const std::vector<std::shared_ptr<QXXMLTag>>& tags() const { return m_tags; }
    const std::map<std::string, std::string>& attributes() const { return m_attributes; }
    std::string description() const;

protected:
    std::string m_name;
    std::optional<std::string> m_value;
    std::vector<std::shared_ptr<QXXMLTag>> m_tags;
    std::map<std::string, std::string> m_attributes;
};

// A parsed document: a tag with no name whose children are the top-level elements. Malformed input keeps the
// elements closed before the parser stopped.
class QXXMLDocument : public QXXMLTag {
public:
    explicit QXXMLDocument(std::vector<std::uint8_t> data);
    // Null when parsing ended in an exception.
    static std::shared_ptr<QXXMLDocument> documentWithData(std::vector<std::uint8_t> data);

    const std::vector<std::shared_ptr<QXXMLTag>>& XMLTags() const { return m_tags; }
    std::vector<std::shared_ptr<QXXMLTag>> XMLTagsWithName(const std::string& name) const { return tagsWithName(name); }
    std::shared_ptr<QXXMLTag> XMLTagWithName(const std::string& name) const { return tagWithName(name); }
    const std::vector<std::uint8_t>& data() const { return m_data; }
    // Parses data into the tree; false when an exception ended it (the tree and data are then cleared).
    bool parseData();

    // Parser events.
    void didStartElement(const std::string& name, std::map<std::string, std::string> attributes);
    void didEndElement();
    void foundCharacters(const char* text, int length);
    // Whether an element nested too deeply stopped the parser.
    bool wasTooDeep() const { return m_tooDeep; }

private:
    std::vector<std::uint8_t> m_data;
    std::vector<std::shared_ptr<QXXMLTag>> m_stack;
    std::optional<std::string> m_characters;
    void* m_parser = nullptr; // the running parser, while parseData runs
    bool m_tooDeep = false;
};
