/*
 * Maps the function names the server calls to the handlers that carry them out. The dispatcher
 * finds a name in the table and calls that row's function with the Rpc and an Error. That function
 * is an instance of one small template, which turns the Rpc into the Client and passes both on, so
 * the handlers themselves never deal with an Rpc.
 */
#include "client/clientservice.h"

#include "client/client.h"
#include "rpc/rpcdispatch.h"

namespace {

// The dispatcher calls with the Rpc; the handlers take the Client it is.
template <void (*Handler)(Client *, Error *)>
void Call(Rpc *rpc, Error *e)
{
    // The cast is not checked at run time: the Rpc must really be a Client, or the behaviour is
    // undefined. The handler is a template argument, so each one gets a plain function that fits
    // the table.
    Handler(static_cast<Client *>(rpc), e);
}

}  // namespace

// A new handler needs a row here besides its declaration in the header. Names may share a handler,
// as the Diff and Match forms of open, write and close do with the File ones. The null row stays
// last, since the header declares the array without a size.
const RpcDispatch clientDispatchTable[] = {
    {"client-OpenFile", Call<clientOpenFile>},
    {"client-OpenDiff", Call<clientOpenFile>},
    {"client-OpenMatch", Call<clientOpenFile>},
    {"client-WriteFile", Call<clientWriteFile>},
    {"client-ChunkMap", Call<clientChunkMap>},
    {"client-WriteFileChunks", Call<clientWriteFileChunks>},
    {"client-WriteDiff", Call<clientWriteFile>},
    {"client-WriteMatch", Call<clientWriteFile>},
    {"client-CloseFile", Call<clientCloseFile>},
    {"client-CloseDiff", Call<clientCloseFile>},
    {"client-CloseMatch", Call<clientCloseFile>},
    {"client-AckMatch", Call<clientAckMatch>},
    {"client-DeleteFile", Call<clientDeleteFile>},
    {"client-ChmodFile", Call<clientChmodFile>},
    {"client-CheckFile", Call<clientCheckFile>},
    {"client-ConvertFile", Call<clientConvertFile>},
    {"client-ReconcileEdit", Call<clientReconcileEdit>},
    {"client-MoveFile", Call<clientMoveFile>},
    {"client-ActionResolve", Call<clientActionResolve>},
    {"client-OpenMerge2", Call<clientOpenMerge>},
    {"client-OpenMerge3", Call<clientOpenMerge>},
    {"client-WriteMerge", Call<clientWriteMerge>},
    {"client-CloseMerge", Call<clientCloseMerge>},
    {"client-ReceiveFiles", Call<clientReceiveFiles>},
    {"client-SendFile", Call<clientSendFile>},
    {"client-EditData", Call<clientEditData>},
    {"client-InputData", Call<clientInputData>},
    {"client-ReconcileAdd", Call<clientReconcileAdd>},
    {"client-ReconcileFlush", Call<clientReconcileFlush>},
    {"client-ExactMatch", Call<clientExactMatch>},
    {"client-Prompt", Call<clientPrompt>},
    {"client-Progress", Call<clientProgress>},
    {"client-ErrorPause", Call<clientErrorPause>},
    {"client-HandleError", Call<clientHandleError>},
    {"client-Message", Call<clientMessage>},
    {"client-OutputError", Call<clientOutputError>},
    {"client-OutputInfo", Call<clientOutputInfo>},
    {"client-OutputData", Call<clientOutputInfo>},
    {"client-OutputText", Call<clientOutputText>},
    {"client-OutputBinary", Call<clientOutputBinary>},
    {"client-FstatInfo", Call<clientFstatInfo>},
    {"client-FstatPartial", Call<clientFstatPartial>},
    {"client-OpenUrl", Call<clientOpenUrl>},
    {"client-WriteVarPartial", Call<clientWriteVarPartial>},
    {"client-AltSync", Call<clientAltSync>},
    {"client-Ack", Call<clientAck>},
    {"client-Ping", Call<clientPing>},
    {"client-Crypto", Call<clientCrypto>},
    {"client-SetPassword", Call<clientSetPassword>},
    {"client-SSO", Call<clientSSO>},
    {"release", Call<clientRelease>},
    {"protocol", Call<clientProtocol>},
    {"errorHandler", Call<clientErrorHandler>},
    {nullptr, nullptr},
};
