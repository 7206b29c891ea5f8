// Helpers of the reconcile scans (Client::ScanAddFiles and
// Client::ScanAddSummary) that the reconcile handlers share.
#pragma once

class PathSys;
class StrArray;
class StrPtr;

// The case flag lists of workspace paths are sorted with: exact unless
// the client folds case.
int ScanSortFlag();

// Whether list (sorted with ScanSortFlag; may be null) holds key under the
// client's case rule.  A lookup rather than a walk in step: the scans
// visit a directory before a sibling such as "b.txt" beside "b/", which a
// plain sort puts the other way round.
bool InSortedList(const StrArray *list, const StrPtr &key);

// Rewrites p, a found file, into a wildcard entry: the root joined with
// "..." when wholeRoot is set, else the first of topDirs from topIndex on
// that holds the file's directory, joined with "...".  False (p left as
// the file's directory) when the file lies directly in root or under no
// top-level directory.  topIndex only moves forward.
bool SummarizeFoundPath(PathSys &p, const StrPtr &root, const StrArray *topDirs, int &topIndex, int wholeRoot);
