/*
 * Draws a one-line console indicator that rewrites itself in place. Description starts the line
 * and resets the counters, Total enables percentages, and Update backs over what it last wrote,
 * tracked in printed, before writing anew. Done ends the line, after which Update does nothing.
 */
#include "client/clientprogress.h"

#include <cstdio>
#include <cstring>

bool ClientProgressText::active = false;

namespace {

// Updates between two full redraws of the line.
const int kRedrawTicks = 40;
const char kSpinner[] = "|/-\\";

}  // namespace

ClientProgressText::ClientProgressText(int type)
    : ticks(0), total(0), type(type), printed(0), done(false), units(0)
{
    active = true;
}

ClientProgressText::~ClientProgressText()
{
    // After Done another indicator may already have set the shared flag, so it is left alone.
    if (!done)
        active = false;
}

void ClientProgressText::Description(const StrPtr *text, int u)
{
    description.Set(text ? *text : StrPtr::Empty);
    printf("%s ", description.Text());
    units = u;
    ticks = 0;
    printed = 0;
    total = 0;
}

void ClientProgressText::Total(int64_t n)
{
    total = n;
}

int ClientProgressText::Update(int64_t position)
{
    if (done)
        return 0;
    if (ticks == kRedrawTicks) {
        printf("\r%s ", description.Text());
        printed = 0;
        ticks = 0;
    }
    StrBuf text;
    if (total) {
        // The double product cannot overflow as an integer one could; position 50 of 200 gives
        // "25%".
        text << static_cast<int>(position * 100.0 / total) << "%";
    } else if (units) {
        text << static_cast<long long>(position);
    }
    text << " ";
    text.Append(&kSpinner[ticks % 4], 1);
    ticks++;
    for (int i = 0; i < printed; i++)
        putchar('\b');
    fwrite(text.Text(), 1, text.Length(), stdout);
    printed = text.Length();
    fflush(stdout);
    return 0;
}

void ClientProgressText::Done(int status)
{
    // Backs over the spinner character alone, so "25% |" turns into "25% finishing".
    if (printed)
        putchar('\b');
    fputs(status == Failed ? "failed!\n" : "finishing\n", stdout);
    fflush(stdout);
    done = true;
    active = false;
}
