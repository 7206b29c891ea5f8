#include "standin/serverspec.h"

#include <algorithm>

namespace standin {

namespace {

const char kCachedRepos[] = "UpdateCachedRepos";

}  // namespace

ServerSpec ServerTemplate(const std::string &id)
{
    return {{"ServerID", id}, {"Type", "server"}, {"Services", "standard"}};
}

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
        std::vector<std::string> repos = CachedRepos(spec);
        if (std::find(repos.begin(), repos.end(), repo) != repos.end())
            continue;
        // Past the first gap nothing is read: the new name closes it.
        spec[kCachedRepos + std::to_string(repos.size())] = repo;
        if (!store.SetServerSpec(id, spec, &failed))
            break;
    }
    if (!failed.empty()) {
        *why = failed;
        return false;
    }
    return tx.Commit() || (*why = tx.Why(), false);
}

}  // namespace standin
