/*
 * Formats code by calling beautifier functions inside one JavaScriptCore context, with every use
 * of that context run as a job on a serial queue. The constructor builds the context there,
 * format() waits there for its answer, and formatAsync() lets the caller go on and answers on the
 * main queue. Both end in formatOnQueue(), which picks the function by language and turns a
 * beautifier's failure into an empty result. A failure while building is thrown to the caller
 * instead.
 */
#include "Quorvel/Controllers/Main/Single/MessageView/ContentViewers/Code/CodeFormater.h"

#include "CoreTolvan/Util/Bundle.h"
#include "CoreTolvan/Util/DispatchQueue.h"
#include "CoreTolvan/Util/JSText.h"
#include "CoreTolvan/Util/Log.h"
#include "CoreTolvan/Util/ScriptTimeLimit.h"

#include <JavaScriptCore/JavaScript.h>

#include <stdexcept>

namespace Quorvel {

using CoreTolvan::JSStringHolder;
using CoreTolvan::JSText;

struct CodeFormater::Context {
    JSGlobalContextRef context = nullptr;
    // Protected from collection while the context lives.
    JSObjectRef jsBeautifyFunction = nullptr;
    JSObjectRef cssBeautifyFunction = nullptr;
    JSObjectRef htmlBeautifyFunction = nullptr;

    // makeContext() can throw halfway, so a handle may still be null: if css_beautify is missing,
    // only the js handle is set and protected. The protections are undone before the release,
    // since that needs a live context.
    ~Context() {
        if (!context) return;
        for (JSObjectRef function : {jsBeautifyFunction, cssBeautifyFunction, htmlBeautifyFunction}) {
            if (function) JSValueUnprotect(context, function);
        }
        JSGlobalContextRelease(context);
    }
};

namespace {

std::string exceptionText(JSContextRef ctx, JSValueRef exception) {
    if (!exception) return {};
    return JSText::ofValue(ctx, exception).value_or("(an exception without text)");
}

} // namespace

// Evaluates the scripts into a new context and finds the three entry points.
std::unique_ptr<CodeFormater::Context> CodeFormater::makeContext(const std::vector<std::string_view>& scripts) {
    auto made = std::make_unique<Context>();
    CoreTolvan::ScriptTimeLimit::prepareEngine();
    JSGlobalContextRef ctx = JSGlobalContextCreate(nullptr);
    made->context = ctx;
    JSObjectRef global = JSContextGetGlobalObject(ctx);
    {
        // A bare JavaScriptCore context has no window, so it must be in place before the scripts
        // run.
        JSStringHolder window("window");
        JSObjectSetProperty(ctx, global, window.get(), JSObjectMake(ctx, nullptr, nullptr), kJSPropertyAttributeNone,
                            nullptr);
    }
    for (std::string_view script : scripts) {
        JSStringHolder source(JSText::create(script));
        if (!source) throw std::runtime_error("A beautifier script is too long to load.");
        JSValueRef exception = nullptr;
        JSEvaluateScript(ctx, source.get(), nullptr, nullptr, 1, &exception);
        if (exception) throw std::runtime_error("A beautifier script failed: " + exceptionText(ctx, exception));
    }
    auto entryPoint = [ctx](const char* expression) {
        JSStringHolder source(expression);
        JSValueRef exception = nullptr;
        JSValueRef value = JSEvaluateScript(ctx, source.get(), nullptr, nullptr, 1, &exception);
        JSObjectRef function = value && !exception && JSValueIsObject(ctx, value) ? JSValueToObject(ctx, value, nullptr)
                                                                                  : nullptr;
        // A property the scripts never set evaluates to undefined without an exception, so the
        // value itself has to be checked for being a function.
        if (!function || !JSObjectIsFunction(ctx, function))
            throw std::runtime_error(std::string("The beautifier scripts do not define ") + expression + ".");
        JSValueProtect(ctx, function);
        return function;
    };
    made->jsBeautifyFunction = entryPoint("window.js_beautify");
    made->cssBeautifyFunction = entryPoint("window.css_beautify");
    made->htmlBeautifyFunction = entryPoint("window.html_beautify");
    return made;
}

CodeFormater& CodeFormater::shared() {
    // If the lambda throws, the static stays uninitialised and the next call tries again. Threads
    // calling at the same time wait for the one making it.
    static CodeFormater* instance = [] {
        std::vector<std::string_view> scripts;
        for (const char* name : {"beautify", "beautify-html", "beautify-css"}) {
            const auto script = CoreTolvan::Bundle::data(name, "js", "JavaScripts");
            if (!script) throw std::runtime_error(std::string("The beautifier script \"") + name + "\" is missing.");
            scripts.push_back(*script);
        }
        // Lives until the process ends, like the bundled scripts it holds.
        return new CodeFormater(scripts);
    }();
    return *instance;
}

CodeFormater::CodeFormater(const std::vector<std::string_view>& scripts)
    : queue_(std::make_unique<CoreTolvan::SerialQueue>("Code formatter")) {
    // Carries an exception out of the queue's job to the caller. The blocking call is also what
    // lets the job use scripts and failure by reference.
    std::exception_ptr failure;
    queue_->sync([&] {
        try {
            context_ = makeContext(scripts);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

CodeFormater::~CodeFormater() {
    // The context is released where it was used, while queue_ still exists.
    queue_->sync([this] { context_.reset(); });
}

std::optional<std::string> CodeFormater::format(std::string_view code, CodeLanguage language) {
    std::optional<std::string> result;
    queue_->sync([&] { result = formatOnQueue(code, language); });
    return result;
}

void CodeFormater::formatAsync(std::string code, CodeLanguage language, Completion completion) {
    // The job owns the text and the completion, as the caller may return before it runs, but it
    // holds this as a plain pointer: the formatter must outlive the job.
    queue_->async([this, code = std::move(code), language, completion = std::move(completion)]() mutable {
        auto result = formatOnQueue(code, language);
        CoreTolvan::MainQueue::async([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
    });
}

// Must run on queue_. css and markup have their own functions; any other language goes to
// js_beautify. maximumFormattedLength is not checked here, so keeping to it is left to callers.
std::optional<std::string> CodeFormater::formatOnQueue(std::string_view code, CodeLanguage language) {
    JSGlobalContextRef ctx = context_->context;
    JSObjectRef function = language == CodeLanguage::css      ? context_->cssBeautifyFunction
                           : language == CodeLanguage::markup ? context_->htmlBeautifyFunction
                                                              : context_->jsBeautifyFunction;
    JSValueRef argument = JSText::makeValue(ctx, code);
    if (!argument) return std::nullopt;
    JSValueRef exception = nullptr;
    JSValueRef value = JSObjectCallAsFunction(ctx, function, nullptr, 1, &argument, &exception);
    // A beautifier that throws or answers no text leaves the text as it is.
    if (exception) {
        CoreTolvan::log("Code formatter: the %s beautifier failed: %s", std::string(rawValue(language)).c_str(),
                        exceptionText(ctx, exception).c_str());
        return std::nullopt;
    }
    // Undefined or a number is refused rather than converted, as the code would otherwise be
    // replaced by a word such as "undefined".
    if (!value || !JSValueIsString(ctx, value)) {
        CoreTolvan::log("Code formatter: the %s beautifier answered no text", std::string(rawValue(language)).c_str());
        return std::nullopt;
    }
    return JSText::ofValue(ctx, value);
}

} // namespace Quorvel
