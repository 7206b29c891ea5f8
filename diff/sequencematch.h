// SequenceMatch: the common runs of two token sequences, found with Myers'
// O(ND) difference algorithm in linear space, bounded by a cost limit.
#pragma once

class Sequence;

// Tokens A[x..u) equal B[y..v); u - x == v - y.
struct MatchRun {
    MatchRun *next;
    int x, u;
    int y, v;
};

class SequenceMatch {
public:
    // fast selects the smaller cost limit whatever the sizes.
    SequenceMatch(Sequence *a, Sequence *b, int fast = 0);
    ~SequenceMatch();
    SequenceMatch(const SequenceMatch &) = delete;
    SequenceMatch &operator=(const SequenceMatch &) = delete;

    // The runs in increasing order: the first starts at (0, 0), the last
    // ends at the two counts; either may be empty.
    MatchRun *FirstRun() const { return first; }
    MatchRun *LastRun() const { return last; }
    int CostLimit() const { return limit; }

    // The limit chosen for an average of avg tokens per sequence.
    static int CostLimitFor(int avg, int fast);

private:
    void Compare(int x0, int y0, int x1, int y1);
    void MiddleSnake(int x0, int y0, int x1, int y1, int &xs, int &ys, int &xe, int &ye);
    void Emit(int xs, int ys, int xe);
    void Append(int x, int u, int y, int v);
    void AddSentinels();
    void SlideDown();

    int limit;
    Sequence *a;
    Sequence *b;
    MatchRun *first;
    MatchRun *last;
    int *fwd;  // indexed -limit..limit
    int *rev;
};
