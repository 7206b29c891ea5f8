/*
 * Stores name and text pairs as bytes packed into heap blocks, with a small record per pair that
 * locates them by block number, offset and lengths. Add appends the bytes and a record, and notes
 * when names stop arriving in order. Reads that depend on order or count first go through Settle,
 * which sorts the records and drops replaced names. Because Settle rewrites the mutable records
 * even from const methods, concurrent first reads of an unsorted table need outside locking.
 */
#include "util/reftable.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace QB {

RefTable::RefTable(const RefTable &other)
{
    *this = other;
}

RefTable &RefTable::operator=(const RefTable &other)
{
    // Without this test, clear() would empty the very table about to be copied.
    if (this == &other)
        return *this;
    clear();
    // Iteration yields settled entries in ascending order, so the copy needs no sorting and leaves
    // behind the bytes of replaced texts.
    for (const Entry &entry : other)
        Add(entry.first, entry.second);
    ShrinkToFit();
    return *this;
}

RefTable::RefTable(std::initializer_list<std::pair<std::string, std::string>> rows)
{
    for (const auto &row : rows)
        Add(row.first, row.second);
}

RefTable::RefTable(const std::map<std::string, std::string> &rows)
{
    for (const auto &row : rows)
        Add(row.first, row.second);
}

void RefTable::Add(std::string_view name, std::string_view value)
{
    const size_t need = name.size() + value.size();
    // Keeps every offset and length within the record's 32-bit fields.
    if (need > std::numeric_limits<uint32_t>::max() / 2)
        throw std::length_error("RefTable: a name and its text of more than 2 GiB");
    // A pair never spans blocks: with 65,000 of 65,536 bytes used, a pair of 600 starts a new
    // block and the last 536 bytes stay unused.
    if (blocks.empty() || lastSize - lastUsed < need) {
        if (blocks.size() >= std::numeric_limits<uint32_t>::max())
            throw std::length_error("RefTable: too many names");
        lastSize = std::max(need, kBlockSize);
        blocks.emplace_back(new char[lastSize]);
        lastUsed = 0;
    }
    char *at = blocks.back().get() + lastUsed;
    // Either may be empty, and then have no data to copy from.
    if (!name.empty())
        memcpy(at, name.data(), name.size());
    if (!value.empty())
        memcpy(at + name.size(), value.data(), value.size());
    const Record record = {static_cast<uint32_t>(blocks.size() - 1),
                           static_cast<uint32_t>(lastUsed), static_cast<uint32_t>(name.size()),
                           static_cast<uint32_t>(value.size())};
    lastUsed += need;
    // Once a name arrives out of order, later records are appended uncompared until Settle runs. A
    // repeat of the last name just overwrites its record; the old bytes stay in the block.
    if (sorted && !records.empty()) {
        const std::string_view last = NameOf(records.back());
        if (last == name) {
            records.back() = record;
            return;
        }
        sorted = last < name;
    }
    records.push_back(record);
}

void RefTable::Settle() const
{
    if (sorted)
        return;
    // Stable: of the records of one name the last added stays.
    std::stable_sort(records.begin(), records.end(), [this](const Record &a, const Record &b) {
        return NameOf(a) < NameOf(b);
    });
    // Compacts in place, keeping the last record of each run: b=1, a=2, b=3 sorts to a=2, b=1, b=3
    // and leaves a=2, b=3.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        if (i + 1 < records.size() && NameOf(records[i]) == NameOf(records[i + 1]))
            continue;
        records[kept++] = records[i];
    }
    records.resize(kept);
    sorted = true;
}

void RefTable::ShrinkToFit()
{
    Settle();
    records.shrink_to_fit();
    if (blocks.empty() || lastUsed == lastSize)
        return;
    // Only the last block is trimmed. Records hold block numbers and offsets, not pointers, so
    // they stay correct, but views into the old block do not.
    std::unique_ptr<char[]> exact(new char[std::max<size_t>(lastUsed, 1)]);
    memcpy(exact.get(), blocks.back().get(), lastUsed);
    blocks.back() = std::move(exact);
    lastSize = lastUsed;
}

void RefTable::clear()
{
    // The storage goes too: a table is cleared to be refilled much later
    // or not at all.
    std::vector<std::unique_ptr<char[]>>().swap(blocks);
    std::vector<Record>().swap(records);
    lastSize = lastUsed = 0;
    sorted = true;
}

size_t RefTable::size() const
{
    Settle();
    return records.size();
}

RefTable::Entry RefTable::At(size_t i) const
{
    // Expects settled records and an index in range, since it checks neither.
    const Record &r = records[i];
    return Entry{NameOf(r),
                 std::string_view(blocks[r.block].get() + r.offset + r.nameLength, r.textLength)};
}

RefTable::const_iterator RefTable::begin() const
{
    Settle();
    return const_iterator(this, 0);
}

RefTable::const_iterator RefTable::end() const
{
    Settle();
    return const_iterator(this, records.size());
}

RefTable::const_iterator RefTable::find(std::string_view name) const
{
    Settle();
    auto it = std::lower_bound(records.begin(), records.end(), name,
                               [this](const Record &r, std::string_view n) { return NameOf(r) < n; });
    if (it == records.end() || NameOf(*it) != name)
        return end();
    return const_iterator(this, static_cast<size_t>(it - records.begin()));
}

std::string_view RefTable::at(std::string_view name) const
{
    const_iterator it = find(name);
    if (it == end())
        throw std::out_of_range("RefTable::at: no such name");
    return it->second;
}

bool operator==(const RefTable &a, const RefTable &b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if ((*i).first != (*j).first || (*i).second != (*j).second)
            return false;
    return true;
}

std::ostream &operator<<(std::ostream &os, const RefTable::Entry &entry)
{
    return os << "(" << entry.first << ", " << entry.second << ")";
}

}  // namespace QB
