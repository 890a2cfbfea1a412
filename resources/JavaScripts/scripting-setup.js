// The set-up of a scripting rule's context, evaluated before any user code; its value is a
// function that the program calls once with its native helpers:
//
//   runJobs()              runs the promise jobs queued so far, inside the call that runs it
//   allows(bytes)          true when the call may take so many bytes in one step, otherwise the
//                          text of the RangeError that refuses them
//   checkedBytes           steps smaller than this are left to the looks at memory between steps
//   flatCost(text, length) the bytes that making a text's characters flat takes (0 when they are)
//   room                   an array buffer of one number: the bytes one step may take now, as the
//                          program last looked (0 until it has looked; it looks as the call runs)
//   cellKind(value)        1 for an array whose elements are data the script's code cannot see
//                          being read (no proxy, no accessors), 2 for a proxy, 0 otherwise
//   countIn(piece, part, starts, most)
//                          [how often `part` is in `piece`, matches starting before `starts` and
//                          counted no further than `most`; where the next match may start]
//
// and answers the functions the program uses: [retain, writeJSON, defineAccessor, invoke,
// readText, isASCII].
//
// The built-ins it needs are taken here, so that a script that replaces one later changes
// nothing. It wraps the built-ins that make one large value in one step, which the looks at
// memory between steps cannot see coming: they ask `allows` before such a step and refuse it with
// a RangeError. Otherwise each answers as the engine's own: the same result, errors, key order,
// and the same reads of the script's code (getters, proxy traps, toJSON, conversions), which a
// wrapper therefore never repeats: it converts an argument once and hands the engine what it
// made, reads an object once and hands the engine a copy, or reads nothing at all. A check that
// would run often (every string method looks whether its text must be made flat) asks the
// program only when what it could take does not fit the room last seen.
(function (runJobs, allows, checkedBytes, flatCost, roomBuffer, cellKind, countIn) {
  "use strict";
  var global = globalThis;
  var ObjectClass = Object, defineProperty = Object.defineProperty, create = Object.create,
      hasOwnProperty = Object.prototype.hasOwnProperty,
      getOwnPropertyDescriptor = Object.getOwnPropertyDescriptor, getOwnPropertyNames = Object.getOwnPropertyNames,
      getOwnPropertySymbols = Object.getOwnPropertySymbols, getPrototypeOf = Object.getPrototypeOf,
      setPrototypeOf = Object.setPrototypeOf;
  var apply = Reflect.apply, construct = Reflect.construct, reflectGet = Reflect.get;
  var WeakMapClass = WeakMap, weakMapGet = WeakMap.prototype.get, weakMapSet = WeakMap.prototype.set;
  var functionPrototype = Function.prototype, functionToString = Function.prototype.toString,
      functionBind = Function.prototype.bind;
  var WeakSetClass = WeakSet, weakSetHas = WeakSet.prototype.has, weakSetAdd = WeakSet.prototype.add,
      weakSetDelete = WeakSet.prototype.delete;
  var lookupGetter = Object.prototype.__lookupGetter__;
  var ProxyClass = Proxy, RangeErrorClass = RangeError, RegExpClass = RegExp;
  var isArray = Array.isArray, isView = ArrayBuffer.isView, arrayPrototype = Array.prototype, arrayIndexOf = Array.prototype.indexOf,
      arrayJoin = Array.prototype.join, arrayFill = Array.prototype.fill;
  var stringPrototype = String.prototype, stringValueOf = String.prototype.valueOf,
      stringIndexOf = String.prototype.indexOf, charCodeAt = String.prototype.charCodeAt,
      sliceText = String.prototype.slice;
  var objectPrototype = Object.prototype;
  var numberValueOf = Number.prototype.valueOf, booleanValueOf = Boolean.prototype.valueOf,
      bigIntValueOf = typeof BigInt === "function" ? BigInt.prototype.valueOf : undefined;
  var JSONObject = JSON, stringify = JSON.stringify, parseJSON = JSON.parse, isRawJSON = JSON.isRawJSON,
      rawJSON = JSON.rawJSON;
  var isFinite = Number.isFinite, DateClass = Date, PromiseClass = Promise, intrinsicThen = Promise.prototype.then;
  var floor = Math.floor, ceil = Math.ceil, min = Math.min, max = Math.max;
  var symbolIterator = Symbol.iterator, symbolReplace = Symbol.replace;
  var ArrayBufferClass = ArrayBuffer;
  var byteLength = getOwnPropertyDescriptor(ArrayBuffer.prototype, "byteLength").get;
  var resizableOf = (getOwnPropertyDescriptor(ArrayBuffer.prototype, "resizable") || {}).get;
  var maxByteLengthOf = (getOwnPropertyDescriptor(ArrayBuffer.prototype, "maxByteLength") || {}).get;
  var typedArrayPrototype = getPrototypeOf(Uint8Array.prototype);
  var typedArrayLength = getOwnPropertyDescriptor(typedArrayPrototype, "length").get;
  var regExpPrototype = RegExp.prototype, regExpTest = RegExp.prototype.test, regExpReplace = RegExp.prototype[Symbol.replace];
  var regExpSource = getOwnPropertyDescriptor(RegExp.prototype, "source").get;
  var regExpFlags = getOwnPropertyDescriptor(RegExp.prototype, "flags").get;
  var regExpGlobal = getOwnPropertyDescriptor(RegExp.prototype, "global").get;
  var room = new Float64Array(roomBuffer);
  // The engine's own limits: a longer text, a larger buffer or typed array, it refuses itself with
  // its own RangeError before it takes any memory.
  var maxTextLength = 2147483647, maxBufferBytes = 4294967296;

  // Lists of our own, with no prototype: writing to them never meets a setter a script put on
  // the prototypes, and reading them never reads one.
  function list() {
    return setPrototypeOf([], null);
  }
  function record() {
    return create(null);
  }
  // A property's descriptor, as a record: no field of it is inherited.
  function descriptor(enumerable) {
    var made = record();
    made.enumerable = enumerable;
    made.configurable = true;
    return made;
  }

  var kept = new WeakMapClass();
  function retain(owner, slot, value) {
    var holder = apply(weakMapGet, kept, [owner]);
    if (holder === undefined) {
      holder = record();
      apply(weakMapSet, kept, [owner, holder]);
    }
    holder[slot] = value;
  }
  // Puts a function in place as the engine's own methods are: writable, configurable, not
  // enumerable.
  function setMethod(object, key, value) {
    var method = descriptor(false);
    method.value = value;
    method.writable = true;
    defineProperty(object, key, method);
  }
  // What Function.prototype.toString answers for each wrapper: the engine's text of the function it
  // stands for, which shows no source.
  var nativeTexts = new WeakMapClass();
  function readsAsNative(wrapper, intrinsic) {
    apply(weakMapSet, nativeTexts, [wrapper, apply(functionToString, intrinsic, [])]);
  }
  // A wrapper in place of the engine's method, under its name and with its length. Made with the
  // method syntax, as the engine's own methods it is neither a constructor nor has a prototype.
  function replaceMethod(object, key, intrinsic, wrapper) {
    defineProperty(wrapper, "name", getOwnPropertyDescriptor(intrinsic, "name"));
    defineProperty(wrapper, "length", getOwnPropertyDescriptor(intrinsic, "length"));
    readsAsNative(wrapper, intrinsic);
    setMethod(object, key, wrapper);
  }
  function defineAccessor(object, name, get, set) {
    var accessor = descriptor(true);
    accessor.get = get;
    accessor.set = set;
    defineProperty(object, name, accessor);
  }
  // The promise jobs the call queued run before it answers, within its bounds. Answers the
  // result (for a promise, the value it was fulfilled with, which is the script's answer as a
  // plain return is), and how the promise it is ended: "rejected" (with the reason) makes the
  // call fail as a throw would; "pending" once every job has run, it never settles (scripts
  // have no timers).
  function invoke(handler, argument) {
    var result = handler(argument);
    var outcome = [result, "settled", undefined];
    if ((typeof result === "object" || typeof result === "function") && result !== null) {
      // As an async function's return: a promise or any other thenable is followed (its `then`
      // read once, in a job), one whose `then` throws rejects, and anything else is the answer.
      var answer = new PromiseClass(function (resolve) { resolve(result); });
      apply(intrinsicThen, answer, [function (value) { outcome[0] = value; outcome[1] = "settled"; },
                                    function (reason) { outcome[1] = "rejected"; outcome[2] = reason; }]);
      outcome[1] = "pending";
    }
    runJobs();
    return outcome;
  }

  // Asking the program.
  var refusal = null; // the last refusal thrown, which the program's JSON writer lets through
  // What the looks at memory between steps may not have seen since the last look: what the call
  // took meanwhile in steps too small to ask about.
  var slack = 8 * checkedBytes;
  function fitsRoom(bytes) {
    return bytes + slack <= room[0];
  }
  function allowed(bytes) {
    if (bytes < checkedBytes) return true;
    var answer = allows(bytes);
    if (answer !== true) {
      refusal = new RangeErrorClass(answer);
      return false;
    }
    room[0] -= bytes;
    return true;
  }
  function check(bytes) {
    if (!allowed(bytes)) throw refusal;
  }

  // Conversions done once, as the engine's would be, so that the engine is handed their results.
  function integer(number) {
    return number !== number ? 0 : number < 0 ? ceil(number) : floor(number);
  }
  function count(number) {
    number = integer(number);
    return number > 0 ? min(number, 9007199254740991) : 0;
  }
  function relative(number, length) {
    number = integer(number);
    return number < 0 ? max(length + number, 0) : min(number, length);
  }
  function text(value) {
    return typeof value === "string" ? value : `${value}`;
  }
  // Primitives whose conversion to text runs no code of the script's and cannot throw.
  function isPlainPrimitive(value) {
    var type = typeof value;
    return type === "string" || type === "number" || type === "boolean" || type === "bigint" || value === undefined ||
           value === null;
  }
  // Brand checks: they read the object's internal slots, never its properties or prototype.
  function hasSlot(getter, value) {
    try {
      apply(getter, value, []);
      return true;
    } catch (error) {
      return false;
    }
  }
  function isObject(value) {
    return (typeof value === "object" && value !== null) || typeof value === "function";
  }
  function isRegExp(value) {
    return typeof value === "object" && value !== null && value !== regExpPrototype && hasSlot(regExpSource, value);
  }
  function isGlobal(regExp) {
    return apply(regExpGlobal, regExp, []);
  }

  // Making a text's characters flat: a text the engine keeps as a rope of pieces (as `+` and
  // `concat` make it) takes its whole length at once when a method first reads its characters.
  // A text that could take no more than the room last seen is not asked about: it fits either way.
  var flatMinimum = checkedBytes / 2;
  function flatBytes(value) {
    if (value.length < flatMinimum || fitsRoom(2 * value.length)) return 0;
    return flatCost(value, value.length);
  }
  // A text takes one byte a character while it holds none past U+00FF, two after; a long one is
  // taken for two rather than read through.
  function bytesPerCharacter(first, second) {
    var texts = [first, second];
    for (var i = 0; i < 2; i++) {
      var value = texts[i];
      if (value.length > 4096) return 2;
      for (var j = 0; j < value.length; j++) {
        if (apply(charCodeAt, value, [j]) > 0xff) return 2;
      }
    }
    return 1;
  }
  // How often `part` is in `value`, counted no further than `most`: a long text by the program,
  // a window at a time.
  var countWindow = 1 << 20;
  function occurrences(value, part, most) {
    if (part.length === 0) return min(value.length + 1, most);
    var found = 0;
    if (value.length < countWindow) {
      for (var at = apply(stringIndexOf, value, [part, 0]); at >= 0 && found < most;
           at = apply(stringIndexOf, value, [part, at + part.length])) {
        found++;
      }
      return found;
    }
    for (var start = 0; start < value.length && found < most;) {
      var piece = apply(sliceText, value, [start, start + countWindow + part.length - 1]);
      var counted = countIn(piece, part, countWindow, most - found);
      found += counted[0];
      start += counted[1];
    }
    return found;
  }
  // How many matches a regular expression has in a text, counted no further than `most`: its
  // pattern and flags only, in a copy of its own without a prototype, which runs no method of the
  // script's. An empty match counts once.
  function matches(regExp, value, most) {
    var flags = apply(regExpFlags, regExp, []);
    var copy = new RegExpClass(apply(regExpSource, regExp, []),
                               apply(stringIndexOf, flags, ["g"]) < 0 ? flags + "g" : flags);
    setPrototypeOf(copy, null);
    var found = 0;
    var lastEnd = -1;
    while (found < most && apply(regExpTest, copy, [value])) {
      var end = copy.lastIndex;
      if (end === lastEnd) {
        if (end >= value.length) break;
        copy.lastIndex = end + 1;
        continue;
      }
      found++;
      lastEnd = end;
    }
    return found;
  }
  // Asks about `beside` and `each` bytes for every one of what `countUpTo(most)` counts: counted
  // up to one more than the room last seen has for, and on when the program still allows that.
  function checkCounted(countUpTo, each, beside, most) {
    var cap = min(max(floor((room[0] + slack - beside) / each), 0) + 1, most);
    var found = countUpTo(cap);
    if (found >= cap && cap < most && allowed(beside + found * each)) found = countUpTo(most);
    check(beside + found * each);
  }
  // An array's slot and a short text's cell, for each piece of an array of texts.
  var pieceBytes = 40;

  // Constructors of array buffers and typed arrays: wrapped in place of the engine's, under the
  // same names. The prototype's `constructor` is the wrapper too, so that subclasses and the
  // methods that make new ones through `constructor` reach the check.
  function installConstructor(name, intrinsic, wrapper) {
    var keys = getOwnPropertyNames(intrinsic);
    var symbols = getOwnPropertySymbols(intrinsic);
    for (var s = 0; s < symbols.length; s++) keys[keys.length] = symbols[s];
    for (var i = 0; i < keys.length; i++) defineProperty(wrapper, keys[i], getOwnPropertyDescriptor(intrinsic, keys[i]));
    setPrototypeOf(wrapper, getPrototypeOf(intrinsic));
    readsAsNative(wrapper, intrinsic);
    setMethod(intrinsic.prototype, "constructor", wrapper);
    setMethod(global, name, wrapper);
  }
  function withFirst(args, first) {
    var handed = list();
    handed[0] = first;
    for (var i = 1; i < args.length; i++) handed[i] = args[i];
    return handed;
  }
  // A size the engine takes: a whole number of bytes up to `most`; anything else (negative, past
  // its limit) it refuses itself with its own RangeError before it takes any memory.
  function takes(number, most) {
    var whole = integer(number);
    return whole >= 0 && whole <= most;
  }
  // Called without `new`, a buffer's constructor throws before it converts anything: it is handed
  // its arguments as they came.
  var ArrayBufferWrapper = function ArrayBuffer(length) {
    if (new.target === undefined) return apply(ArrayBufferClass, this, arguments);
    var number = +length;
    if (takes(number, maxBufferBytes)) check(integer(number));
    return construct(ArrayBufferClass, withFirst(arguments, number), new.target === ArrayBufferWrapper ? ArrayBufferClass : new.target);
  };
  installConstructor("ArrayBuffer", ArrayBufferClass, ArrayBufferWrapper);
  // Arrays keep the engine's own constructor, which nothing else can stand in for: an array's
  // `constructor`, the constructor `map`, `slice` and the like make theirs with, and `Array` must
  // be one object, as in the engine; and once `Array.prototype.constructor` is another, the engine
  // makes every such array through it, a call from the engine into the script each (a small `map`
  // took some ten times its time), while a function of ours lists its own `length`, `name` and
  // `prototype` before the others. So `new Array(n)` makes its n slots at once unasked, as a
  // step the looks between steps see only once it is made.
  // A typed array made from an object that is neither a typed array nor a buffer is made as the
  // engine makes it, reading the object once as it does: its iterator looked up, and then either
  // run on it through a stand-in that has just that iterator, or its length read and converted,
  // the typed array made, and each element read and converted as it is set.
  function fromObject(intrinsic, target, source, elementBytes) {
    var iterator = source[symbolIterator];
    var standIn = record();
    if (iterator !== undefined && iterator !== null) {
      standIn[symbolIterator] = typeof iterator !== "function" ? iterator
                              : function () { return apply(iterator, source, arguments); };
      return construct(intrinsic, [standIn], target);
    }
    var length = count(+source.length);
    // Too long for the engine: its own error, from a stand-in of that length.
    if (length * elementBytes > maxBufferBytes) {
      standIn.length = length;
      return construct(intrinsic, [standIn], target);
    }
    check(length * elementBytes);
    var made = construct(intrinsic, [length], target);
    for (var k = 0; k < length; k++) made[k] = source[k];
    return made;
  }
  var typedArrays = ["Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array", "Uint16Array", "Int32Array",
                     "Uint32Array", "Float16Array", "Float32Array", "Float64Array", "BigInt64Array", "BigUint64Array"];
  function wrapTypedArray(name) {
    var intrinsic = global[name];
    var elementBytes = intrinsic.BYTES_PER_ELEMENT;
    var wrapper = function (source) {
      // Without `new` it throws before it converts anything.
      if (new.target === undefined) return apply(intrinsic, this, arguments);
      var target = new.target === wrapper ? intrinsic : new.target;
      if (!isObject(source)) {
        var number = +source;
        if (takes(number, maxBufferBytes / elementBytes)) check(integer(number) * elementBytes);
        return construct(intrinsic, withFirst(arguments, number), target);
      }
      // A proxy the engine reads itself, running its traps as it goes (and no length of one that is
      // not iterable). An array's length is its own data: reading it runs no code.
      if (cellKind(source) === 2) return construct(intrinsic, arguments, target);
      if (isArray(source)) {
        check(source.length * elementBytes);
        return construct(intrinsic, arguments, target);
      }
      if (isView(source)) {
        if (hasSlot(typedArrayLength, source)) check(apply(typedArrayLength, source, []) * elementBytes);
        return construct(intrinsic, arguments, target);
      }
      if (hasSlot(byteLength, source)) return construct(intrinsic, arguments, target);
      return fromObject(intrinsic, target, source, elementBytes);
    };
    installConstructor(name, intrinsic, wrapper);
  }
  for (var t = 0; t < typedArrays.length; t++) {
    if (typeof global[typedArrays[t]] === "function") wrapTypedArray(typedArrays[t]);
  }
  // A buffer that grows or is copied: the new length, converted once after the engine's own
  // check of the buffer (which throws first when it fails, and then we hand it as it was).
  function wrapBufferMethod(key, isApplicable, mostOf, bytesFor) {
    var intrinsic = ArrayBufferClass.prototype[key];
    if (typeof intrinsic !== "function") return;
    replaceMethod(ArrayBufferClass.prototype, key, intrinsic, { [key](newLength) {
      if (newLength === undefined || !isApplicable(this)) return apply(intrinsic, this, arguments);
      var number = +newLength;
      if (takes(number, mostOf(this))) check(bytesFor(this, integer(number)));
      return apply(intrinsic, this, [number]);
    } }[key]);
  }
  function isResizable(buffer) {
    return resizableOf !== undefined && hasSlot(byteLength, buffer) && apply(resizableOf, buffer, []);
  }
  function isBuffer(buffer) {
    return hasSlot(byteLength, buffer);
  }
  function mostOf(buffer) {
    return isResizable(buffer) ? apply(maxByteLengthOf, buffer, []) : maxBufferBytes;
  }
  wrapBufferMethod("resize", isResizable, mostOf, function (buffer, length) { return length - apply(byteLength, buffer, []); });
  wrapBufferMethod("transfer", isBuffer, mostOf, function (buffer, length) { return length; });
  wrapBufferMethod("transferToFixedLength", isBuffer, function () { return maxBufferBytes; },
                   function (buffer, length) { return length; });

  // String methods that make a long text from a short one.
  var intrinsicRepeat = stringPrototype.repeat;
  replaceMethod(stringPrototype, "repeat", intrinsicRepeat, { repeat(times) {
    if (this === undefined || this === null) return apply(intrinsicRepeat, this, arguments);
    var value = text(this);
    var number = +times;
    // A count the engine refuses (negative, infinite), or a text longer than it makes, fails with
    // its own error.
    var characters = value.length * integer(number);
    if (characters >= checkedBytes && characters <= maxTextLength) check(characters * bytesPerCharacter(value, ""));
    return apply(intrinsicRepeat, value, [number]);
  } }.repeat);
  function wrapPadding(key) {
    var intrinsic = stringPrototype[key];
    replaceMethod(stringPrototype, key, intrinsic, { [key](maxLength, fillString) {
      if (this === undefined || this === null) return apply(intrinsic, this, arguments);
      var value = text(this);
      var length = +maxLength;
      var characters = count(length) - value.length;
      // The engine reads the filler only when the text is to grow; an empty one leaves the text as
      // it is, and a length past the longest text it makes fails with its own error.
      if (characters <= 0) return apply(intrinsic, value, [length]);
      var filler = fillString === undefined ? " " : text(fillString);
      if (filler.length > 0 && characters >= checkedBytes && count(length) <= maxTextLength) {
        check(characters * bytesPerCharacter(value, filler));
      }
      return apply(intrinsic, value, [length, filler]);
    } }[key]);
  }
  wrapPadding("padStart");
  wrapPadding("padEnd");

  // Methods that read a text's characters, or copy them: a rope among the text and its arguments
  // is made flat first. Each is compiled from the text below on its own, so that the engine's
  // optimizing tiers see one engine's method behind each wrapper, and inline both where the script
  // calls it (a character scan runs at the engine's pace). The engine's method is called through
  // `call` and `apply` of its own: once replaced, no script can reach it.
  var FunctionClass = Function, functionCall = functionPrototype.call, functionApply = functionPrototype.apply;
  var readingText = `"use strict";
    return { method(first, second) {
      if (typeof this === "string" && (copies || this.length >= flatMinimum)) {
        var bytes = flatBytes(this) + (copies ? 2 * this.length : 0);
        if (bytes >= checkedBytes) check(bytes);
      }
      var given = arguments.length;
      if (given === 0) return intrinsic.call(this);
      if (typeof first === "string" && first.length >= flatMinimum) check(flatBytes(first));
      if (given === 1) return intrinsic.call(this, first);
      if (typeof second === "string" && second.length >= flatMinimum) check(flatBytes(second));
      if (given === 2) return intrinsic.call(this, first, second);
      for (var i = 2; i < given; i++) {
        var argument = arguments[i];
        if (typeof argument === "string" && argument.length >= flatMinimum) check(flatBytes(argument));
      }
      return intrinsic.apply(this, arguments);
    } }.method;`;
  function hiddenValue(value) {
    var made = descriptor(false);
    made.value = value;
    return made;
  }
  function wrapReading(object, key, copies) {
    var intrinsic = object[key];
    if (typeof intrinsic !== "function") return;
    defineProperty(intrinsic, "call", hiddenValue(functionCall));
    defineProperty(intrinsic, "apply", hiddenValue(functionApply));
    var make = FunctionClass("intrinsic", "copies", "flatMinimum", "checkedBytes", "flatBytes", "check", readingText);
    replaceMethod(object, key, intrinsic, make(intrinsic, copies, flatMinimum, checkedBytes, flatBytes, check));
  }
  var special = ["constructor", "toString", "valueOf", "concat", "repeat", "padStart", "padEnd", "split", "replace",
                 "replaceAll", "match"];
  var copying = ["toUpperCase", "toLowerCase", "toLocaleUpperCase", "toLocaleLowerCase", "normalize", "toWellFormed"];
  var stringMethods = getOwnPropertyNames(stringPrototype);
  for (var m = 0; m < stringMethods.length; m++) {
    var name = stringMethods[m];
    if (apply(arrayIndexOf, special, [name]) >= 0) continue;
    if (typeof getOwnPropertyDescriptor(stringPrototype, name).value !== "function") continue;
    wrapReading(stringPrototype, name, apply(arrayIndexOf, copying, [name]) >= 0);
  }
  wrapReading(stringPrototype, symbolIterator, false);
  wrapReading(regExpPrototype, "test", false);

  // How many pieces a split makes, as far as it can be known without running the script's code:
  // at most one a separator's length, counted when that many would be refused.
  var stringSplit = stringPrototype.split;
  replaceMethod(stringPrototype, "split", stringSplit, { split(separator, limit) {
    if (typeof this === "string") lookAtSplit(this, separator, limit);
    return apply(stringSplit, this, arguments);
  } }.split);
  function lookAtSplit(value, separator, limit) {
    var most = limit === undefined ? 4294967295 : typeof limit === "number" ? limit >>> 0 : 4294967295;
    var regExp = isRegExp(separator);
    if (separator === undefined || (!regExp && !isPlainPrimitive(separator))) return;
    var part = regExp ? undefined : text(separator);
    var flat = flatBytes(value);
    var pieces = min(regExp || part.length === 0 ? value.length + 1 : floor(value.length / part.length) + 1, most);
    if (allowed(pieces * pieceBytes + flat) || most === 0) return;
    checkCounted(function (count) { return regExp ? matches(separator, value, count) : occurrences(value, part, count); },
                 pieceBytes, pieceBytes + flat, most - 1);
  }
  // Whether the engine's replace of `pattern` (a text's or a regular expression's own) is the one
  // that runs: then converting the replacement here, before it does, changes nothing it does.
  function ownValue(object, key) {
    var found = getOwnPropertyDescriptor(object, key);
    return found === undefined ? undefined : apply(hasOwnProperty, found, ["value"]) ? found.value : found;
  }
  function replacesAsTheEngine(pattern, regExp) {
    if (ownValue(objectPrototype, symbolReplace) !== undefined) return false;
    if (!regExp) return ownValue(stringPrototype, symbolReplace) === undefined && getPrototypeOf(stringPrototype) === objectPrototype;
    return ownValue(pattern, symbolReplace) === undefined && getPrototypeOf(pattern) === regExpPrototype &&
           ownValue(regExpPrototype, symbolReplace) === regExpReplace;
  }
  // A replace's result: the text with each match replaced. With a replacing function, counted as
  // its answers come (its text once, as the engine would make it).
  function makeReplacing(key, all) {
    var intrinsic = stringPrototype[key];
    replaceMethod(stringPrototype, key, intrinsic, { [key](pattern, replacement) {
      if (typeof this !== "string") return apply(intrinsic, this, arguments);
      var regExp = isRegExp(pattern);
      // Another object's own replace, or the engine's TypeError.
      if ((!regExp && !isPlainPrimitive(pattern)) || (regExp && all && !isGlobal(pattern)) ||
          (typeof replacement === "symbol") ||
          (typeof replacement !== "function" && !isPlainPrimitive(replacement) && !replacesAsTheEngine(pattern, regExp))) {
        return apply(intrinsic, this, arguments);
      }
      var value = this;
      var length = value.length;
      var many = regExp ? isGlobal(pattern) : all;
      var search = regExp ? undefined : text(pattern);
      var flat = flatBytes(value);
      if (typeof replacement === "function") {
        var replacing = replacement;
        var produced = 0;
        var asked = 0;
        replacement = function () {
          var answer = text(apply(replacing, undefined, arguments));
          produced += answer.length + flatBytes(answer);
          if (produced - asked >= checkedBytes) {
            asked = produced;
            check(produced + length);
          }
          return answer;
        };
        check(flat);
        return apply(intrinsic, value, [pattern, replacement]);
      }
      replacement = text(replacement);
      // What "$&", "$1" and the like put in comes from matches, which never overlap; "$`" and
      // "$'" put in a text's whole start or end at each.
      var references = apply(stringIndexOf, replacement, ["$"]) < 0 ? 0 : occurrences(replacement, "$", replacement.length);
      var ends = references > 0 && occurrences(replacement, "$`", 1) + occurrences(replacement, "$'", 1) > 0;
      var each = replacement.length + (ends ? length : 0);
      var beside = flat + length + references * length;
      if (!allowed(beside + (many ? length + 1 : 1) * each)) {
        if (!many) throw refusal;
        checkCounted(function (count) { return regExp ? matches(pattern, value, count) : occurrences(value, search, count); },
                     max(each, 1), beside, length + 1);
      }
      return apply(intrinsic, value, [pattern, replacement]);
    } }[key]);
  }
  makeReplacing("replace", false);
  makeReplacing("replaceAll", true);
  var stringMatch = stringPrototype.match;
  replaceMethod(stringPrototype, "match", stringMatch, { match(pattern) {
    if (typeof this === "string") {
      var flat = flatBytes(this);
      var value = this;
      if (isRegExp(pattern) && isGlobal(pattern) && !allowed((value.length + 1) * pieceBytes + flat)) {
        checkCounted(function (count) { return matches(pattern, value, count); }, pieceBytes, pieceBytes + flat, value.length + 1);
      } else {
        check(flat);
      }
    }
    return apply(stringMatch, this, arguments);
  } }.match);

  // A join reads each element once, as the engine would, makes its text once, and hands the
  // engine the list of those texts: counted as they come.
  var joining = list();
  replaceMethod(arrayPrototype, "join", arrayJoin, { join(separator) {
    if (this === undefined || this === null) return apply(arrayJoin, this, arguments);
    var object = ObjectClass(this);
    // A join within its own join (an array that holds itself) gives the empty text.
    if (apply(arrayIndexOf, joining, [object]) >= 0) return "";
    joining[joining.length] = object;
    try {
      var length = count(+object.length);
      var glue = separator === undefined ? "," : text(separator);
      var characters = length > 1 ? (length - 1) * glue.length : 0;
      check(characters + length * 8);
      var texts = list();
      var asked = 0;
      for (var k = 0; k < length; k++) {
        var element = object[k];
        var piece = typeof element === "string" ? element : element === undefined || element === null ? "" : `${element}`;
        texts[k] = piece;
        characters += piece.length;
        if (piece.length >= flatMinimum) characters += flatBytes(piece);
        if (characters - asked >= checkedBytes) {
          asked = characters;
          check(characters);
        }
      }
      return apply(arrayJoin, texts, [glue]);
    } finally {
      joining.length--;
    }
  } }.join);
  var typedJoin = typedArrayPrototype.join;
  var bytePrototypes = [Int8Array.prototype, Uint8Array.prototype, Uint8ClampedArray.prototype];
  replaceMethod(typedArrayPrototype, "join", typedJoin, { join(separator) {
    if (!hasSlot(typedArrayLength, this)) return apply(typedJoin, this, arguments);
    var glue = separator === undefined ? "," : text(separator);
    var elements = apply(typedArrayLength, this, []);
    var digits = apply(arrayIndexOf, bytePrototypes, [getPrototypeOf(this)]) >= 0 ? 4 : 24;
    check(elements * (digits + glue.length));
    return apply(typedJoin, this, [glue]);
  } }.join);
  // A fill's slots are counted first. An array's length is its own data, read again by the
  // engine's fill without running any code; any other object, a proxy of an array too, is filled
  // here, a slot at a time as the engine's fill does, so that its length is read once.
  replaceMethod(arrayPrototype, "fill", arrayFill, { fill(value, start, end) {
    if (this === undefined || this === null) return apply(arrayFill, this, arguments);
    var object = ObjectClass(this);
    var length = count(+object.length);
    var from = relative(+start, length);
    var to = end === undefined ? length : relative(+end, length);
    check(to > from ? (to - from) * 8 : 0);
    if (isArray(object) && cellKind(object) !== 2) return apply(arrayFill, object, [value, from, to]);
    for (var k = from; k < to; k++) object[k] = value;
    return object;
  } }.fill);

  // What a JSON text takes: its characters, six for each that is escaped; `jsonWide` is set when
  // one holds a character past U+00FF, which makes the whole text two bytes a character. A long
  // text that is still a rope is made flat by the writer too. The expressions are our own, with
  // their own `test`, so that nothing the script changes reaches them.
  function ownExpression(expression) {
    setPrototypeOf(expression, null);
    defineProperty(expression, "test", hiddenValue(regExpTest));
    return expression;
  }
  var notPlain = ownExpression(/[\u0000-\u001f"\\\u0100-\uffff]/);
  var escapedCharacters = ownExpression(/[\u0000-\u001f"\\\ud800-\udfff]/);
  var wideCharacter = ownExpression(/[\u0100-\uffff]/);
  var jsonWide = false;
  var jsonFlatBytes = 0;
  // The last long text looked through, met again when an array holds it many times.
  var lastLong = "", lastLongLength = 2, lastLongWide = false;
  function jsonTextLength(value) {
    var length = value.length;
    if (length > 32) {
      if (length >= flatMinimum) jsonFlatBytes += flatBytes(value);
      if (value !== lastLong) {
        lastLong = value;
        lastLongWide = false;
        lastLongLength = length + 2;
        if (notPlain.test(value)) {
          lastLongWide = wideCharacter.test(value);
          if (escapedCharacters.test(value)) lastLongLength = 6 * length + 2;
        }
      }
      if (lastLongWide) jsonWide = true;
      return lastLongLength;
    }
    var extra = 0;
    for (var i = 0; i < length; i++) {
      var code = charCodeAt.call(value, i);
      if (code < 32 || code === 34 || code === 92) {
        extra += 5;
      } else if (code > 255) {
        jsonWide = true;
        if (code >= 0xd800 && code <= 0xdfff) extra += 5;
      }
    }
    return length + 2 + extra;
  }
  // The bytes the writer takes for a text of so many characters, at its peak (its buffer as it
  // grows, and the text made from it): measured at some 1.6 a character, 2.9 for a text of two
  // bytes a character; 4 when it calls a replacer a value, with what each call leaves.
  function writerBytes(characters, replacing) {
    return characters * (replacing ? 4 : 2) * (jsonWide ? 1.5 : 1) + jsonFlatBytes;
  }
  function jsonCounter(gap) {
    var characters = 0;
    jsonWide = false;
    jsonFlatBytes = 0;
    var asked = 0;
    var projected = 0;
    var depths = gap > 0 ? new WeakMapClass() : null;
    var lookedAhead = null;
    function ahead(holder, key) {
      if (lookedAhead === null) lookedAhead = new WeakMapClass();
      if (!mayBeArray(holder) || apply(weakMapGet, lookedAhead, [holder]) || cellKind(holder) !== 1 ||
          getPrototypeOf(holder) !== arrayPrototype || getPrototypeOf(arrayPrototype) !== objectPrototype) {
        return 0;
      }
      apply(weakMapSet, lookedAhead, [holder, true]);
      var rest = 0;
      for (var k = +key + 1; k < holder.length; k++) {
        var element = holder[k];
        rest += typeof element === "string" ? element.length + 3 : 4;
      }
      return rest;
    }
    // A holder may be a proxy that a trap revoked after the writer read from it: asking that one
    // throws an error of its own, which the writer would not.
    return function (holder, key, value) {
      if (!mayBeArray(holder)) characters += key.length + 3;
      var type = typeof value;
      characters += type === "string" ? jsonTextLength(value) : 24;
      if (depths !== null) {
        var depth = (apply(weakMapGet, depths, [holder]) || 0) + 1;
        if (type === "object" && value !== null) apply(weakMapSet, depths, [value, depth]);
        characters += 2 * (gap * depth + 1);
      }
      if (writerBytes(characters, true) - asked >= checkedBytes) {
        asked = writerBytes(characters, true);
        projected = max(projected, characters + ahead(holder, key));
        check(writerBytes(max(characters, projected), true));
      }
    };
  }
  // Before the writer runs on its own, the value it would write is looked through here, which reads
  // nothing that runs the script's code: the writer reads the same, and the text's length is
  // known before it is made. Reading a value runs code through a proxy, an accessor, or a toJSON;
  // a proxy is known from its making, an accessor on an array from the define functions, the only
  // ones that can put one there (no literal makes an array with one), and a toJSON from asking.
  // An object's keys are each asked after before its value is read, which finds an accessor
  // however it was made (`get x()` in a literal too). That is not remembered: a weak set of every
  // object met made each of the engine's collections weigh them all, which cost more than the
  // asking. Anything else, a prototype of its own among them, is left to the counting writer.
  var unplain = new WeakSetClass();
  var plainPrototypes = true;
  // Own objects of ours, out of the script's reach: their methods are called as they were.
  function hideMethods(set) {
    defineProperty(set, "has", hiddenValue(weakSetHas));
    defineProperty(set, "add", hiddenValue(weakSetAdd));
    defineProperty(set, "delete", hiddenValue(weakSetDelete));
  }
  hideMethods(unplain);
  // The engine's __lookupGetter__ is ours alone once replaced, and called through a `call` of its
  // own: calling it through `bind` or `Reflect.apply` left an array behind each time.
  replaceMethod(objectPrototype, "__lookupGetter__", lookupGetter, { __lookupGetter__(key) {
    return apply(lookupGetter, this, arguments);
  } }.__lookupGetter__);
  defineProperty(lookupGetter, "call", hiddenValue(functionCall));
  // The objects behind each proxy, so that defining through one marks what it defines on.
  var proxyTargets = new WeakMapClass();
  function noteProxy(proxy, target) {
    unplain.add(proxy);
    if (isObject(target)) apply(weakMapSet, proxyTargets, [proxy, target]);
  }
  // Made as the engine's: a constructor without a prototype of its own (called without `new`, the
  // engine's throws).
  var ProxyWrapper = apply(functionBind, function (target, handler) {
    if (new.target === undefined) return ProxyClass(target, handler);
    var made = new ProxyClass(target, handler);
    noteProxy(made, target);
    return made;
  }, [null]);
  defineProperty(ProxyWrapper, "name", getOwnPropertyDescriptor(ProxyClass, "name"));
  defineProperty(ProxyWrapper, "length", getOwnPropertyDescriptor(ProxyClass, "length"));
  var intrinsicRevocable = ProxyClass.revocable;
  replaceMethod(ProxyWrapper, "revocable", intrinsicRevocable, { revocable(target, handler) {
    var made = apply(intrinsicRevocable, this, arguments);
    noteProxy(made.proxy, target);
    return made;
  } }.revocable);
  readsAsNative(ProxyWrapper, ProxyClass);
  setMethod(global, "Proxy", ProxyWrapper);
  // Marks the arrays defined on, through any proxies (an object's keys are each asked after as
  // they are read, an array's elements are not); true when that is Object.prototype or
  // Array.prototype, whose accessors every object and array would meet.
  function mayBeArray(object) {
    try {
      return isArray(object);
    } catch (error) {
      return true; // a revoked proxy
    }
  }
  function noteDefining(object) {
    var prototypes = false;
    for (var hops = 0; isObject(object) && hops < 1000; hops++) {
      if (mayBeArray(object)) unplain.add(object);
      if (object === objectPrototype || object === arrayPrototype) prototypes = true;
      object = apply(weakMapGet, proxyTargets, [object]);
    }
    return prototypes;
  }
  var protoAccessor = getOwnPropertyDescriptor(objectPrototype, "__proto__");
  function isAccessor(object, key) {
    var found = getOwnPropertyDescriptor(object, key);
    if (found === undefined || !apply(hasOwnProperty, found, ["get"])) return false;
    return !(object === objectPrototype && key === "__proto__" && found.get === protoAccessor.get && found.set === protoAccessor.set);
  }
  function ownAccessors(object) {
    var names = getOwnPropertyNames(object);
    for (var i = 0; i < names.length; i++) {
      if (isAccessor(object, names[i])) return true;
    }
    var symbols = getOwnPropertySymbols(object);
    for (var j = 0; j < symbols.length; j++) {
      if (isAccessor(object, symbols[j])) return true;
    }
    return false;
  }
  function lookAtPrototypes() {
    plainPrototypes = !ownAccessors(objectPrototype) && !ownAccessors(arrayPrototype);
  }
  function wrapDefining(object, key, targetOf) {
    var intrinsic = object[key];
    if (typeof intrinsic !== "function") return;
    replaceMethod(object, key, intrinsic, { [key](first) {
      var prototypes = noteDefining(targetOf(this, first));
      var answer = apply(intrinsic, this, arguments);
      if (prototypes) lookAtPrototypes();
      return answer;
    } }[key]);
  }
  function firstArgument(self, first) {
    return first;
  }
  function receiver(self) {
    return self;
  }
  wrapDefining(ObjectClass, "defineProperty", firstArgument);
  wrapDefining(ObjectClass, "defineProperties", firstArgument);
  wrapDefining(Reflect, "defineProperty", firstArgument);
  wrapDefining(objectPrototype, "__defineGetter__", receiver);
  wrapDefining(objectPrototype, "__defineSetter__", receiver);
  var intrinsicCreate = create;
  replaceMethod(ObjectClass, "create", intrinsicCreate, { create(prototype, properties) {
    var made = apply(intrinsicCreate, this, arguments);
    if (properties !== undefined) noteDefining(made);
    return made;
  } }.create);
  lookAtPrototypes();
  var quickCharacters = 0, quickLimit = 0, quickInvalid = false;
  function quickBytes() {
    return writerBytes(quickCharacters, false);
  }
  // The keys of objects met one after another are mostly the same ones in the same places: what
  // each last one at each place took is kept.
  var keysSeen = list(), keyLengths = list();
  function keyLength(key, place) {
    if (place < 16) {
      if (keysSeen[place] === key) return keyLengths[place];
      keysSeen[place] = key;
      return keyLengths[place] = jsonTextLength(key);
    }
    return jsonTextLength(key);
  }
  // Past the limit, the program is asked about the text so far: what it refuses, the writer would
  // take before anything after it, and is refused here. A bound past the limit asks nothing: the
  // exact count decides.
  function pastLimit(characters, bound) {
    if (bound) return -2;
    quickCharacters = characters;
    var bytes = quickBytes();
    var answer = allows(bytes);
    if (answer !== true) {
      refusal = new RangeErrorClass(answer);
      throw refusal;
    }
    quickLimit = max(room[0] - slack, bytes + checkedBytes);
    return characters;
  }
  // What a primitive's text takes.
  function primitiveLength(value, type) {
    if (type === "string") return jsonTextLength(value);
    if (type === "number") {
      if (value !== value || value === Infinity || value === -Infinity) quickInvalid = true;
      return (value | 0) === value ? 11 : 24;
    }
    if (type === "symbol") quickInvalid = true;
    return 5;
  }
  function isPrimitiveType(type) {
    return type === "string" || type === "number" || type === "boolean" || type === "undefined" || type === "symbol";
  }
  // The walk counts what a value's text takes, exactly or, as a `bound`, at most: a text's
  // characters are then not read, each taken for six. It answers the characters counted so far,
  // -1 when the value is not plain data, -2 when a bound passes the limit. The count is carried
  // through the calls rather than kept outside them, which the engine's compiler keeps in
  // registers.
  function quickMember(member, depth, gap, characters, bound) {
    var type = typeof member;
    if (type === "object") {
      return member === null ? characters + 5 : quickLength(member, depth + 1, gap, characters, bound);
    }
    if (type === "string") {
      var length = member.length;
      if (!bound) characters += jsonTextLength(member);
      else {
        if (length >= flatMinimum) jsonFlatBytes += flatBytes(member);
        characters += 6 * length + 2;
      }
      return length > 32 && writerBytes(characters, false) > quickLimit ? pastLimit(characters, bound) : characters;
    }
    return isPrimitiveType(type) ? characters + primitiveLength(member, type) : -1;
  }
  function quickLength(value, depth, gap, characters, bound) {
    if (depth > 512) return -1;
    // A proxy first: a revoked one throws its own error when asked whether it is an array, and the
    // writer's first look at it (for a toJSON) throws another.
    if (unplain.has(value)) return -1;
    var close = gap > 0 ? 1 + gap * depth : 0;
    var each = gap > 0 ? 1 + gap * (depth + 1) : 0;
    if (isArray(value)) {
      if (getPrototypeOf(value) !== arrayPrototype || "toJSON" in value) return -1;
      var length = value.length;
      characters += 2 + close + length * (1 + each);
      if (writerBytes(characters, false) > quickLimit) {
        characters = pastLimit(characters, bound);
        if (characters < 0) return characters;
      }
      for (var i = 0; i < length; i++) {
        characters = quickMember(value[i], depth, gap, characters, bound);
        if (characters < 0) return characters;
      }
      return writerBytes(characters, false) > quickLimit ? pastLimit(characters, bound) : characters;
    }
    if (getPrototypeOf(value) !== objectPrototype || "toJSON" in value) return -1;
    characters += 2 + close;
    var place = 0;
    for (var key in value) {
      if (lookupGetter.call(value, key) !== undefined) return -1;
      characters = quickMember(value[key], depth, gap, characters + keyLength(key, place++) + 2 + each, bound);
      if (characters < 0) return characters;
    }
    return writerBytes(characters, false) > quickLimit ? pastLimit(characters, bound) : characters;
  }
  // The most bytes the text may take before the program is asked: what the room last seen has
  // for, or what needs no asking before the program has looked.
  function quickRoom() {
    return max(room[0] - slack, checkedBytes);
  }
  // What an object's text takes, with the bytes allowed; false when it is not plain data. A bound
  // comes first, which reads no text: only one past the room, with the room looked at, is counted
  // again exactly, and only that count asks the program.
  function quickObject(value, gap) {
    var characters = quickCount(value, gap, true);
    if (characters === -2 && room[0] === 0) {
      // Not looked at yet in this call: asking the cost of no text has the program look.
      flatCost("", 0);
      if (quickRoom() > quickLimit) characters = quickCount(value, gap, true);
    }
    if (characters === -2) characters = quickCount(value, gap, false);
    if (characters < 0) return false;
    quickCharacters = characters;
    return true;
  }
  // Each count starts from nothing, against the room last seen.
  function startCount(wide) {
    quickInvalid = false;
    jsonWide = wide;
    jsonFlatBytes = 0;
    quickLimit = quickRoom();
  }
  function quickCount(value, gap, bound) {
    startCount(bound);
    return quickLength(value, 0, gap, 0, bound);
  }
  // Whether the writer may write the value on its own, with the bytes that takes allowed; false
  // leaves it to the counting writer (which refuses what truly passes the bound).
  function writesQuickly(value, gap) {
    if (!plainPrototypes || getPrototypeOf(arrayPrototype) !== objectPrototype || "toJSON" in arrayPrototype) return false;
    quickCharacters = 0;
    startCount(false);
    var type = typeof value;
    if (isPrimitiveType(type) || value === null) quickCharacters = primitiveLength(value, type);
    else if (type !== "object" || !quickObject(value, gap)) return false;
    var bytes = quickBytes();
    if (bytes >= checkedBytes && !fitsRoom(bytes)) check(bytes);
    return true;
  }

  // The keys a replacer list names, read from it once as the writer reads them.
  function listedKeys(replacer) {
    var keys = list();
    var length = count(+replacer.length);
    for (var i = 0; i < length; i++) {
      var item = replacer[i];
      var key;
      if (typeof item === "string") key = item;
      else if (typeof item === "number") key = `${item}`;
      else if (typeof item === "object" && item !== null && (hasSlot(stringValueOf, item) || hasSlot(numberValueOf, item)))
        key = `${item}`;
      if (key !== undefined && apply(arrayIndexOf, keys, [key]) < 0) keys[keys.length] = key;
    }
    return keys;
  }
  // Whether the writer writes the object as it is rather than by its members: arrays, the boxed
  // primitives it unwraps, raw JSON and functions (which it leaves out).
  function writtenWhole(value) {
    return typeof value !== "object" || value === null || isArray(value) || hasSlot(numberValueOf, value) ||
           hasSlot(stringValueOf, value) || hasSlot(booleanValueOf, value) ||
           (bigIntValueOf !== undefined && hasSlot(bigIntValueOf, value)) ||
           (typeof isRawJSON === "function" && isRawJSON(value));
  }
  // With a replacer list, an object is written through a view of it that has just the listed
  // members, in the list's order, each read from the object when the writer reads it. One view
  // an object, so that the writer sees a cycle as the cycle it is.
  function listedViews(keys) {
    var views = new WeakMapClass();
    function ownKeys() {
      var names = list();
      for (var i = 0; i < keys.length; i++) names[i] = keys[i];
      return names;
    }
    function member() {
      var listed = descriptor(true);
      listed.value = undefined;
      listed.writable = true;
      return listed;
    }
    return function (value) {
      if (writtenWhole(value)) return value;
      var view = apply(weakMapGet, views, [value]);
      if (view === undefined) {
        var handler = record();
        handler.ownKeys = ownKeys;
        handler.getOwnPropertyDescriptor = member;
        handler.get = function (target, key) { return reflectGet(value, key); };
        view = new ProxyClass(record(), handler);
        apply(weakMapSet, views, [value, view]);
      }
      return view;
    };
  }
  var intrinsicStringify = stringify;
  defineProperty(intrinsicStringify, "call", hiddenValue(functionCall));
  replaceMethod(JSONObject, "stringify", intrinsicStringify, { stringify(value, replacer, space) {
    if ((replacer === undefined || replacer === null || (typeof replacer !== "object" && typeof replacer !== "function")) &&
        (space === undefined || typeof space === "number" || typeof space === "string") &&
        writesQuickly(value, typeof space === "number" ? min(10, max(0, integer(space))) :
                             typeof space === "string" ? min(10, space.length) : 0)) {
      return intrinsicStringify.call(JSONObject, value, replacer, space);
    }
    var own = typeof replacer === "function" ? replacer : undefined;
    var viewOf = own === undefined && isArray(replacer) ? listedViews(listedKeys(replacer)) : undefined;
    var gap = "";
    if (typeof space === "object" && space !== null) {
      if (hasSlot(numberValueOf, space)) space = +space;
      else if (hasSlot(stringValueOf, space)) space = `${space}`;
    }
    if (typeof space === "number") gap = min(10, max(0, integer(space)));
    else if (typeof space === "string") gap = apply(sliceText, space, [0, 10]);
    var counted = jsonCounter(typeof gap === "number" ? gap : gap.length);
    return apply(intrinsicStringify, JSONObject, [value, function (key, value) {
      if (own !== undefined) value = apply(own, this, [key, value]);
      else if (viewOf !== undefined) value = viewOf(value);
      counted(this, key, value);
      return value;
    }, gap === 0 || gap === "" ? undefined : gap]);
  } }.stringify);

  // The program's own writing of a script's JSON value: the text, or undefined when the value holds
  // something that is not JSON (it cannot catch the time limit's termination, which stays an
  // exception). A date reaches the replacer as the text of its toJSON, which ends in "Z" and is at
  // least 24 characters long: only such texts are looked at again. With `keepingInfinities`, an
  // infinite number (what a number past the range of a double in a body reads as) is written as
  // 1e999 or -1e999 and the answer is [the text]: a text to compare with the body's own, never one
  // to send.
  var invalid = false, infinite = false;
  function writeJSON(value, keepingInfinities) {
    var keeps = keepingInfinities === true && typeof rawJSON === "function";
    if (writesQuickly(value, 0) && !(quickInvalid && keeps)) {
      return quickInvalid ? undefined : intrinsicStringify.call(JSONObject, value);
    }
    invalid = false;
    infinite = false;
    var counted = jsonCounter(0);
    var written;
    try {
      written = apply(intrinsicStringify, JSONObject, [value, function (key, value) {
        counted(this, key, value);
        var type = typeof value;
        if (keeps && (value === Infinity || value === -Infinity)) {
          infinite = true;
          return apply(rawJSON, JSONObject, [value > 0 ? "1e999" : "-1e999"]);
        }
        if (type === "function" || type === "symbol" || (type === "number" && !isFinite(value))) {
          invalid = true;
        } else if (type === "string" && value.length >= 24 && value[value.length - 1] === "Z") {
          var own = getOwnPropertyDescriptor(this, key);
          if (own !== undefined && own.value instanceof DateClass) invalid = true;
        }
        return value;
      }]);
    } catch (error) {
      if (error === refusal) throw error;
      return undefined;
    }
    if (invalid) return undefined;
    if (!infinite) return written;
    var kept = list();
    kept[0] = written;
    return kept;
  }

  // A wrapper reads as the engine's function it stands for.
  replaceMethod(functionPrototype, "toString", functionToString, { toString() {
    var native = apply(weakMapGet, nativeTexts, [this]);
    return native !== undefined ? native : apply(functionToString, this, arguments);
  } }.toString);

  // A long text the program hands over in pieces (each made in little memory), made one by the
  // engine's own join; and when asked, parsed by its own parser: [the value], or undefined when it
  // does not parse.
  function readText(pieces, parse) {
    var text = apply(arrayJoin, pieces, [""]);
    if (!parse) return text;
    try {
      return [apply(parseJSON, JSONObject, [text])];
    } catch (error) {
      return undefined;
    }
  }

  // Whether a text holds only ASCII, which the program reads out one byte a character.
  var nonASCII = ownExpression(/[^\u0000-\u007f]/);
  function isASCII(text) {
    return !apply(regExpTest, nonASCII, [text]);
  }

  return [retain, writeJSON, defineAccessor, invoke, readText, isASCII];
})
