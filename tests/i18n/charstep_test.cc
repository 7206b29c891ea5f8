/*
 * Counts and walks the characters of NUL-terminated text. A UTF-8 step is sized by its lead byte,
 * the other sets tried here move byte by byte, and no step passes the terminating NUL.
 */
#include "i18n/charstep.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "i18n/charset.h"

namespace {

// Takes text by value because the stepper wants a pointer to writable characters.
int Steps(int charset, std::string text)
{
    std::unique_ptr<CharStep> s(CharStep::Create(&text[0], charset));
    return s->CountChars(&text[0] + text.size());
}

TEST(CharStep, Utf8StepsByLeadByte)
{
    struct Case {
        const char *text;
        int chars;
    } cases[] = {
        {"", 0},
        {"abc", 3},
        {"a\xC3\xA9z", 3},
        {"\xE2\x82\xAC", 1},
        {"\xF0\x9F\x98\x80!", 2},
        {"\xF8\x88\x80\x80\x80", 1},       // five-byte lead
        {"\xFC\x84\x80\x80\x80\x80", 1},   // six-byte lead
        {"\xFE\xFF", 2},                   // one byte each
        {"\x80\xBF", 2},                   // stray continuations
    };
    for (const Case &c : cases)
        EXPECT_EQ(Steps(CharSetApi::UTF8, c.text), c.chars) << c.text;
}

TEST(CharStep, OtherSetsStepOneByte)
{
    std::string t = "a\xC3\xA9\x82\xA0";
    for (int cs : {0, 2, 28, 29, 37})
        EXPECT_EQ(Steps(cs, t), 5) << cs;
}

TEST(CharStep, NeverStepsOverNul)
{
    char text[] = "\xE4";  // lead byte followed by the terminating NUL
    CharStepUTF8 s(text);
    EXPECT_EQ(s.Next(), text + 1);

    char four[] = {'\xF0', '\x9F', '\0', 'x', '\0'};
    // F0 announces four bytes, but the NUL at index 2 ends the step there.
    CharStepUTF8 t(four);
    EXPECT_EQ(t.Next(), four + 2);
}

TEST(CharStep, SkipStopsAtNul)
{
    // The literal is split because a b right after \xA9 would be read as part of the hex escape.
    char text[] = "\xC3\xA9" "b\xE2\x82\xAC" "d";
    std::unique_ptr<CharStep> s(CharStep::Create(text, CharSetApi::UTF8));
    EXPECT_EQ(s->Skip(2), text + 3);
    // Skip continues from the current position, offset 3, and stops on the NUL at 7.
    EXPECT_EQ(s->Skip(100), text + sizeof(text) - 1);
    std::unique_ptr<CharStep> z(CharStep::Create(text, 0));
    EXPECT_EQ(z->Skip(0), text);
    EXPECT_EQ(z->Skip(4), text + 4);
}

} // namespace
