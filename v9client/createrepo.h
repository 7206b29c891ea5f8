// Repository specs in v9d through "repo": read ("-o"), create or update
// ("-o", the fields laid over the form, then "-i -f"), delete ("-d").
// Names are depot paths such as //depot/repo.  Server errors give false,
// logged, with the text in ErrorText.
#pragma once

#include <string>

#include "v9client/qbv9client.h"

namespace QB {

class CreateRepo : public V9Client {
public:
    explicit CreateRepo(V9Config *config);
    ~CreateRepo() override;

    bool DeleteRepo(std::string repoName);
    // On success fields becomes the repository spec, "func" and "specFormatted" too.
    bool ReadRepo(StrMap &fields, std::string repoName, int *serverLevel);
    // An empty name means the request's repository.  Fields the caller
    // does not name keep the server's values.
    bool Create(const StrMap &fields, std::string repoName, int *serverLevel);

    void OutputStat(StrDict *varList) override;

    const StrMap &Spec() const { return mSpec; }

private:
    StrMap mSpec;
};

}  // namespace QB
