// How a handler reports a failure that the command survives.
#include "client/client.h"
#include "client/clientuser.h"
#include "support/error.h"

void Client::ReportError(Error *e)
{
    if (!e->Test())
        return;
    errors++;
    if (ClientUser *ui = GetUi())
        ui->HandleError(e);
    e->Clear();
    // A failure may follow a wrong password: never replay it.
    ForgetPromptAnswers();
}
