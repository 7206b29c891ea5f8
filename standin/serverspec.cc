/*
 * Describes, reads and updates server specs, which are plain maps from field to value.
 * NoteUpdatedRepo goes through the stored specs, picks them with ServesKorvo, reads their list
 * with CachedRepos and appends the new name at the next index, all under one transaction. The
 * indexes must run from 0 without a gap, since reading stops at the first one missing.
 */
#include "standin/serverspec.h"

#include <algorithm>

namespace standin {

namespace {

const char kCachedRepos[] = "UpdateCachedRepos";

}  // namespace

// The list field has its bare name here; the numbered keys occur only in the map.
const char *ServerSpecDef()
{
    return "ServerID;code:751;rq;ro;len:32;;Type;code:752;rq;len:32;;Name;code:753;type:line;len:32;;"
           "Address;code:754;type:line;len:32;;ExternalAddress;code:755;type:line;len:32;;"
           "Services;code:756;rq;len:128;;Options;code:764;type:line;len:32;val:nomandatory/mandatory;;"
           "ReplicatingFrom;code:765;type:line;len:32;;Description;code:757;type:text;len:128;;"
           "User;code:761;type:line;len:64;;AllowedAddresses;code:763;type:wlist;len:64;;"
           "UpdateCachedRepos;code:766;type:wlist;len:64;;ClientDataFilter;code:758;type:wlist;len:64;;"
           "RevisionDataFilter;code:759;type:wlist;len:64;;ArchiveDataFilter;code:760;type:wlist;len:64;;"
           "DistributedConfig;code:762;type:text;len:128;;";
}

ServerSpec ServerTemplate(const std::string &id)
{
    return {{"ServerID", id}, {"Type", "server"}, {"Services", "standard"}};
}

// With the indexes 0, 1 and 3 present, the result holds two names.
std::vector<std::string> CachedRepos(const ServerSpec &spec)
{
    std::vector<std::string> repos;
    for (size_t i = 0;; i++) {
        auto it = spec.find(kCachedRepos + std::to_string(i));
        if (it == spec.end())
            return repos;
        repos.push_back(it->second);
    }
}

bool ServesKorvo(const ServerSpec &spec)
{
    auto it = spec.find("Services");
    if (it == spec.end())
        return false;
    const std::string &words = it->second;
    size_t start = 0;
    // Compares whole words: in "standard,korvo" the second word starts at 9 and matches, while
    // "korvo2" would not. Two separators in a row give an empty word, which matches nothing.
    while (start <= words.size()) {
        size_t end = words.find_first_of(" ,", start);
        if (end == std::string::npos)
            end = words.size();
        if (words.compare(start, end - start, "korvo") == 0)
            return true;
        start = end + 1;
    }
    return false;
}

bool NoteUpdatedRepo(Store &store, const std::string &repo, std::string *why)
{
    Store::Transaction tx(store);
    if (!tx.Ok()) {
        *why = tx.Why();
        return false;
    }
    std::string failed;
    for (const std::string &id : store.ServerIds(&failed)) {
        ServerSpec spec;
        if (!store.GetServerSpec(id, &spec, &failed))
            break;
        if (!ServesKorvo(spec))
            continue;
        // A repository already listed is skipped, so repeated pushes add no duplicates.
        std::vector<std::string> repos = CachedRepos(spec);
        if (std::find(repos.begin(), repos.end(), repo) != repos.end())
            continue;
        // Past the first gap nothing is read: the new name closes it.
        spec[kCachedRepos + std::to_string(repos.size())] = repo;
        if (!store.SetServerSpec(id, spec, &failed))
            break;
    }
    // ServerIds and both breaks report through failed, so this one test keeps a partial update
    // from being committed.
    if (!failed.empty()) {
        *why = failed;
        return false;
    }
    // The comma expression copies the reason and then yields false.
    return tx.Commit() || (*why = tx.Why(), false);
}

}  // namespace standin
