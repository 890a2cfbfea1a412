/*
 * Checks that bundled resources can be looked up and that the bundled JavaScript works. The lookup
 * tests call Bundle directly, while a script case goes from Bundle::data through script() into a
 * fresh Context. There the prelude, the scripts and the probe run in that order against one global
 * object, so each step sees what the earlier ones defined. Results and exceptions both come back
 * as strings, which keeps the expectations to plain comparisons.
 */
#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <string>

using namespace CoreTolvan;

namespace {

// A bare context in which the bundled scripts run, as the application's contexts do.
class Context {
public:
    // The comma operator makes prepareEngine run before the context is created, within the one
    // initializer.
    Context() : ctx_((ScriptTimeLimit::prepareEngine(), JSGlobalContextCreate(nullptr))) {}
    ~Context() { JSGlobalContextRelease(ctx_); }

    // Evaluates and returns the result as a string, or "EXCEPTION: ..." when the script throws.
    std::string eval(std::string_view source) {
        // The copy into std::string supplies the terminating NUL that a string_view does not
        // promise.
        JSStringRef script = JSStringCreateWithUTF8CString(std::string(source).c_str());
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx_, script, nullptr, nullptr, 1, &exception);
        JSStringRelease(script);
        if (exception) return "EXCEPTION: " + toString(exception);
        return toString(value);
    }

private:
    std::string toString(JSValueRef value) {
        // JavaScriptCore returns null when the conversion itself throws, for example from a
        // script's own toString; that case becomes an empty string.
        JSStringRef s = JSValueToStringCopy(ctx_, value, nullptr);
        if (!s) return "";
        std::string out(JSStringGetMaximumUTF8CStringSize(s), '\0');
        // The returned count includes the terminating NUL, so one is taken off: "abc" reports 4
        // and leaves a string of 3.
        out.resize(JSStringGetUTF8CString(s, out.data(), out.size()) - 1);
        JSStringRelease(s);
        return out;
    }

    JSGlobalContextRef ctx_;
};

// A missing resource is recorded as a failure under its name and yields an empty script, so the
// calling test carries on instead of dereferencing an empty optional.
std::string script(const char* name) {
    auto bytes = Bundle::data(name, "js", "JavaScripts");
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? std::string(*bytes) : std::string();
}

} // namespace

TEST(Bundle, FindsByFolderNameAndType) {
    EXPECT_TRUE(Bundle::data("content-type", "js", "JavaScripts"));
    EXPECT_EQ(Bundle::data("content-type", "js", "JavaScripts"), Bundle::dataAtPath("JavaScripts/content-type.js"));
    EXPECT_FALSE(Bundle::data("content-type", "json", "JavaScripts"));
    EXPECT_FALSE(Bundle::data("nothing", "js", "JavaScripts"));
    auto scripts = Bundle::entries("JavaScripts");
    for (const char* name : {"beautify-css.js", "beautify-html.js", "beautify.js", "cheerio.js", "content-type.js",
                             "url-pattern.js", "whatwg-url.js"}) {
        EXPECT_NE(std::find(scripts.begin(), scripts.end(), name), scripts.end()) << name;
    }
    auto ca = Bundle::data("ca_certs", "pem", "libcurl_ca");
    // Must be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(ca);
    EXPECT_NE(ca->find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

struct ScriptCase {
    const char* what;
    const char* prelude;
    std::vector<const char*> scripts;
    const char* probe;
    const char* expected;
};

void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.what; }

class BundledScript : public testing::TestWithParam<ScriptCase> {};

TEST_P(BundledScript, EvaluatesInABareContextAndExposesItsEntryPoint) {
    const auto& c = GetParam();
    Context ctx;
    ctx.eval(c.prelude);
    for (const char* name : c.scripts) {
        // Searching backwards from position 0 can match only at the start, so npos means the
        // result does not begin with the exception prefix.
        EXPECT_EQ(ctx.eval(script(name)).rfind("EXCEPTION", 0), std::string::npos) << name;
    }
    EXPECT_EQ(ctx.eval(c.probe), c.expected);
}

// Each probe makes its script do real work. For whatwg-url, the scheme and host are lowercased,
// the default port 80 is dropped and the path is replaced, while the query and fragment stay.
INSTANTIATE_TEST_SUITE_P(
    All, BundledScript,
    testing::Values(
        ScriptCase{"content-type attaches parse to exports", "var exports = {};", {"content-type"},
                   "var r = exports.parse('text/HTML; Charset=\"UTF-8\"'); r.type + '|' + r.parameters.charset",
                   "text/html|UTF-8"},
        ScriptCase{"url-pattern", "", {"url-pattern"},
                   "JSON.stringify(new UrlPattern('/api/:id(.:ext)').match('/api/5.json'))",
                   "{\"id\":\"5\",\"ext\":\"json\"}"},
        ScriptCase{"whatwg-url", "", {"whatwg-url"},
                   "var u = new whatwgURL.URL('HTTP://Ex.com:80/a b?x=1#f'); u.pathname = '/c'; u.href",
                   "http://ex.com/c?x=1#f"},
        ScriptCase{"cheerio", "", {"cheerio"},
                   "var d = cheerio.load('<ul><li>a</li><li>b</li></ul>'); d('li').last().text('c'); d.html()",
                   "<html><head></head><body><ul><li>a</li><li>c</li></ul></body></html>"},
        ScriptCase{"beautifiers on window", "var window = {};", {"beautify", "beautify-html", "beautify-css"},
                   "window.js_beautify('function f(){return 1}') + '|' + window.css_beautify('a{b:c}') + '|' + "
                   "window.html_beautify('<div><p>x</p></div>')",
                   "function f() {\n    return 1\n}|a {\n    b: c\n}|<div>\n    <p>x</p>\n</div>"}),
    [](const auto& info) {
        // Test names may not contain hyphens, so "content-type" becomes "content_type". Only the
        // first script is used: a case needs at least one, and two cases may not start with the
        // same one.
        std::string n = info.param.scripts.front();
        std::replace(n.begin(), n.end(), '-', '_');
        return n;
    });

TEST(Bundle, ShortVersionIsTheProjectVersionAndTheWindowResourcesAreIn) {
    const auto version = Bundle::shortVersion();
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, TOLVAN_TEST_PROJECT_VERSION);
    EXPECT_TRUE(Bundle::data("DejaVuSans", "ttf", "Fonts"));
    EXPECT_TRUE(Bundle::data("DejaVuSansMono", "ttf", "Fonts"));
    EXPECT_TRUE(Bundle::data("Pause Record@2x", "png", "Images"));
}
