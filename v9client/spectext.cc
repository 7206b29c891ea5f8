/*
 * Turns a tagged spec record into a field map and such a map into form text. StoreSpecRecord
 * copies and logs the variables; FormatSpecText checks names and values while it builds the form.
 * They share no state but the map, which the caller owns.
 */
#include "v9client/spectext.h"

#include "mirror/urlmask.h"
#include "support/strbuf.h"
#include "support/strdict.h"
#include "util/qblog.h"
#include "util/qbutils.h"

namespace QB {

namespace {

// Plain ASCII ranges: unlike isalnum, the answer does not depend on the locale and a negative char
// is no problem.
bool IsWordChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// "Name:" followed by a blank, a tab or the end starts a field in a form.
bool StartsField(const std::string &text, size_t at)
{
    size_t i = at;
    while (i < text.size() && IsWordChar(text[i]))
        i++;
    if (i == at || i == text.size() || text[i] != ':')
        return false;
    return i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\t' ||
           text[i + 1] == '\n' || text[i + 1] == '\r';
}

// What the log shows of a field: a URL without its credentials, the
// mirror's secret not at all.
std::string LoggedValue(const std::string &key, const std::string &value)
{
    // Only the logged copy is masked; the map keeps the real value, which FormatSpecText has to
    // write back.
    if (key == "KorvoMirrorSecretToken")
        return "******";
    if (key == "MirroredFrom")
        return UrlForDisplay(value);
    // A URL in any other field (a description naming the upstream).
    if (value.find("://") != std::string::npos)
        return MaskUrlCredentials(UrlForDisplay(value));
    return value;
}

}  // namespace

void StoreSpecRecord(StrDict *record, StrMap &spec, const std::string &repoPath)
{
    gLog5 << "Repo " << repoPath << " spec: " << std::endl;
    StrPtr name, value;
    for (int i = 0; record->GetVarAt(i, name, value); i++) {
        std::string key(name.Text(), static_cast<size_t>(name.Length()));
        std::string text(value.Text(), static_cast<size_t>(value.Length()));
        gLog5 << "    " << key << " --> " << LoggedValue(key, text) << std::endl;
        // Moved only after the log line above has used the text.
        spec[key] = std::move(text);
    }
}

bool FormatSpecText(const StrMap &spec, std::string *text, std::string *why)
{
    // Built apart, so *text is untouched when a field is refused.
    std::string out;
    for (const auto &field : spec) {
        const std::string &name = field.first;
        const std::string &value = field.second;
        if (name == "func" || name == "specFormatted")
            continue;
        bool word = !name.empty();
        for (char c : name)
            word = word && IsWordChar(c);
        if (!word) {
            *why = "Invalid spec field name '" + name + "'.";
            return false;
        }
        // The first line needs no check, since it follows "name: ". After a trailing newline nl +
        // 1 equals the size, and StartsField returns false.
        for (size_t nl = value.find('\n'); nl != std::string::npos;
             nl = value.find('\n', nl + 1)) {
            if (StartsField(value, nl + 1)) {
                *why = "Invalid value of spec field '" + name +
                       "': a line of it reads as a field of its own.";
                return false;
            }
        }
        out += name + ": " + value + "\n";
    }
    *text = std::move(out);
    return true;
}

}  // namespace QB
