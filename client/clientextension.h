// Command lines that the user configures for the client (zero sync, single
// sign-on, the alt-sync agent).  A line is split into words first, as a
// command line is (white space; double quotes group; two in a row give one
// quote), and only then are %name% values put into each word: a value is
// always one argument and no shell sees it.
#pragma once

#include <vector>

#include "support/runcmd.h"
#include "support/strbuf.h"

class StrDict;

std::vector<StrBuf> ClientCommandWords(const StrPtr &line);
// Each word with vars' values put in, appended as one argument.
void ClientCommandArgs(const std::vector<StrBuf> &words, StrDict &vars, RunArgv &args);
void ClientCommandArgs(const StrPtr &line, StrDict &vars, RunArgv &args);
