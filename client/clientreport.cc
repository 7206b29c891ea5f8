// Client::ReportError until the session handlers bring theirs.
#include "client/client.h"
#include "client/clientuser.h"
#include "support/error.h"

void Client::ReportError(Error *e)
{
    if (!e->Test())
        return;
    CountError();
    if (ClientUser *ui = GetUi())
        ui->HandleError(e);
    e->Clear();
    ForgetPromptAnswers();
}
