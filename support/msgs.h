// The message catalog: one constant ErrorId per message, grouped by
// message set (the subsystem field of the code).  Texts and codes are in
// msgs.cc.
#pragma once

#include "support/error.h"

// Messages without a catalog number (code: severity and argument count only).
class MsgPlain {
public:
    // The constants are only declared in these classes. A new message also needs its definition in
    // msgs.cc; without one, code that uses it compiles but does not link. They are objects with
    // static storage, so their addresses can be kept: Options holds a pointer to the usage message
    // during a parse, and a row of its option table can point to a help message.
    static const ErrorId NoSpecDefToForm;
    static const ErrorId NoSpecDefToHash;
    static const ErrorId NoUserInput;
    static const ErrorId NavigateToUrl;
    static const ErrorId SpecErrorAtLine;
    static const ErrorId SpecSyntax;
    static const ErrorId SpecNoEndQuote;
    static const ErrorId SpecUnknownOption;
    static const ErrorId SpecUnknownType;
    static const ErrorId SpecUnknownField;
    static const ErrorId SpecNoNumberedField;
    static const ErrorId SpecMissingField;
    static const ErrorId SpecWrongWordCount;
    static const ErrorId SpecValueNotAllowed;
    static const ErrorId SpecTooManyEntries;
    static const ErrorId SpecMissingBuiltin;
    static const ErrorId SpecDataGetCalled;
    static const ErrorId SpecDataSetCalled;
    static const ErrorId MapJuxtaposition;
    static const ErrorId MapTooWild;
    static const ErrorId MapTooWildDots;
    static const ErrorId MapIncompatibleWild;
    static const ErrorId MapDuplicateWild;
    static const ErrorId MapTooManyStars;
    static const ErrorId MapTooManyDots;
    static const ErrorId UnknownPathSyntax;
};

// Set 0: operating-system and file-system failures.
class MsgOs {
public:
    static const ErrorId Sys;
    static const ErrorId TooManyHandles;
    static const ErrorId DeletedHandle;
    static const ErrorId NoSuchHandle;
    static const ErrorId Net;
    static const ErrorId SysDetail;
    static const ErrorId UnexpectedEof;
    static const ErrorId GzipTrailer;
    static const ErrorId AppleForkPremature;
    static const ErrorId AppleDoubleNoHeader;
    static const ErrorId AppleDoubleNoData;
    static const ErrorId AppleDoubleNoWrite;
    static const ErrorId AppleForkBadHeader;
    static const ErrorId AppleForkCorrupted;
    static const ErrorId AppleForkNoHandler;
    static const ErrorId NotWriteable;
    static const ErrorId ChmodBetrayal;
    static const ErrorId UnknownDigestKind;
};

// Set 1: support library.
class MsgSupp {
public:
    static const ErrorId InvalidDate;
    // Set by Options::Add when MaxOptions options are already recorded. The option that does not
    // fit is not stored, and the parse ends there.
    static const ErrorId TooManyOptions;
    // Takes one argument. For a long option it is the name with one dash in front, so that the
    // text prints as --name. For a short one it is the rest of the argument from the unknown
    // letter on: "-nxz" with x unknown shows "xz".
    static const ErrorId InvalidOption;
    // Set when an option that needs a value has none attached and no argument follows it. The
    // argument is the letter, or the long name with one dash in front, as for InvalidOption.
    static const ErrorId NeedsArg;
    // Options sets this in two cases: a plain long flag was given a value, as in "--quiet=1", or
    // the number of operands does not fit and the caller had allowed none at all.
    static const ErrorId ExtraArgs;
    // The counterpart of ExtraArgs for commands that do not allow an empty operand list. The count
    // may be too low or too high, so the usage message is set after it to show what is expected.
    static const ErrorId WrongArgs;
    static const ErrorId NoParm;
    static const ErrorId NoUnixReg;
    static const ErrorId HidesVar;
    static const ErrorId PartialChar;
    static const ErrorId NoTrans;
    static const ErrorId Deflate;
    static const ErrorId DeflateEnd;
    static const ErrorId DeflateInit;
    static const ErrorId Inflate;
    static const ErrorId InflateInit;
    static const ErrorId MagicHeader;
    // Set by Mangler for a block of the wrong length or with a character that is not a hex digit.
    // Transform, Encode, Decode and XorHex then leave their output as it was, so a caller has to
    // test the Error before using the result.
    static const ErrorId BadMangleParams;
    // For short options marked '+', whose second letter has to stand in the same argument. It is
    // set when nothing follows the option letter. If the second letter is there and the value
    // after it is missing, NeedsArg is set instead.
    static const ErrorId NeedsFlagArg;
    static const ErrorId RegexError;
    // Options::FormatOption fills three arguments in this order: the option letter, the second
    // letter of a '+' option, and the value. The second is an empty string for other options, but
    // it is still passed, so that the value stays in third place.
    static const ErrorId OptionData;
    // Set for a '#' option whose value is empty or holds anything but the digits 0 to 9, so "-1",
    // "+1" and "1k" are refused alike. The argument names the option, not the value that was
    // refused.
    static const ErrorId NeedsNonNegArg;
    static const ErrorId UnknownVarName;
    static const ErrorId TooManyLockTrys;
    static const ErrorId UnknownConfigurable;
    static const ErrorId ConfigurableTooSmall;
    static const ErrorId ConfigurableTooBig;
    // Takes the code that Options::FindCode looked for and did not find in the option table. The
    // search returns -1 as well.
    static const ErrorId OptionCodeNotFound;
    // Takes the row number given to Options::GetLetter or Options::GetName when it is negative or
    // not below the number of table rows. A -1 left over from a failed FindCode ends up here.
    static const ErrorId BadListIndex;
    static const ErrorId LockError;
    static const ErrorId RenameTempFailed;
    static const ErrorId RenameMkDirFailed;
    static const ErrorId RenameRmDirFailed;
    static const ErrorId RenameDirSearchFailed;
    static const ErrorId RenameDirNotEmpty;
    static const ErrorId DigestInitFailed;
    static const ErrorId MissingCommand;
    static const ErrorId NoTransParm;
    static const ErrorId TicketEntryUnstorable;
    static const ErrorId EnviroEntryUnstorable;
    // StrOps::ValidateName, one per rule.
    static const ErrorId NameLength;
    static const ErrorId NameNotPrintable;
    static const ErrorId NameHasSpace;
    static const ErrorId NameRevChars;
    static const ErrorId NameSlash;
    static const ErrorId NameWildcards;
    static const ErrorId NamePercent;
    static const ErrorId NameComma;
    static const ErrorId NameEquals;
    static const ErrorId NameNumeric;
};

// Set 3: RPC and network.
class MsgRpc {
public:
    static const ErrorId Closed;
    static const ErrorId Listen;
    static const ErrorId NoPositional;
    static const ErrorId NotV9Rpc;
    static const ErrorId BadNumber;
    static const ErrorId Operat;
    static const ErrorId Read;
    static const ErrorId Reconn;
    static const ErrorId TcpAccept;
    static const ErrorId TcpConnect;
    static const ErrorId TcpListen;
    static const ErrorId TcpRecv;
    static const ErrorId TcpSend;
    static const ErrorId TooBig;
    static const ErrorId UnReg;
    static const ErrorId Unconn;
    static const ErrorId Break;
    static const ErrorId TcpPortInvalid;
    static const ErrorId SslCtx;
    static const ErrorId SslRecv;
    static const ErrorId SslSend;
    static const ErrorId SslInvalid;
    static const ErrorId SslNoSsl;
    static const ErrorId SslConnect;
    static const ErrorId SslCertGen;
    static const ErrorId SslNoCredentials;
    static const ErrorId HostKeyMismatch;
    static const ErrorId SslAccept;
    static const ErrorId MaxWait;
    static const ErrorId SslGetPubKey;
    static const ErrorId SslBadDir;
    static const ErrorId SslBadFsSecurity;
    static const ErrorId SslDirHasCreds;
    static const ErrorId SslCredsBadOwner;
    static const ErrorId SslCertBadDates;
    static const ErrorId SslNoCredentialsFound;
    static const ErrorId HostKeyUnknown;
    static const ErrorId HostKeyChanged;
    static const ErrorId SslCfgExpire;
    static const ErrorId SslCfgUnits;
    static const ErrorId SslKeyNotRSA;
    static const ErrorId SslLibVersion;
    static const ErrorId SslProtocolError;
    static const ErrorId UnixDomainOpen;
    static const ErrorId BadV9Port;
    static const ErrorId NoHostnameForPort;
    static const ErrorId SslCertInvalid;
    static const ErrorId SslCertMalformed;
    static const ErrorId SslCertBadSubject;
    static const ErrorId SslCertBadChain;
    static const ErrorId SslAcceptFailed;
    static const ErrorId SslAcceptTimeout;
    static const ErrorId SslConnectFailed;
    static const ErrorId SslConnectTimeout;
    static const ErrorId SslEof;
};

// Set 4: server database.
class MsgDb {
public:
    // SetNoMemory reports this one, and its text is quoted in nomemory.h. It is set without
    // arguments.
    static const ErrorId MaxMemory;
};

// Set 6: server commands.
class MsgServer {
public:
    static const ErrorId InternalError;
    static const ErrorId UnknownCommand;
    static const ErrorId ReplyTimeout;
    static const ErrorId InfoField;
    static const ErrorId Usage;
    static const ErrorId TooManyCommands;
    static const ErrorId SpecNotCorrected;
    static const ErrorId SpecError;
    // The stand-in's login, repository and permission commands.
    static const ErrorId NoPermission;
    static const ErrorId LoggedIn;
    static const ErrorId PasswordAccepted;
    static const ErrorId BadRepoName;
    static const ErrorId NoSuchRepo;
    static const ErrorId RepoSaved;
    static const ErrorId RepoNotChanged;
    static const ErrorId RepoDeleted;
    static const ErrorId BadPermission;
    static const ErrorId OwnerNeedsForce;
    static const ErrorId SpecBadValue;
    static const ErrorId SpecTooLarge;
};

// Set 7: client commands and client-side texts.
class MsgCommand {
public:
    static const ErrorId BadPassword;
    static const ErrorId NetPortMissing;
    // The local trust command.
    static const ErrorId TrustUsage;
    static const ErrorId TrustHelp;
    static const ErrorId TrustOnlySsl;
    static const ErrorId TrustSelfSignedByName;
};

// Set 8: client connection, merge and alt-sync agent.
class MsgClient {
public:
    static const ErrorId Fatal;
    static const ErrorId MergeBadFlag;
    static const ErrorId MustResolve;
    static const ErrorId NonTextFileMerge;
    static const ErrorId MergeMsg3;
    static const ErrorId MergeMsg32;
    static const ErrorId MergePrompt;
    static const ErrorId MergeConfirm;
    static const ErrorId MergeWarnConfirm;
    static const ErrorId MergeOverWrite;
    static const ErrorId MergeBinaryPrompt;
    static const ErrorId MergeEditPrompt;
    static const ErrorId NonTextDiff;
    // Takes free text as its argument; LibraryInit passes a whole sentence naming the OpenSSL call
    // that failed. MsgScript declares a separate constant of the same name, so the class in front
    // decides which message is sent.
    static const ErrorId DevErr;
    static const ErrorId ConnectFailed;
    static const ErrorId UnknownCharset;
    static const ErrorId EofReadingTerminal;
    static const ErrorId EditedFileKept;
    static const ErrorId NotAvailable;
    static const ErrorId AltSyncStart;
    static const ErrorId AltSyncBadJson;
    static const ErrorId AltSyncNoResult;
    static const ErrorId AltSyncBadResult;
    static const ErrorId AltSyncError;
    static const ErrorId AltSyncNoPassthrough;
    static const ErrorId TooManyWorkers;
    static const ErrorId CantEdit;
    static const ErrorId NoMergeProgram;
    // Files the server sends to the client.
    static const ErrorId BadFileType;
    static const ErrorId BadLineEndFlag;
    static const ErrorId BadUncompressFlag;
    static const ErrorId FileProtected;
    static const ErrorId FileNotPermitted;
    static const ErrorId FileOpenError;
    static const ErrorId CantUpdateModified;
    static const ErrorId CantClobber;
    static const ErrorId CantMakeDir;
    static const ErrorId FileCorrupted;
    static const ErrorId FileSizeDiffers;
    // Session, prompt and output handlers.
    static const ErrorId DataOutOfBounds;
    static const ErrorId BadUrlProtocol;
    static const ErrorId ShowTicket;
    static const ErrorId ClearReplayRefused;
    // Delta transfers and files the client sends.
    static const ErrorId ChunksMissing;
    static const ErrorId ChunkMismatch;
    static const ErrorId SendCutShort;
    // Files the server deletes, moves, checks or converts.
    static const ErrorId DirNotEmpty;
    static const ErrorId FileMissing;
    static const ErrorId CantOverwrite;
    static const ErrorId CantRevertMoved;
    static const ErrorId SymlinkCantAdd;
    static const ErrorId TypeCantAdd;
    static const ErrorId TypeAssumed;
    static const ErrorId TypeAssumedModified;
    static const ErrorId TypeInstead;
    static const ErrorId TranslationFailed;
};

// Set 16: graph depots and Git repositories.
class MsgGraph {
public:
    static const ErrorId NoSuchDepot;
};

// Set 17: scripting and client-side extensions.
class MsgScript {
public:
    static const ErrorId ScriptRuntimeError;
    static const ErrorId ScriptMaxRunErr;
    static const ErrorId DoNotBlameTheScript;
    static const ErrorId ExtCodingErr;
    // A different constant from MsgClient::DevErr; take care with the class name when copying a
    // call from one subsystem to the other.
    static const ErrorId DevErr;
    static const ErrorId ExtClientMsg;
    static const ErrorId ExtClientError;
    static const ErrorId ExtClientPrompt;
    static const ErrorId ExtClientCmdRejected;
    static const ErrorId ExtClientRuntimeFail;
    static const ErrorId ScriptSupportMissing;
    static const ErrorId OsExitRealError;
    static const ErrorId GenericFatal;
};

// Set 19: further server messages.
class MsgServer2 {
public:
    static const ErrorId ChunkMapFormat;
};
