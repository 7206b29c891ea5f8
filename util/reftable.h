// Names and their texts (a ref name and its object id), sorted by name,
// each name once: what a std::map<std::string, std::string> of them would
// hold, kept in blocks of text and a record of four numbers per name.  A
// repository's tens of thousands of refs then cost their own bytes and a
// few more, not two allocations and a tree node each; and the blocks are
// never moved, so the table never needs twice its size while it grows.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace QB {

class RefTable {
public:
    // Views into the table: valid until it next changes.
    struct Entry {
        std::string_view first;   // the name
        std::string_view second;  // its text
    };

    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry *;
        using reference = Entry;

        // What -> points at: the entry, held by value.
        struct Arrow {
            Entry entry;
            const Entry *operator->() const { return &entry; }
        };

        const_iterator() = default;
        Entry operator*() const { return table->At(index); }
        Arrow operator->() const { return Arrow{table->At(index)}; }
        const_iterator &operator++()
        {
            ++index;
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator was = *this;
            ++index;
            return was;
        }
        const_iterator &operator--()
        {
            --index;
            return *this;
        }
        const_iterator &operator+=(difference_type n)
        {
            index += static_cast<size_t>(n);
            return *this;
        }
        const_iterator operator+(difference_type n) const
        {
            const_iterator moved = *this;
            return moved += n;
        }
        difference_type operator-(const const_iterator &other) const
        {
            return static_cast<difference_type>(index) - static_cast<difference_type>(other.index);
        }
        bool operator==(const const_iterator &other) const { return index == other.index; }
        bool operator!=(const const_iterator &other) const { return index != other.index; }

    private:
        friend class RefTable;
        const_iterator(const RefTable *table, size_t index) : table(table), index(index) {}
        const RefTable *table = nullptr;
        size_t index = 0;
    };
    using iterator = const_iterator;
    using value_type = Entry;
    using size_type = size_t;

    RefTable() = default;
    RefTable(const RefTable &other);
    RefTable(RefTable &&other) noexcept = default;
    RefTable &operator=(const RefTable &other);
    RefTable &operator=(RefTable &&other) noexcept = default;
    RefTable(std::initializer_list<std::pair<std::string, std::string>> rows);
    // Implicit, so that a std::map can stand where a table is wanted.
    RefTable(const std::map<std::string, std::string> &rows);

    // Adds a name and its text; a later Add of the same name replaces it.
    // Names added in ascending order cost no sorting.
    void Add(std::string_view name, std::string_view text);
    // Gives back what growing left unused.
    void ShrinkToFit();
    void clear();

    bool empty() const { return records.empty(); }
    size_t size() const;
    const_iterator begin() const;
    const_iterator end() const;
    const_iterator find(std::string_view name) const;
    size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    // The text of name; throws std::out_of_range when it has none.
    std::string_view at(std::string_view name) const;

    friend bool operator==(const RefTable &a, const RefTable &b);
    friend bool operator!=(const RefTable &a, const RefTable &b) { return !(a == b); }

private:
    // The name at offset in block, its text right behind it.
    struct Record {
        uint32_t block;
        uint32_t offset;
        uint32_t nameLength;
        uint32_t textLength;
    };
    static constexpr size_t kBlockSize = 64 * 1024;

    Entry At(size_t i) const;
    std::string_view NameOf(const Record &r) const
    {
        return std::string_view(blocks[r.block].get() + r.offset, r.nameLength);
    }
    // Sorts and drops replaced names, once after out-of-order Adds.
    void Settle() const;

    std::vector<std::unique_ptr<char[]>> blocks;
    size_t lastSize = 0;  // of the last block
    size_t lastUsed = 0;  // bytes of it in use
    // Sorted lazily: reading a table never changes what it holds.
    mutable std::vector<Record> records;
    mutable bool sorted = true;
};

std::ostream &operator<<(std::ostream &os, const RefTable::Entry &entry);

}  // namespace QB
