// The stand-in's own messages: what its commands tell a client that the
// shared catalog (support/msgs.h) has no text for.  Set 6 like the other
// server messages, numbers from 950 up, so they never meet a catalog code.
#pragma once

#include "support/error.h"

namespace standin {

class MsgStandin {
public:
    // Files moving between the client and the server.
    static const ErrorId FileNotWritten;
    static const ErrorId FileNotSent;
    static const ErrorId FileDamaged;
    static const ErrorId FileProtocol;
    static const ErrorId FileTooLarge;
    static const ErrorId ServerFile;

    // Repositories and graph commands.
    static const ErrorId GraphUnknown;
    static const ErrorId BadRepoName;
    static const ErrorId NoSuchDepot;
    static const ErrorId NotGraphDepot;
    static const ErrorId NoSuchRepo;
    static const ErrorId NoPermission;
    static const ErrorId ActForOther;
    static const ErrorId RepoBusy;
    static const ErrorId GitFailed;
    static const ErrorId BadOption;

    // receive-pack.
    static const ErrorId EmptyUserChangesRefs;
    static const ErrorId BadUpdates;
    static const ErrorId BadPack;
    static const ErrorId MissingObjects;
    static const ErrorId StaleOldId;
    static const ErrorId RefExists;
    static const ErrorId NoSuchRef;
    static const ErrorId NonFastForward;
    static const ErrorId RefNameClash;
    static const ErrorId RefUpdateFailed;
    static const ErrorId FaultInfo;
    static const ErrorId FaultWarning;
    static const ErrorId FaultError;

    // pack-objects.
    static const ErrorId BadRevision;
    static const ErrorId UnknownObject;

    // server specs.
    static const ErrorId NoSuchServer;
};

}  // namespace standin
