#pragma once

// Append-only sequence stored in fixed-size chunks: appenders extend it
// while any number of readers scan the published prefix without a lock.
// Chunks never move and are freed only with the deque.

#include <atomic>
#include <cstdint>

#include "vision/visualtracking/common/thread.h"

namespace orvanta::vision::tracking {

template <class Chunk> class ChunkFactory {
public:
    virtual ~ChunkFactory() = default;
    virtual Chunk* create(unsigned n) = 0;
};

template <class Chunk> class DefaultChunkFactory : public ChunkFactory<Chunk> {
public:
    Chunk* create(unsigned n) override { return new Chunk(n); }
};

// Fills or changes elements [offset, offset + count) of a chunk whose
// element 0 has sequence index baseIndex.
template <class Chunk> class RangeVisitor {
public:
    virtual ~RangeVisitor() = default;
    virtual void visit(Chunk& chunk, unsigned offset, unsigned count, unsigned baseIndex) = 0;
};

template <class Chunk> class ConstRangeVisitor {
public:
    virtual ~ConstRangeVisitor() = default;
    virtual void visit(const Chunk& chunk, unsigned offset, unsigned count, unsigned baseIndex) = 0;
};

// A chunk of pointer slots. Slots may be rewritten in place after they were
// published (a model published or withdrawn), so they are atomic.
template <class P> class PointerChunk;

template <class T> class PointerChunk<T*> {
public:
    explicit PointerChunk(unsigned n) : m_slots(new std::atomic<T*>[n]), m_count(n) {
        for (unsigned i = 0; i < n; ++i)
            m_slots[i].store(nullptr, std::memory_order_relaxed);
    }
    ~PointerChunk() { delete[] m_slots; }
    PointerChunk(const PointerChunk&) = delete;
    PointerChunk& operator=(const PointerChunk&) = delete;

    T* load(unsigned i) const { return m_slots[i].load(std::memory_order_acquire); }
    void store(unsigned i, T* value) { m_slots[i].store(value, std::memory_order_release); }
    unsigned count() const { return m_count; }

private:
    std::atomic<T*>* m_slots;
    unsigned m_count;
};

// Appends empty slots: every visited pointer slot is set to null.
template <class P> class NullPointerSlots : public RangeVisitor<PointerChunk<P>> {
public:
    void visit(PointerChunk<P>& chunk, unsigned offset, unsigned count, unsigned) override {
        for (unsigned i = offset; i < offset + count; ++i)
            chunk.store(i, nullptr);
    }
};

template <class Chunk> class AtomicDeque {
public:
    explicit AtomicDeque(unsigned chunkSize) : m_chunkSize(chunkSize) {
        m_sentinel.next.store(nullptr, std::memory_order_relaxed);
        m_sentinel.endIndex = 0;
        m_sentinel.chunk = nullptr;
        m_tail = &m_sentinel;
    }
    ~AtomicDeque() {
        Node* node = m_sentinel.next.load(std::memory_order_relaxed);
        while (node) {
            Node* next = node->next.load(std::memory_order_relaxed);
            delete node->chunk;
            delete node;
            node = next;
        }
    }
    AtomicDeque(const AtomicDeque&) = delete;
    AtomicDeque& operator=(const AtomicDeque&) = delete;

    // Adds n elements written by initializer; returns the new size. The new
    // elements have indices [returned - n, returned).
    unsigned append(unsigned n, RangeVisitor<Chunk>& initializer, ChunkFactory<Chunk>& factory) {
        while (m_lock.exchange(1, std::memory_order_acquire) != 0)
            cpuYield();
        const unsigned start = m_reserved;
        const unsigned newEnd = start + n;
        Node* first = m_tail->endIndex != start ? m_tail : nullptr;
        while (m_tail->endIndex < newEnd) {
            Node* node = new Node;
            node->next.store(nullptr, std::memory_order_relaxed);
            node->endIndex = m_tail->endIndex + m_chunkSize;
            node->chunk = factory.create(m_chunkSize);
            m_tail->next.store(node, std::memory_order_release);
            m_tail = node;
            if (!first)
                first = node;
        }
        m_reserved = newEnd;
        m_lock.store(0, std::memory_order_release);

        unsigned index = start;
        for (Node* node = first; index < newEnd; node = node->next.load(std::memory_order_acquire)) {
            const unsigned base = node->endIndex - m_chunkSize;
            const unsigned end = node->endIndex < newEnd ? node->endIndex : newEnd;
            initializer.visit(*node->chunk, index - base, end - index, base);
            index = end;
        }

        // Publish in reservation order.
        while (m_size.load(std::memory_order_acquire) < start)
            cpuYield();
        storeBarrier();
        m_size.store(newEnd, std::memory_order_release);
        return newEnd;
    }

    void visit(ConstRangeVisitor<Chunk>& visitor) const {
        const unsigned s = m_size.load(std::memory_order_acquire);
        memoryBarrier();
        unsigned remaining = s;
        for (const Node* node = m_sentinel.next.load(std::memory_order_acquire); remaining > 0;
             node = node->next.load(std::memory_order_acquire)) {
            const unsigned count = node->endIndex > s ? remaining : m_chunkSize;
            visitor.visit(*node->chunk, 0, count, node->endIndex - m_chunkSize);
            remaining -= count;
        }
    }

    unsigned size() const {
        const unsigned s = m_size.load(std::memory_order_acquire);
        memoryBarrier();
        return s;
    }

    unsigned chunkSize() const { return m_chunkSize; }

    // Direct access to a published element's chunk: index becomes the
    // position inside the returned chunk.
    Chunk& chunkFor(unsigned& index) const {
        const Node* node = m_sentinel.next.load(std::memory_order_acquire);
        while (index >= m_chunkSize) {
            index -= m_chunkSize;
            node = node->next.load(std::memory_order_acquire);
        }
        return *node->chunk;
    }

private:
    struct Node {
        std::atomic<Node*> next;
        unsigned endIndex;
        Chunk* chunk;
    };

    std::atomic<unsigned> m_size{0};
    const unsigned m_chunkSize;
    Node m_sentinel;
    std::atomic<uint32_t> m_lock{0};
    unsigned m_reserved = 0;
    Node* m_tail;
};

} // namespace orvanta::vision::tracking
