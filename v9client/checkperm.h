// Whether a user holds a graph permission ("read", "write-all",
// "create-repo", "admin") on the request's repository or its depot, asked
// with "check-permission" as the service account.  A refused user gets
// QbV9Exception code V9NotFound (may not read, or no such repository: one
// answer for both) or V9NotAuthorized (may read but not write); a service
// account without "admin" gets V9GitServerTicket.
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class CheckPerm : public V9Client {
public:
    explicit CheckPerm(V9Config *config);
    ~CheckPerm() override;

    // One "check-permission" run for user; true only when it recorded no
    // error and the answer is perm itself.
    bool IsAllowed(const std::string &user, const std::string &perm, bool depotLevel);
    // The service account holds "admin" on the repository, or, when
    // mayCreate (a push) and the repository does not exist yet, on its depot.
    // Where the server can have no such repository at all (it has no graph
    // depot of that name, or refuses the name) nothing is refused:
    // NoRepository() then says why.
    void CheckIsAdmin(bool mayCreate = false);
    // Why the last CheckIsAdmin found that the server can have no such
    // repository ("there is no graph depot named //DEPOT.", "the server
    // refuses the name: ..."); empty when it can.
    const std::string &NoRepository() const { return mNoRepository; }
    // The request user holds "admin" or "create-repo" on the repository.
    void DefaultBranchPerm();
    // The request user may read (write false) or write the repository, or,
    // for a write to a repository that does not exist yet, create it.
    void CheckRorWorCreatePermission(bool write);

    void OutputStat(StrDict *varList) override;

    const std::string &Perm() const { return mPerm; }

    // The one answer for a repository the user may not read or that is
    // not there.
    std::string NotFoundMessage();

private:
    // Port, users and repository, for the denial lines of the debug log.
    std::string DescribeConfig();
    // The refusal of the request user's check, thrown; when the server
    // refused the service account's question itself, its log message says
    // so instead of blaming the user.
    [[noreturn]] void Refuse(int code, const std::string &message, const std::string &perm,
                             int line);

    std::string mPerm;
    std::string mNoRepository;
    // The server refused to answer the service account about another user
    // (a permission the account lacks): its words.
    std::string mQuestionRefused;
};

}  // namespace QB
