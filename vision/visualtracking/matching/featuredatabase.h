#pragma once

// What the database matchers see of a feature database, and the reader
// contract: every use of database contents is bracketed by one ticket, and
// memory a reader could reach when it took its ticket stays valid until the
// ticket is returned.

#include <cstdint>
#include <memory>

namespace orvanta::vision::tracking {

// One first-stage result of a database lookup.
struct HIPMatchResult {
    uint16_t modelIndex;        // the model's slot, the argument of getModel
    uint8_t imageLevel;         // image and pyramid level of the query feature
    uint8_t error;              // descriptor error of the pair
    uint16_t queryIndex;        // the query feature in its level's sorted list
    uint16_t modelFeatureIndex; // the feature in the model's feature points

    bool sameModel(const HIPMatchResult& other) const { return modelIndex == other.modelIndex; }
};

// Frame features of one image level that share a lookup key: [begin, end),
// the first of them at startIndex in its level's sorted list (the results'
// queryIndex).
template <class FeaturePoint> struct LookupRun {
    const FeaturePoint* begin;
    const FeaturePoint* end;
    unsigned startIndex;
};

template <class IndexedModel, class WorldModel> class FeatureDatabase {
public:
    virtual ~FeatureDatabase() = default;
    // Models currently held (added minus removed).
    virtual int numModels() const = 0;
    virtual unsigned maxPyramidLevels() const = 0;
    virtual int beginAccess() = 0;
    virtual void endAccess(int ticket) = 0;
    // Empty when the slot is free, not yet published or removed. The caller
    // holds a ticket.
    virtual std::shared_ptr<IndexedModel> getModel(unsigned id) const = 0;
    virtual std::shared_ptr<const WorldModel> toWorldModel(const std::shared_ptr<IndexedModel>& model) const = 0;
};

// Holds a reader ticket for a scope, so that an exception cannot keep it
// (a ticket never returned blocks every later commit).
template <class Database> class DatabaseReaderTicket {
public:
    explicit DatabaseReaderTicket(Database& database) : m_database(database), m_ticket(database.beginAccess()) {}
    ~DatabaseReaderTicket() { m_database.endAccess(m_ticket); }
    DatabaseReaderTicket(const DatabaseReaderTicket&) = delete;
    DatabaseReaderTicket& operator=(const DatabaseReaderTicket&) = delete;

    int ticket() const { return m_ticket; }

private:
    Database& m_database;
    int m_ticket;
};

} // namespace orvanta::vision::tracking
