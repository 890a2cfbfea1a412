// Texts between UTF-8 and the engine: every kind comes back as it went, ill-formed UTF-16 as
// U+FFFD, and a long ASCII text is kept one byte a character in the engine, as the engine keeps
// the texts of its own scripts.

#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/JavaScriptCorePrivate.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <gtest/gtest.h>

#include <string>

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

namespace {

class JSTextTest : public ::testing::Test {
protected:
    // The engine is set up as the program sets it, before the first context of the process:
    // its options are fixed from then on, for every test after this one.
    JSTextTest() : ctx_((CoreTolvan::ScriptTimeLimit::prepareEngine(), JSGlobalContextCreate(nullptr))) {}
    ~JSTextTest() override { JSGlobalContextRelease(ctx_); }

    JSValueRef evaluate(const char* script) {
        JSStringHolder text(script);
        return JSEvaluateScript(ctx_, text.get(), nullptr, nullptr, 1, nullptr);
    }
    // What the script sees of the text: its length and its characters' codes.
    std::string seen(JSValueRef value) {
        JSObjectRef global = JSContextGetGlobalObject(ctx_);
        JSStringHolder name("seen");
        JSObjectSetProperty(ctx_, global, name.get(), value, kJSPropertyAttributeNone, nullptr);
        return JSText::ofValue(ctx_, evaluate("seen.length + ':' + Array.from(seen, function (c) {"
                                              " return c.codePointAt(0).toString(16); }).join(' ')"))
            .value_or("(none)");
    }

    JSGlobalContextRef ctx_;
};

} // namespace

TEST_F(JSTextTest, TextsComeBackAsTheyWent) {
    const struct {
        std::string text;
        const char* seen;
    } cases[] = {
        {"plain", "5:70 6c 61 69 6e"},
        {std::string("a\0b", 3), "3:61 0 62"},
        {"caf\xc3\xa9", "4:63 61 66 e9"},
        {"\xe2\x82\xac\xf0\x9f\x98\x80", "3:20ac 1f600"}, // a surrogate pair is two units
        {"bad \xff byte", "10:62 61 64 20 fffd 20 62 79 74 65"},
        {"", "0:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seen);
        JSValueRef value = JSText::makeValue(ctx_, c.text);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(seen(value), c.seen);
        const std::string expected = c.text == "bad \xff byte" ? "bad \xef\xbf\xbd byte" : c.text;
        EXPECT_EQ(JSText::ofValue(ctx_, value), expected);
    }
}

TEST_F(JSTextTest, LoneSurrogatesBecomeReplacementCharacters) {
    EXPECT_EQ(JSText::ofValue(ctx_, evaluate("'ab\\ud800cd'")), "ab\xef\xbf\xbd" "cd");
    EXPECT_EQ(JSText::ofValue(ctx_, evaluate("'\\u20ac\\u20ac\\u20ac\\udc00'")), "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac\xef\xbf\xbd");
}

TEST_F(JSTextTest, ALongASCIITextIsOneByteACharacter) {
    // Whether a text is kept one byte a character shows in a rope made of it.
    auto isEightBit = [&](JSValueRef text) {
        JSObjectRef global = JSContextGetGlobalObject(ctx_);
        JSStringHolder name("text");
        JSObjectSetProperty(ctx_, global, name.get(), text, kJSPropertyAttributeNone, nullptr);
        JSValueRef rope = evaluate("text + 'y'.repeat(64)");
        EXPECT_TRUE(JSC::textCell(rope).rope);
        return JSC::textCell(rope).eightBit;
    };
    ASSERT_TRUE(isEightBit(evaluate("'x'.repeat(64)")));
    ASSERT_FALSE(isEightBit(evaluate("'\\u20ac'.repeat(64)")));
    const std::string text(1 << 20, 'x');
    JSValueRef ascii = JSText::makeValue(ctx_, text);
    ASSERT_NE(ascii, nullptr);
    EXPECT_TRUE(isEightBit(ascii));
    EXPECT_EQ(JSText::ofValue(ctx_, ascii), text);
    JSValueRef wide = JSText::makeValue(ctx_, text + "\xe2\x82\xac");
    ASSERT_NE(wide, nullptr);
    EXPECT_FALSE(isEightBit(wide));
}
