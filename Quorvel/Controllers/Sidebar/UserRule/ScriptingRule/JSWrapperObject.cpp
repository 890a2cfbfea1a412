/*
 * Ties each native state to its script object: makeClass puts the finalizer on root classes, make
 * stores the state as private data, and finalize deletes it once the object is collected.
 */
#include "Quorvel/Controllers/Sidebar/UserRule/ScriptingRule/JSWrapperObject.h"

#include "CoreTolvan/Util/JSText.h"

namespace Quorvel {

JSObjectRef JSWrapperObject::make(JSContextRef ctx, JSClassRef jsClass, std::unique_ptr<JSWrapperObject> state) {
    JSWrapperObject* raw = state.release();
    JSObjectRef object = JSObjectMake(ctx, jsClass, raw);
    // Set only now, so a state's constructor still gets null from jsObject().
    raw->jsObject_ = object;
    return object;
}

JSClassRef JSWrapperObject::makeClass(const char* name, const JSStaticValue* values,
                                      const JSStaticFunction* functions, JSClassRef parent) {
    JSClassDefinition definition = kJSClassDefinitionEmpty;
    definition.className = name;
    definition.parentClass = parent;
    definition.staticValues = values;
    definition.staticFunctions = functions;
    // The engine finalizes each class of the chain in turn: only the root frees the state.
    if (!parent) definition.finalize = finalize;
    return JSClassCreate(&definition);
}

void JSWrapperObject::finalize(JSObjectRef object) {
    // Runs during garbage collection, so destructors of derived states must not call into the
    // script context.
    delete static_cast<JSWrapperObject*>(JSObjectGetPrivate(object));
}

JSValueRef makeScriptError(JSContextRef ctx, std::string_view message) {
    JSValueRef text = CoreTolvan::JSText::makeValue(ctx, message);
    // An Error made from undefined has an empty message, so a failed text conversion still yields
    // an exception.
    if (!text) text = JSValueMakeUndefined(ctx);
    return JSObjectMakeError(ctx, 1, &text, nullptr);
}

} // namespace Quorvel
