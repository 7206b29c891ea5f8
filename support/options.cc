/*
 * Parses command-line options, short ones against a letter string and long ones against a shared
 * table, into parallel arrays of flag, second letter and value. ParseLong and ParseAnywhere set up
 * a Walk, the cursor over the arguments, and call One for each option argument; One checks it,
 * fetches its value and stores it through Add. Parse wraps plain C strings and hands them to
 * ParseLong. The lookup, formatting and dump methods then read the arrays, while FindCode,
 * GetLetter and GetName read the table itself.
 */
#include "support/options.h"

#include <string.h>

#include "support/debug.h"
#include "support/error.h"
#include "support/msgs.h"

namespace {
// Each row holds the long name, its code, the short letter or 0, the kind of value and an optional
// help message. A row counts only when the caller lists its code, so a name may appear twice:
// "client" is code 1002 with letter c or code 1006 with letter C. If a caller lists both, the
// earlier row wins. The kinds are ':' for a value, '#' for digits, '$' for a value that ends the
// options, '?' for a value after '=' or none, and 0 for a plain flag.
const LongOption kTable[] = {
    {"change", 'c', 'c', ':', nullptr},
    {"port", 'p', 'p', ':', nullptr},
    {"user", 'u', 'u', ':', nullptr},
    {"client", 1002, 'c', ':', nullptr},
    {"client", 1006, 'C', ':', nullptr},
    {"preview", 'n', 'n', 0, nullptr},
    {"delete", 'd', 'd', 0, nullptr},
    {"force", 'f', 'f', 0, nullptr},
    {"added", 3007, 0, 0, nullptr},
    {"input", 3008, 0, 0, nullptr},
    {"output", 3009, 0, 0, nullptr},
    {"max", 'm', 'm', '#', nullptr},
    {"quiet", 'q', 'q', 0, nullptr},
    {"short", 3012, 0, 0, nullptr},
    {"long", 3013, 0, 0, nullptr},
    {"all", 3014, 0, 0, nullptr},
    {"filetype", 3015, 0, 0, nullptr},
    {"stream", 3016, 0, 0, nullptr},
    {"shelf", 3017, 0, 0, nullptr},
    {"diff-flags", 3018, 0, 0, nullptr},
    {"tags", 3019, 0, 0, nullptr},
    {"filter", 3020, 0, 0, nullptr},
    {"parent", 3021, 0, 0, nullptr},
    {"inherited", 3022, 0, 0, nullptr},
    {"shelved", 3023, 0, 0, nullptr},
    {"show-time", 3024, 0, 0, nullptr},
    {"brief", 3025, 0, 0, nullptr},
    {"status", 3026, 'l', 0, nullptr},
    {"host", 3027, 0, 0, nullptr},
    {"password", 3028, 0, 0, nullptr},
    {"charset", 3029, 0, 0, nullptr},
    {"command-charset", 3030, 0, 0, nullptr},
    {"variable", 3031, 0, 0, nullptr},
    {"help", 1009, 'h', 0, nullptr},
    {"version", 1001, 'V', 0, nullptr},
    {"batchsize", 1010, 'b', '#', nullptr},
    {"blocksize", 3035, 0, 0, nullptr},
    {"message-type", 3036, 0, 0, nullptr},
    {"xargs", 3037, 0, 0, nullptr},
    {"exclusive", 3038, 0, 0, nullptr},
    {"progress", 1018, 'I', '?', nullptr},
    {"compress", 3040, 0, 0, nullptr},
    {"downgrade", 3041, 0, 0, nullptr},
    {"directory", 3042, 0, 0, nullptr},
    {"retries", 3043, 0, 0, nullptr},
    {"no-ignore", 3044, 0, 0, nullptr},
    {"central-only", 3045, 0, 0, nullptr},
    {"replica-only", 3046, 0, 0, nullptr},
    {"branch", 3047, 0, 0, nullptr},
    {"reverse", 3048, 0, 0, nullptr},
    {"full-branch", 3049, 0, 0, nullptr},
    {"type", 3050, 0, 0, nullptr},
    {"update", 3051, 0, 0, nullptr},
    {"original", 3052, 0, 0, nullptr},
    {"new-user", 3053, 0, 0, nullptr},
    {"template", 3054, 0, 0, nullptr},
    {"switch", 3055, 0, 0, nullptr},
    {"temporary", 3056, 0, 0, nullptr},
    {"owner", 3057, 0, 0, nullptr},
    {"administrator", 3058, 0, 0, nullptr},
    {"global", 3059, 0, 0, nullptr},
    {"virtual", 3060, 0, 0, nullptr},
    {"label", 3061, 0, 0, nullptr},
    {"summary", 3062, 0, 0, nullptr},
    {"human", 3063, 0, 0, nullptr},
    {"human-1000", 3064, 0, 0, nullptr},
    {"omit-lazy", 3065, 0, 0, nullptr},
    {"leave-keywords", 3066, 0, 0, nullptr},
    {"file", 3067, 0, 0, nullptr},
    {"input-file", 3068, 0, 0, nullptr},
    {"archive", 3069, 0, 0, nullptr},
    {"unload", 3070, 0, 0, nullptr},
    {"attribute", 3071, 0, 0, nullptr},
    {"unload-limit", 3072, 0, 0, nullptr},
    {"exists", 3073, 0, 0, nullptr},
    {"content", 3074, 0, 0, nullptr},
    {"omit-promoted", 3075, 0, 0, nullptr},
    {"omit-moved", 3076, 0, 0, nullptr},
    {"keep-client", 3077, 0, 0, nullptr},
    {"file-charset", 3078, 0, 0, nullptr},
    {"generate", 3079, 0, 0, nullptr},
    {"configure", 3080, 0, 0, nullptr},
    {"usage", 3081, 0, 0, nullptr},
    {"job", 3082, 0, 0, nullptr},
    {"expression", 3083, 0, 0, nullptr},
    {"no-case-expression", 3084, 0, 0, nullptr},
    {"increment", 3085, 0, 0, nullptr},
    {"fix-status", 3086, 0, 0, nullptr},
    {"replace", 3087, 0, 0, nullptr},
    {"shelve-options", 3088, 0, 0, nullptr},
    {"submit-options", 3089, 0, 0, nullptr},
    {"reopen", 3090, 0, 0, nullptr},
    {"description", 3091, 0, 0, nullptr},
    {"date", 3092, 0, 0, nullptr},
    {"tamper-check", 3093, 0, 0, nullptr},
    {"backgroundXfer", 3094, 0, 0, nullptr},
    {"erase", 3095, 0, 0, nullptr},
    {"unchanged", 3096, 0, 0, nullptr},
    {"depot", 3097, 0, 0, nullptr},
    {"keep-head", 3098, 0, 0, nullptr},
    {"purge", 3099, 0, 0, nullptr},
    {"force-text", 3100, 0, 0, nullptr},
    {"binary-as-text", 3101, 0, 0, nullptr},
    {"bypass-flow", 3102, 0, 0, nullptr},
    {"show-change", 3103, 0, 0, nullptr},
    {"follow-branch", 3104, 0, 0, nullptr},
    {"follow-integ", 3105, 0, 0, nullptr},
    {"source-file", 3106, 0, 0, nullptr},
    {"output-flags", 3107, 0, 0, nullptr},
    {"resolve-flags", 3108, 0, 0, nullptr},
    {"accept-flags", 3109, 0, 0, nullptr},
    {"integ-flags", 3110, 0, 0, nullptr},
    {"delete-flags", 3111, 0, 0, nullptr},
    {"restrict-flags", 3112, 0, 0, nullptr},
    {"sort-flags", 3113, 0, 0, nullptr},
    {"force-flag", 3114, 0, 0, nullptr},
    {"use-list", 3115, 0, 0, nullptr},
    {"publish", 3116, 0, 0, nullptr},
    {"safe", 3117, 0, 0, nullptr},
    {"group", 3118, 0, 0, nullptr},
    {"verbose", 3119, 0, 0, nullptr},
    {"line-number", 3120, 0, 0, nullptr},
    {"invert-match", 3121, 0, 0, nullptr},
    {"files-with-matches", 3122, 0, 0, nullptr},
    {"files-without-match", 3123, 0, 0, nullptr},
    {"no-messages", 3124, 0, 0, nullptr},
    {"fixed-strings", 3125, 0, 0, nullptr},
    {"basic-regexp", 3126, 0, 0, nullptr},
    {"extended-regexp", 3127, 0, 0, nullptr},
    {"perl-regexp", 3128, 0, 0, nullptr},
    {"regexp", 3129, 0, 0, nullptr},
    {"after-context", 3130, 0, 0, nullptr},
    {"before-context", 3131, 0, 0, nullptr},
    {"context", 3132, 0, 0, nullptr},
    {"ignore-case", 3133, 0, 0, nullptr},
    {"journal-prefix", 3134, 0, 0, nullptr},
    {"repeat", 3135, 0, 0, nullptr},
    {"backoff", 3136, 0, 0, nullptr},
    {"archive-data", 3137, 0, 0, nullptr},
    {"local-journal", 3138, 0, 0, nullptr},
    {"journal-position", 3139, 0, 0, nullptr},
    {"serverid", 3140, 0, 0, nullptr},
    {"exclude-tables", 3141, 0, 0, nullptr},
    {"revision", 3142, 0, 0, nullptr},
    {"append", 3143, 0, 0, nullptr},
    {"sequence", 3144, 0, 0, nullptr},
    {"counter", 3145, 0, 0, nullptr},
    {"print", 3146, 0, 0, nullptr},
    {"start", 3147, 0, 0, nullptr},
    {"encoded", 3148, 0, 0, nullptr},
    {"log", 3149, 0, 0, nullptr},
    {"compress-ckp", 3150, 0, 0, nullptr},
    {"spec", 3151, 0, 0, nullptr},
    {"max-access", 3152, 0, 0, nullptr},
    {"show-files", 3153, 0, 0, nullptr},
    {"name", 3154, 0, 0, nullptr},
    {"value", 3155, 'i', ':', nullptr},
    {"propagating", 3156, 0, 0, nullptr},
    {"storage", 3157, 0, 0, nullptr},
    {"add", 3158, 0, 0, nullptr},
    {"edit", 3159, 0, 0, nullptr},
    {"modtime", 3160, 0, 0, nullptr},
    {"match-moves", 3161, 0, 0, nullptr},
    {"local", 3162, 0, 0, nullptr},
    {"output-base", 3163, 0, 0, nullptr},
    {"system", 3164, 0, 0, nullptr},
    {"service", 3165, 0, 0, nullptr},
    {"histogram", 3166, 0, 0, nullptr},
    {"table-not-unlocked", 3167, 0, 0, nullptr},
    {"table", 3168, 0, 0, nullptr},
    {"all-clients", 3169, 0, 0, nullptr},
    {"size", 3170, 0, 0, nullptr},
    {"transfer", 3171, 0, 0, nullptr},
    {"verify", 3172, 0, 0, nullptr},
    {"no-archive", 3173, 0, 0, nullptr},
    {"unified", 3174, 0, 0, nullptr},
    {"preview-noncontent", 3175, 0, 0, nullptr},
    {"estimates", 3176, 0, 0, nullptr},
    {"locked", 3177, 0, 0, nullptr},
    {"unload-all", 3178, 0, 0, nullptr},
    {"keep-have", 3179, 0, 0, nullptr},
    {"yes", 3180, 'y', 0, nullptr},
    {"no", 3181, 'n', 0, nullptr},
    {"replacement", 3182, 'r', 0, nullptr},
    {"rebuild", 3183, 0, 0, nullptr},
    {"equal", 3184, 0, 0, nullptr},
    {"attribute-pattern", 3185, 0, 0, nullptr},
    {"diff-list-flag", 3186, 0, 0, nullptr},
    {"arguments", 3187, 0, 0, nullptr},
    {"environment", 3188, 0, 0, nullptr},
    {"all-users", 3189, 0, 0, nullptr},
    {"promote", 3190, 0, 0, nullptr},
    {"test", 3191, 0, 0, nullptr},
    {"active", 3192, 0, 0, nullptr},
    {"groups", 3193, 0, 0, nullptr},
    {"users", 3194, 0, 0, nullptr},
    {"create", 3195, 0, 0, nullptr},
    {"create-strict", 3196, 0, 0, nullptr},
    {"list", 3197, 0, 0, nullptr},
    {"mainline", 3198, 0, 0, nullptr},
    {"movechanges", 3199, 0, 0, nullptr},
    {"replication-status", 3200, 0, 0, nullptr},
    {"depot-type", 3201, 0, 0, nullptr},
    {"tab", 1201, 'T', '?', nullptr},
    {"force-delete", 3203, 0, 0, nullptr},
    {"rename", 3204, 0, 0, nullptr},
    {"retry", 3205, 0, 0, nullptr},
    {"repo", 3206, 0, 0, nullptr},
    {"reference", 3207, 0, 0, nullptr},
    {"permission", 3208, 0, 0, nullptr},
    {"quiesce-wait", 3209, 0, 0, nullptr},
    {"ignore-master", 3210, 0, 0, nullptr},
    {"require-master", 3211, 0, 0, nullptr},
    {"verification", 3212, 0, 0, nullptr},
    {"install", 3213, 0, 0, nullptr},
    {"target", 3214, 0, 0, nullptr},
    {"interval", 3215, 0, 0, nullptr},
    {"wait", 3216, 0, 0, nullptr},
    {"missing-interval", 3217, 0, 0, nullptr},
    {"missing-wait", 3218, 0, 0, nullptr},
    {"missing-count", 3219, 0, 0, nullptr},
    {"autoreload", 3220, 0, 0, nullptr},
    {"interval-ms", 3221, 0, 0, nullptr},
    {"threshold", 3222, 0, 0, nullptr},
    {"dated-earlier", 3223, 0, 0, nullptr},
    {"delete-marker", 3224, 0, 0, nullptr},
    {"delete-purge", 3225, 0, 0, nullptr},
    {"move-topology", 3226, 0, 0, nullptr},
    {"server-address", 3227, 0, 0, nullptr},
    {"target-address", 3228, 0, 0, nullptr},
    {"new-server-address", 3229, 0, 0, nullptr},
    {"new-serverid", 3230, 0, 0, nullptr},
    {"new-target-address", 3231, 0, 0, nullptr},
    {"creation-date", 3232, 0, 0, nullptr},
    {"last-seen-date", 3233, 0, 0, nullptr},
    {"list-addresses", 3234, 0, 0, nullptr},
    {"file-size-limit", 3235, 0, 0, nullptr},
    {"lsof", 3236, 0, 0, nullptr},
    {"strace", 3237, 0, 0, nullptr},
    {"diagdir", 3238, 0, 0, nullptr},
    {"journal_logs", 3239, 0, 0, nullptr},
    {"json", 3240, 0, 0, nullptr},
    {"top", 3241, 0, 0, nullptr},
    {"ps", 3242, 0, 0, nullptr},
    {"ckphist", 3243, 0, 0, nullptr},
    {"no-rejournal", 3244, 0, 0, nullptr},
    {"from", 3245, 0, 0, nullptr},
    {"to", 3246, 0, 0, nullptr},
    {"parallel", 3247, 0, 0, nullptr},
    {"pid-file", 2007, 0, '?', nullptr},
    {"noretransfer", 3249, 0, 0, nullptr},
    {"forcenoretransfer", 3250, 0, 0, nullptr},
    {"durable-only", 3251, 0, 0, nullptr},
    {"non-acknowledging", 3252, 0, 0, nullptr},
    {"bypass-exclusive-lock", 3253, 0, 0, nullptr},
    {"retain-lbr-revisions", 3254, 0, 0, nullptr},
    {"java", 3255, 0, 0, nullptr},
    {"batch", 3256, 0, 0, nullptr},
    {"enable-dvcs-triggers", 3257, 0, 0, nullptr},
    {"remote", 3258, 0, 0, nullptr},
    {"me", 3259, 0, 0, nullptr},
    {"aliases", 3260, 0, 0, nullptr},
    {"field", 3261, 0, 0, nullptr},
    {"atomic", 3262, 0, 0, nullptr},
    {"client-type", 3263, 0, 0, nullptr},
    {"color", 3264, 0, 0, nullptr},
    {"discard-archives", 3265, 0, 0, nullptr},
    {"remote-user", 3266, 0, 0, nullptr},
    {"ignore-changeview", 3267, 0, 0, nullptr},
    {"mirror", 3268, 0, 0, nullptr},
    {"daemonsafe", 3269, 0, 0, nullptr},
    {"trigger", 3270, 0, 0, nullptr},
    {"ignore-have", 3271, 0, 0, nullptr},
    {"graph-only", 3272, 0, 0, nullptr},
    {"no-graph", 3273, 0, 0, nullptr},
    {"min-size", 3274, 0, 0, nullptr},
    {"max-size", 3275, 0, 0, nullptr},
    {"name-only", 3276, 0, 0, nullptr},
    {"no-ff", 3277, 0, 0, nullptr},
    {"ff-only", 3278, 0, 0, nullptr},
    {"squash", 3279, 0, 0, nullptr},
    {"allow-empty", 3280, 0, 0, nullptr},
    {"create-index", 3281, 0, 0, nullptr},
    {"drop-index", 3282, 0, 0, nullptr},
    {"first-parent", 3283, 0, 0, nullptr},
    {"index", 3284, 0, 0, nullptr},
    {"graph", 3285, 0, 0, nullptr},
    {"one-parent", 3286, 0, 0, nullptr},
    {"oneline", 3287, 0, 0, nullptr},
    {"no-abbrev", 3288, 0, 0, nullptr},
    {"merges", 3289, 0, 0, nullptr},
    {"sample", 3290, 0, 0, nullptr},
    {"undo", 3291, 0, 0, nullptr},
    {"parent-number", 3292, 0, 0, nullptr},
    {"package", 3293, 0, 0, nullptr},
    {"script", 3294, 0, '$', nullptr},
    {"script-MaxMem", 3295, 0, 0, nullptr},
    {"script-MaxTime", 3296, 0, 0, nullptr},
    {"script-enable-debug", 3297, 0, 0, nullptr},
    {"path", 3298, 0, 0, nullptr},
    {"no-sync", 3299, 0, 0, nullptr},
    {"no-script", 3300, 0, 0, nullptr},
    {"script-lang", 3301, 0, 0, nullptr},
    {"script-lang-version", 3302, 0, 0, nullptr},
    {"into-only", 3303, 0, 0, nullptr},
    {"script-api-version", 3304, 0, 0, nullptr},
    {"run", 3305, 0, '$', nullptr},
    {"show-mem-info", 3306, 0, 0, nullptr},
    {"repair", 3307, 0, 0, nullptr},
    {"sign", 3308, 0, 0, nullptr},
    {"cert", 3309, 0, 0, nullptr},
    {"comment", 3310, 0, 0, nullptr},
    {"allow-unsigned", 3311, 0, 0, nullptr},
    {"inherit", 3312, 0, 0, nullptr},
    {"noinherit", 3313, 0, 0, nullptr},
    {"source-comments", 3314, 0, 0, nullptr},
    {"parentview", 3315, 0, 0, nullptr},
    {"allow-unrelated", 3316, 0, 0, nullptr},
    {"only", 3317, 0, 0, nullptr},
    {"show-realtime", 3318, 0, 0, nullptr},
    {"purged-only", 3319, 0, 0, nullptr},
    {"viewmatch", 3320, 0, 0, nullptr},
    {"obliterate", 3321, 0, 0, nullptr},
    {"offset", 3322, 0, 0, nullptr},
    {"compressed", 3323, 0, 0, nullptr},
    {"pre-failback", 3324, 0, 0, nullptr},
    {"post-failback", 3325, 0, 0, nullptr},
    {"streamviews", 3326, 0, 0, nullptr},
    {"use-stream-change", 3327, 0, 0, nullptr},
    {"nostream", 3328, 0, 0, nullptr},
    {"preserve-change-numbers", 3329, 0, 0, nullptr},
    {"limit", 3330, 0, 0, nullptr},
    {"result", 3331, 0, 0, nullptr},
    {"jnum", 3332, 0, 0, nullptr},
    {"jfield", 3333, 0, 0, nullptr},
    {"control-tweaks", 3334, 0, 0, nullptr},
    {"cache-purge", 3335, 0, 0, nullptr},
    {"iteration", 3336, 0, 0, nullptr},
    {"user-case-insensitive", 3337, 0, 0, nullptr},
    {"client-case-insensitive", 3338, 0, 0, nullptr},
    {"nonlbr", 3339, 0, 0, nullptr},
    {"pull-from-verify", 3340, 0, 0, nullptr},
    {"strace-runtime", 3341, 0, 0, nullptr},
    {"sync-time", 3342, 0, 0, nullptr},
    {"server-size-rcs", 3343, 0, 0, nullptr},
    {"restrict-only", 3344, 0, 0, nullptr},
    {"expand-only", 3345, 0, 0, nullptr},
    {"reset-password", 3346, 0, 0, nullptr},
    {"tar", 3347, 0, 0, nullptr},
    {"tgz", 3348, 0, 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Leaves out the closing null row, so loops bounded by kRows never hand its null name to strlen.
const int kRows = sizeof kTable / sizeof kTable[0] - 1;

// The value recorded for plain flags, so that an option which is present has a non-empty text. The
// array is static, so it outlives the call.
StrPtr True() {
    static const char text[] = "true";
    return StrPtr(text, 4);
}

// The list of codes ends with 0, so 0 cannot itself be a listed code. A null list matches nothing,
// which turns the table's long options off.
bool Listed(const int *codes, int code) {
    for (; codes && *codes; codes++)
        if (*codes == code) return true;
    return false;
}

// The marks that may follow a letter in an opts string. '?' is not among them: it is a kind of the
// long table, and in an opts string it counts as an ordinary option letter.
bool IsModifier(char c) {
    return c == ':' || c == '#' || c == '$' || c == '+' || c == '.';
}

// The modifier of letter c in opts (0 for a plain flag), or -1 when the
// letter is not there.
int FindLetter(const char *opts, char c) {
    // With opts "c:n", c gives ':', n gives 0 and x gives -1. For the last letter p[1] is the
    // closing zero, which is no modifier.
    for (const char *p = opts; p && *p; p++) {
        // Marks are stepped over, so an argument such as "-:" cannot match one as if it were a
        // letter.
        if (IsModifier(*p)) continue;
        if (*p == c) return IsModifier(p[1]) ? p[1] : 0;
    }
    return -1;
}

// Accepts one or more decimal digits and nothing else: "007" passes, while "", "-1" and " 5" do
// not. The value stays text and its size is not checked here.
bool NonNegative(const StrPtr &v) {
    if (!v.Length()) return false;
    for (int i = 0; i < v.Length(); i++)
        if (v.Text()[i] < '0' || v.Text()[i] > '9') return false;
    return true;
}
}  // namespace

// The state of one parse, shared by One, Add and Fail. It points at the caller's arguments and
// lists and owns none of them. Both parsers fill it by position, so a change in the order of the
// fields has to be made in their initialisers too.
struct Options::Walk {
    StrPtr *argv;
    int argc;
    int i;  // the next argument to look at
    const char *opts;
    const int *longOpts;
    const ErrorId *usage;  // null: no usage message (ParseAnywhere)
    // Set by "--explain"; from then on One looks options up to describe them and records no more.
    bool explain;
    bool stop;     // '$': the remaining arguments are operands
    bool skipped;  // ParseAnywhere: the value came from the next argument
};

// Copies the entries below count; slots above it keep their old contents.
Options &Options::operator=(const Options &other) {
    count = other.count;
    for (int i = 0; i < count; i++) {
        flags[i] = other.flags[i];
        flags2[i] = other.flags2[i];
        values[i] = other.values[i];
    }
    return *this;
}

// The end of the returned table is marked by a row whose name is null.
const LongOption *Options::Table() {
    return kTable;
}

// Adds the usage message after the specific error, so callers set their own error first.
// ParseAnywhere has no usage, and then nothing is added.
void Options::Fail(Walk &w, Error *e) {
    if (w.usage) e->Set(*w.usage);
}

// Repeated options are stored again, not merged, in the order given; GetValue picks one by its
// occurrence number. The limit is tested before anything is written, which keeps the three arrays
// within bounds.
bool Options::Add(int flag, char flag2, const StrPtr &value, Walk &w, Error *e) {
    if (count >= MaxOptions) {
        e->Set(MsgSupp::TooManyOptions);
        Fail(w, e);
        return false;
    }
    flags[count] = flag;
    flags2[count] = flag2;
    values[count] = value;
    count++;
    return true;
}

// Parses the option argument at w.argv[w.i] and whatever values it takes;
// false when the parse ends (an error, or explain mode answered).
bool Options::One(Walk &w, Error *e) {
    // The index moves past the option first, so nextArg takes the argument after it. Callers have
    // checked that this one starts with '-' and has at least two characters, which makes text[1]
    // valid.
    const StrPtr arg = w.argv[w.i++];
    const char *text = arg.Text();
    const char *end = text + arg.Length();

    // Takes the next argument as a value whatever it looks like: in "--change -n" the value is
    // "-n". False means the arguments have run out.
    auto nextArg = [&w](StrPtr *out) {
        if (w.i >= w.argc) return false;
        *out = w.argv[w.i++];
        w.skipped = true;
        return true;
    };
    // Returns false to end the parse, since describing one option is the whole answer. A row with
    // null help yields just the usage message.
    auto explainRow = [&](int row) {
        if (w.usage) e->Set(*w.usage);
        if (kTable[row].help) e->Set(*kTable[row].help);
        return false;
    };

    if (text[1] == '-') {
        const char *name = text + 2;
        // Splits at the first '=', so "--port=a=b" has the name "port" and the value "a=b". A bare
        // "--" has an empty name, which matches no row and is reported as invalid.
        const char *eq = (const char *)memchr(name, '=', (size_t)(end - name));
        const int nameLen = (int)((eq ? eq : end) - name);
        StrPtr nameText(name, nameLen);
        StrBuf shown;  // prints as --name through "-%option%"
        shown.Set("-");
        shown.Append(name, nameLen);

        // Tested ahead of the table, so it works whatever codes the caller lists. It affects the
        // options after it; those before it are already recorded.
        if (nameText == "explain") {
            w.explain = true;
            return true;
        }
        int row = -1;
        // The length is compared before the bytes, so "chan" does not match "change" and memcmp
        // stays inside the table name. Abbreviations are not accepted.
        for (int r = 0; r < kRows && row < 0; r++)
            if (Listed(w.longOpts, kTable[r].code) && (int)strlen(kTable[r].name) == nameLen &&
                !memcmp(kTable[r].name, name, (size_t)nameLen))
                row = r;
        if (row < 0) {
            e->Set(MsgSupp::InvalidOption) << shown;
            Fail(w, e);
            return false;
        }
        if (w.explain) return explainRow(row);

        const LongOption &o = kTable[row];
        // The letter is preferred, so that "--port" and "-p" are both stored as 'p' and one
        // GetValue call finds either. A row without a letter is stored under its code: "--input"
        // becomes 3008.
        const int flag = o.letter ? o.letter : o.code;
        StrPtr value = True();
        switch (o.kind) {
            case ':':
            case '#':
            case '$':
                // Text after '=' counts even when it is empty: "--port=" gives an empty value and
                // does not take the next argument. For a '#' row the same empty value is refused
                // by the digit check below.
                if (eq)
                    value = StrPtr(eq + 1, (int)(end - eq - 1));
                else if (!nextArg(&value)) {
                    e->Set(MsgSupp::NeedsArg) << shown;
                    Fail(w, e);
                    return false;
                }
                if (o.kind == '#' && !NonNegative(value)) {
                    e->Set(MsgSupp::NeedsNonNegArg) << shown;
                    Fail(w, e);
                    return false;
                }
                // What follows the value is left for the program: in "--run name -x" the "-x" is
                // not parsed as an option.
                if (o.kind == '$') w.stop = true;
                break;
            case '?':
                // The next argument is never taken here, since it could not be told apart from an
                // operand. "--progress" alone is stored with an empty value, "--progress=1" with
                // "1".
                value = eq ? StrPtr(eq + 1, (int)(end - eq - 1)) : StrPtr();
                break;
            default:
                if (eq) {
                    e->Set(MsgSupp::ExtraArgs);
                    Fail(w, e);
                    return false;
                }
        }
        return Add(flag, 0, value, w, e);
    }

    // Plain flags can be bundled, and a letter with a value ends the bundle. With opts "nfc:",
    // "-nfc5" stores n and f as "true", then c with "5".
    for (const char *p = text + 1; p < end; p++) {
        const char c = *p;
        // In explain mode the letter is looked up in the table rows the caller listed, not in
        // opts. A letter without such a row is reported as invalid, because mod is then forced to
        // -1.
        if (w.explain) {
            for (int r = 0; r < kRows; r++)
                if (Listed(w.longOpts, kTable[r].code) && kTable[r].letter == c)
                    return explainRow(r);
        }
        const int mod = w.explain ? -1 : FindLetter(w.opts, c);
        if (mod < 0) {
            // Shows the rest of the argument from the bad letter on. Flags bundled before it stay
            // recorded.
            e->Set(MsgSupp::InvalidOption) << StrPtr(p, (int)(end - p));
            Fail(w, e);
            return false;
        }
        const StrPtr letter(p, 1);
        const StrPtr rest(p + 1, (int)(end - p - 1));
        if (mod == 0) {
            if (!Add(c, 0, True(), w, e)) return false;
            continue;
        }
        // Tested before a value is fetched, so a full table is reported as such and not as a
        // missing value, and no further argument is used up.
        if (count >= MaxOptions) return Add(c, 0, True(), w, e);  // reports the limit

        StrPtr value;
        char sub = 0;
        switch (mod) {
            case ':':
            case '#':
            case '$':
                // The value is the rest of this argument or, if that is empty, the next one: "-c5"
                // and "-c 5" store the same.
                if (rest.Length())
                    value = rest;
                else if (!nextArg(&value)) {
                    e->Set(MsgSupp::NeedsArg) << letter;
                    Fail(w, e);
                    return false;
                }
                if (mod == '#' && !NonNegative(value)) {
                    e->Set(MsgSupp::NeedsNonNegArg) << letter;
                    Fail(w, e);
                    return false;
                }
                if (mod == '$') w.stop = true;
                break;
            case '+':
                // The second letter has to be attached, while the value may be separate. With opts
                // "d+", "-da5" and "-da 5" both store d, second letter a and value "5".
                if (!rest.Length()) {
                    e->Set(MsgSupp::NeedsFlagArg) << letter;
                    Fail(w, e);
                    return false;
                }
                sub = rest.Text()[0];
                if (rest.Length() > 1)
                    value = StrPtr(rest.Text() + 1, rest.Length() - 1);
                else if (!nextArg(&value)) {
                    e->Set(MsgSupp::NeedsArg) << letter;
                    Fail(w, e);
                    return false;
                }
                break;
            case '.':
                // Takes what is attached, possibly nothing, and never the next argument.
                value = rest;
                break;
        }
        // The rest of the argument has been used as the value, so the loop must not go on to read
        // it as letters.
        return Add(c, sub, value, w, e);
    }
    return true;
}

// Parses leading options and moves argc and argv past them, leaving the operands. They are moved
// on an error too, past the arguments already used. The operand count is then checked against
// countFlags.
void Options::ParseLong(int &argc, StrPtr *&argv, const char *opts, const int *longOpts,
                        int countFlags, const ErrorId &usage, Error *e) {
    Walk w = {argv, argc, 0, opts, longOpts, &usage, false, false, false};
    // Stops at the first argument that is not an option. An empty argument and a lone "-" count as
    // operands. The index is tested first, so nothing past the end is read.
    while (!w.stop && w.i < w.argc && w.argv[w.i].Length() > 1 && w.argv[w.i].Text()[0] == '-') {
        if (!One(w, e)) {
            argc -= w.i;
            argv += w.i;
            return;
        }
    }
    argc -= w.i;
    argv += w.i;

    // Reached when no option followed "--explain": the usage comes first, then the help of the
    // listed rows that have one. Returning here skips the operand check, so "--explain" works
    // without the operands a command normally needs.
    if (w.explain) {
        e->Set(usage);
        for (int r = 0; r < kRows; r++)
            if (Listed(longOpts, kTable[r].code) && kTable[r].help) e->Set(*kTable[r].help);
        return;
    }

    const int m = argc;
    // With OPT_ONE | OPT_TWO, one or two operands pass, while zero, three or more fail. OPT_MORE
    // covers four and up but not three, which needs OPT_THREE.
    bool ok = (m == 0 && (countFlags & (OPT_NONE | OPT_DEFAULT))) ||
              (m == 1 && (countFlags & OPT_ONE)) || (m == 2 && (countFlags & OPT_TWO)) ||
              (m == 3 && (countFlags & OPT_THREE)) || (m > 3 && (countFlags & OPT_MORE));
    if (!ok) {
        // When OPT_NONE is allowed a count of zero has already passed, so a failure here means
        // there are operands that do not fit.
        e->Set((countFlags & OPT_NONE) ? MsgSupp::ExtraArgs : MsgSupp::WrongArgs);
        e->Set(usage);
        return;
    }
    // Stands for one default operand: argc is 1 but argv is null, so a caller that passes
    // OPT_DEFAULT without OPT_NONE must test argv before reading it.
    if (m == 0 && !(countFlags & OPT_NONE) && (countFlags & OPT_DEFAULT)) {
        argc = 1;
        argv = nullptr;
    }
}

void Options::Parse(int &argc, char **&argv, const char *opts, const int *longOpts, int countFlags,
                    const ErrorId &usage, Error *e) {
    // One wrapper per argument, and at least one element so that the size is valid for an argc of
    // zero or less.
    StrPtr *wrapped = new StrPtr[argc > 0 ? argc : 1];
    for (int i = 0; i < argc; i++) wrapped[i] = StrPtr(argv[i]);
    StrPtr *left = wrapped;
    int n = argc;
    ParseLong(n, left, opts, longOpts, countFlags, usage, e);
    // ParseLong gives null just for the default operand, and that is passed on. Otherwise argv
    // moves by as many arguments as the wrapped array did.
    if (!left) {
        argv = nullptr;
    } else {
        argv += left - wrapped;
    }
    argc = n;
    // Freed last, because the offset above is worked out from this array.
    delete[] wrapped;
}

// Finds options among operands, as in "file -n other". Operands are stepped over, and argc and
// argv stay as they were, so the options are still in the caller's array afterwards. There is no
// usage message and no check of the operand count.
void Options::ParseAnywhere(int &argc, StrPtr *&argv, const char *opts, const int *longOpts,
                            Error *e) {
    Walk w = {argv, argc, 0, opts, longOpts, nullptr, false, false, false};
    while (w.i < w.argc) {
        const StrPtr &a = w.argv[w.i];
        // After a '$' option the rest is stepped over unread. Values taken by One are already
        // behind the index, so a value such as "-5" is not read again as an option.
        if (w.stop || a.Length() < 2 || a.Text()[0] != '-') {
            w.i++;
            continue;
        }
        // On an error the options recorded so far are kept.
        if (!One(w, e)) return;
    }
    if (w.explain)
        for (int r = 0; r < kRows; r++)
            if (Listed(longOpts, kTable[r].code) && kTable[r].help) e->Set(*kTable[r].help);
}

// n counts from 0 among the matching entries, since n-- is reached only when flag and subFlag both
// match. After "-c5 -c7", n = 1 gives "7". The result is null when there are too few. It points
// into this object, so a later Discard can change what it refers to.
StrPtr *Options::GetValue(int flag, char subFlag, int n) {
    for (int i = 0; i < count; i++)
        if (flags[i] == flag && flags2[i] == subFlag && n-- == 0) return &values[i];
    return nullptr;
}

// Selects an entry as GetValue does and closes the gap, keeping the order of the rest. Indexes
// above the removed entry drop by one, so a loop over indexes must look at the same one again.
// Without a match nothing changes.
void Options::Discard(int flag, char subFlag, int n) {
    for (int i = 0; i < count; i++) {
        if (flags[i] == flag && flags2[i] == subFlag && n-- == 0) {
            for (int j = i + 1; j < count; j++) {
                flags[j - 1] = flags[j];
                flags2[j - 1] = flags2[j];
                values[j - 1] = values[j];
            }
            count--;
            return;
        }
    }
}

// Gives the option letter and, for a '+' option, the second letter after it, such as "da". A bad
// index gives an empty result.
void Options::GetFlag(int i, StrBuf *out) const {
    out->Clear();
    if (!IsValidIndex(i)) return;
    out->Extend((char)flags[i]);
    if (flags2[i]) out->Extend(flags2[i]);
    out->Terminate();
}

void Options::GetValueAt(int i, StrBuf *out) const {
    // Cleared first, so a bad index leaves no text from an earlier call.
    out->Clear();
    if (IsValidIndex(i)) out->Set(values[i]);
}

// Appends and does not clear out, so several options can be joined in one buffer; the caller adds
// any separator. The text is like "-c 5" or "-da 5", and a plain flag shows its stored value: "-n
// true".
bool Options::FormatOption(int i, StrBuf *out) const {
    if (!IsValidIndex(i)) return false;
    out->Append("-", 1);
    out->Extend((char)flags[i]);
    if (flags2[i]) out->Extend(flags2[i]);
    out->Append(" ", 1);
    out->Append(&values[i]);
    return true;
}

// True means the index was valid, and e then carries the option as a message; it does not mean
// that e is empty.
bool Options::FormatOption(int i, Error *e) const {
    if (!IsValidIndex(i)) return false;
    // The flag is stored as an int, so it is copied to a char that StrPtr can point at.
    const char flag = (char)flags[i];
    e->Set(MsgSupp::OptionData) << StrPtr(&flag, 1) << StrPtr(&flags2[i], flags2[i] ? 1 : 0)
                                << values[i];
    return true;
}

// Writes one line per option with the flags as numbers: "-c5" gives "Flag 99 Flags2 0 Val 5", 99
// being the code of 'c'. A null out sends the lines to the debug log.
void Options::Dump(StrBuf *out) const {
    for (int i = 0; i < count; i++) {
        StrBuf line;
        line.Append("Flag ");
        StrNum flag(flags[i]), flag2((int)flags2[i]);
        line.Append(&flag);
        line.Append(" Flags2 ");
        line.Append(&flag2);
        line.Append(" Val ");
        line.Append(&values[i]);
        line.Append("\n");
        if (out)
            out->Append(&line);
        else
            DebugLog::Printf("%s", line.Text());
    }
}

// Gives the row index that GetLetter and GetName take. On failure it is -1 and e is set.
int Options::FindCode(int code, Error *e) {
    for (int r = 0; r < kRows; r++)
        if (kTable[r].code == code) return r;
    e->Set(MsgSupp::OptionCodeNotFound) << code;
    return -1;
}

// 0 means the row has no short letter, while -1 means a bad row, so the two must be told apart.
int Options::GetLetter(int row, Error *e) {
    if (row < 0 || row >= kRows) {
        e->Set(MsgSupp::BadListIndex) << row;
        return -1;
    }
    return kTable[row].letter;
}

const char *Options::GetName(int row, Error *e) {
    // The closing null row is out of range as well, so a null result comes with e set.
    if (row < 0 || row >= kRows) {
        e->Set(MsgSupp::BadListIndex) << row;
        return nullptr;
    }
    return kTable[row].name;
}
