// The client-side service handlers: the functions v9d calls on the client
// while a command runs.  Each reads the current message's variables from
// the Client (raw with GetVar, user text and file names through
// GetTranslatedDict and GetFileNameDict), calls the ClientUser of the
// command being dispatched (Client::GetUi) and, where the server names a
// reply function in a variable, answers with Client::Confirm.  A missing
// required variable is GetVar(name, e), which sets the fatal "Required
// parameter" error; the dispatcher then calls "errorHandler".
#pragma once

struct RpcDispatch;
class Client;
class Error;

// Rows in table order; the RPC layer searches this table before its own,
// so "protocol" and "release" here win over the built-in rows.
extern const RpcDispatch clientDispatchTable[];

void clientOpenFile(Client *client, Error *e);
void clientWriteFile(Client *client, Error *e);
void clientChunkMap(Client *client, Error *e);
void clientWriteFileChunks(Client *client, Error *e);
void clientCloseFile(Client *client, Error *e);
void clientAckMatch(Client *client, Error *e);
void clientDeleteFile(Client *client, Error *e);
void clientChmodFile(Client *client, Error *e);
void clientCheckFile(Client *client, Error *e);
void clientConvertFile(Client *client, Error *e);
void clientReconcileEdit(Client *client, Error *e);
void clientMoveFile(Client *client, Error *e);
void clientActionResolve(Client *client, Error *e);
void clientOpenMerge(Client *client, Error *e);
void clientWriteMerge(Client *client, Error *e);
void clientCloseMerge(Client *client, Error *e);
void clientReceiveFiles(Client *client, Error *e);
void clientSendFile(Client *client, Error *e);
void clientEditData(Client *client, Error *e);
void clientInputData(Client *client, Error *e);
void clientReconcileAdd(Client *client, Error *e);
void clientReconcileFlush(Client *client, Error *e);
void clientExactMatch(Client *client, Error *e);
void clientPrompt(Client *client, Error *e);
void clientProgress(Client *client, Error *e);
void clientErrorPause(Client *client, Error *e);
void clientHandleError(Client *client, Error *e);
void clientMessage(Client *client, Error *e);
void clientOutputError(Client *client, Error *e);
void clientOutputInfo(Client *client, Error *e);
void clientOutputText(Client *client, Error *e);
void clientOutputBinary(Client *client, Error *e);
void clientFstatInfo(Client *client, Error *e);
void clientFstatPartial(Client *client, Error *e);
void clientOpenUrl(Client *client, Error *e);
void clientWriteVarPartial(Client *client, Error *e);
void clientAltSync(Client *client, Error *e);
void clientAck(Client *client, Error *e);
void clientPing(Client *client, Error *e);
void clientCrypto(Client *client, Error *e);
void clientSetPassword(Client *client, Error *e);
void clientSSO(Client *client, Error *e);
void clientRelease(Client *client, Error *e);
void clientProtocol(Client *client, Error *e);
void clientErrorHandler(Client *client, Error *e);
