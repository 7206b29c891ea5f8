// Commands that show a client what the stand-in received, for the tests of
// the client library: "vars" answers with one informational message per
// protocol variable ("protocol NAME: VALUE"), per variable of the command
// ("command NAME: VALUE") and per argument ("arg N: VALUE").
#pragma once

struct RpcDispatch;

namespace standin {

const RpcDispatch *ProbeCommands();

}  // namespace standin
