#pragma once

// Named resource groups of numbered items, each item a byte stream that the
// caller writes or reads through a function object. FileResourceStore keeps a
// group as a directory under its root and an item as a file in it:
// root/G/G + suffix(N). Group names are content ids and must pass the id rule
// of storepaths.h. Every write reaches the disk completely or not at all: an
// item is written to a temporary file and renamed into place, and a whole
// group can be replaced in one step.

#include <functional>
#include <ios>
#include <iosfwd>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::lumora {

using ItemWriter = std::function<void(std::ostream&)>;
using ItemReader = std::function<void(std::istream&)>;

class ResourceStore {
public:
    virtual ~ResourceStore() = default;

    // Creates the group when it does not exist.
    virtual void addGroup(const std::string& group) = 0;
    // Replaces the item's content with what the writer writes; the group must
    // exist. Nothing reaches the file unless the writer finishes.
    virtual void writeItem(const std::string& group, int itemId, const ItemWriter& writer,
                           std::ios_base::openmode mode) = 0;
    virtual void readItem(const std::string& group, int itemId, const ItemReader& reader,
                          std::ios_base::openmode mode) = 0;
    virtual std::vector<std::string> getGroups() = 0;
    // Deletes files of the group that are no item.
    virtual std::vector<int> getItems(const std::string& group) = 0;
    // Nothing happens for a group that does not exist.
    virtual void removeGroup(const std::string& group) = 0;
    virtual void clear() = 0;
    // Makes the group hold exactly these items, replacing a group of that name
    // in one step: on any failure the group keeps what it held.
    virtual void replaceGroup(const std::string& group, const std::vector<std::pair<int, ItemWriter>>& items) = 0;
};

class FileResourceStore : public ResourceStore {
public:
    // Creates the root (one level) when it is missing, and deletes staging
    // directories left by an interrupted replaceGroup.
    explicit FileResourceStore(const std::string& root, const std::map<int, std::string>& itemSuffixes = {});

    void addGroup(const std::string& group) override;
    void writeItem(const std::string& group, int itemId, const ItemWriter& writer,
                   std::ios_base::openmode mode) override;
    void readItem(const std::string& group, int itemId, const ItemReader& reader,
                  std::ios_base::openmode mode) override;
    std::vector<std::string> getGroups() override;
    std::vector<int> getItems(const std::string& group) override;
    void removeGroup(const std::string& group) override;
    void clear() override;
    void replaceGroup(const std::string& group, const std::vector<std::pair<int, ItemWriter>>& items) override;

    const std::string& root() const { return m_root; }
    std::string groupPath(const std::string& group) const;
    std::string itemPath(const std::string& group, int itemId) const;
    int itemIdFromFileName(const std::string& fileName, const std::string& group) const;

private:
    std::string itemFileName(const std::string& group, int itemId) const;

    std::string m_root;
    std::map<int, std::string> m_itemSuffixes;
};

// Reads item 0 of every group of a record store with load. A group without
// item 0 is reported as malformed ("Malformed KIND Resource Group (G)"); an
// exception from reading or from load is logged with errorCode as "Error
// recreating KIND G from disk: TEXT". Such groups are skipped and stay on disk.
void loadRecordGroups(ResourceStore& resources, const std::string& kind, int errorCode,
                      const std::function<void(const std::string& group, std::istream& in)>& load);

// Makes the group hold exactly the record's bytes as item 0, in one step.
void replaceRecordGroup(ResourceStore& resources, const std::string& group, const std::string& bytes);

// Orders revision texts by the decimal number before their first "-": the
// sign of (a's number - b's number) as 64-bit numbers, 0 for equal texts. A
// text without such a number counts as 0.
int compareRevisions(const std::string& a, const std::string& b);

} // namespace orvanta::lumora
