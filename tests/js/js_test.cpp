#include "js/js.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/resident.h"

namespace kr::js {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<VM> newVM(Options o = {}) {
  auto vm = VM::New(o);
  EXPECT_TRUE(vm.has_value()) << (vm ? "" : vm.error().Text);
  return vm ? std::move(*vm) : nullptr;
}

// Compiles `fn` (a function expression) and calls it with the JSON args.
Outcome<std::optional<std::string>> run(VM& vm, std::string_view fn, std::vector<std::string> args = {},
                                        size_t limit = 1 << 20) {
  auto f = vm.Compile("test", fn);
  if (!f) return std::unexpected(f.error());
  return vm.Call(*f, args, limit);
}

std::string ok(Outcome<std::optional<std::string>> r) {
  if (!r) return "failed: " + r.error().Text;
  return r->value_or("none");
}

// Each limit is followed by an ordinary run on the same thread.
void expectHealthy() {
  auto vm = newVM();
  EXPECT_EQ(ok(run(*vm, "(function(m){ return [m.a, `x${m.a}`] })", {R"({"a":1})"})), R"([1,"x1"])");
}


TEST(VM, CompilesOnceCallsManyInAFreshGlobal) {
  const char* counter = "(function(){ globalThis.n = (globalThis.n || 0) + 1; return n })";
  auto a = newVM();
  auto f = a->Compile("counter", counter);
  ASSERT_TRUE(f);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ok(a->Call(*f, std::span<const std::string>(), 100)), std::to_string(i));
  auto b = newVM();
  EXPECT_EQ(ok(run(*b, counter)), "1");
}

// Runs of one script share its compile and each gets hot enough for machine
// code; none sees what an earlier one changed in its global or built-ins.
TEST(VM, RunsOfOneScriptSeeNothingOfEachOther) {
  const char* code = R"((function(){
    const seen = [typeof globalThis.mark, typeof Array.prototype.extra, [1, 2].map((x) => x * 2).join(),
                  ({}).polluted, JSON.stringify({a: 1})];
    globalThis.mark = 1;
    Array.prototype.extra = 1;
    Array.prototype.map = function () { return ['changed'] };
    Object.prototype.polluted = true;
    JSON.stringify = () => 'changed';
    let n = 0;
    for (let i = 0; i < 50000; ++i) n += [i].map((x) => x).length;
    return seen.concat(n);
  }))";
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    auto vm = newVM();
    EXPECT_EQ(ok(run(*vm, code)), R"(["undefined","undefined","2,4",null,"{\"a\":1}",50000])");
  }
}

TEST(VM, ResultsAndFailures) {
  struct Case {
    const char* code;
    const char* want;  // the result, or the failure text
    Failure::Kind kind = Failure::Kind::Exception;
  } cases[] = {
      {"(function(){ return {b: [1, 'x'], a: undefined, f(){} } })", R"({"b":[1,"x"]})"},
      {"(function(){ return undefined })", "none"},
      {"(function(){ return () => 1 })", "none"},
      {"(function(){ class A { get v() { return 2 } }; const x = new A(); return x.v })", "2"},
      {"(function(){ let o = {}; o.o = o; return o })", "TypeError: cyclic object value"},
      {"(function(){ throw 'text' })", "text"},
      {"(function(){ throw {toString() { return 'mine' }} })", "mine"},
      {"(function(){ return 1 ", "SyntaxError: missing } after function body (line 1, column 23)",
       Failure::Kind::Syntax},
      {"(function(){}), 5", "the script does not evaluate to a function"},
      // The interpreter's UTF-8 tokenizer never returned from these.
      {"(function(){ return 1_\u00e9 })",
       "SyntaxError: underscore can appear only between digits, not after the last digit in a number (line 1, column 24)",
       Failure::Kind::Syntax},
      {"(function(){ return 0x15_\u2028 })",
       "SyntaxError: underscore can appear only between digits, not after the last digit in a number (line 1, column 27)",
       Failure::Kind::Syntax},
      {"(function(){ const caf\u00e9_\u00e9t\u00e9 = 'x\u00e9_\u00e9'; return caf\u00e9_\u00e9t\u00e9 })",
       "\"x\u00e9_\u00e9\""},
      {"(function f(){ return f() })", "InternalError: too much recursion"},
      {"(function(){ return 'x'.repeat(2000) })", "value larger than 1000 bytes", Failure::Kind::Limit},
      {"(function(){ return 'x'.repeat(998) + '\\u00e9' })", "value larger than 1000 bytes", Failure::Kind::Limit},
      {"(function(){ return ['a\\u00e9', '\\u{1F600}b', '\\ud800', 'x'.repeat(9)] })",
       "[\"a\u00e9\",\"\U0001F600b\",\"\\ud800\",\"xxxxxxxxx\"]"},
  };
  auto vm = newVM();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = run(*vm, c.code, {}, 1000);
    if (r) {
      EXPECT_EQ(r->value_or("none"), c.want);
    } else {
      EXPECT_EQ(r.error().Text, c.want);
      EXPECT_EQ(r.error().What, c.kind);
    }
  }
  // No limit is no limit.
  EXPECT_EQ(ok(run(*vm, "(function(){ return {a: ['x']} })", {}, SIZE_MAX)), R"({"a":["x"]})");
  // A result of exactly the limit passes.
  EXPECT_EQ(ok(run(*vm, "(function(){ return 'x'.repeat(996) + '\\u00e9' })", {}, 1000)),
            "\"" + std::string(996, 'x') + "\u00e9\"");
  expectHealthy();
}

// A result and a host function's argument cross as the text JSON.stringify
// gives, whatever the value holds; getters run once, as for JSON.stringify.
TEST(VM, ValuesCrossAsJSONStringifyWritesThem) {
  struct Case {
    const char* name;
    const char* value;  // an expression, evaluated afresh for each crossing
    const char* want;   // null: 300 brackets either side of a 0
  } cases[] = {
      {"plain data", "({a: 1, b: 'x', c: [1, 2.5, -0, NaN, -Infinity, null, true], d: {}, e: []})",
       R"({"a":1,"b":"x","c":[1,2.5,0,null,null,null,true],"d":{},"e":[]})"},
      {"numbers", "[1e21, 1e-7, 0.1 + 0.2, 2 ** 31, -(2 ** 31), 123456789012, 5e-324]",
       "[1e+21,1e-7,0.30000000000000004,2147483648,-2147483648,123456789012,5e-324]"},
      {"left out", "({u: undefined, s: Symbol(), x: [undefined, Symbol()], z: 1})", R"({"x":[null,null],"z":1})"},
      {"functions", "({f() {}, a: [() => 1], z: 1})", R"({"a":[null],"z":1})"},
      {"key order", "({z: 1, 2: 'two', 1: 'one', a: 2})", R"({"1":"one","2":"two","z":1,"a":2})"},
      {"escapes", R"(['"\\\b\f\n\r\t\u0001\u001f\u007f\u2028', '\u00e9\u4e2d', '\ud800', 'a\udc00', '\ud83d\ude00'])",
       "[\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xe2\x80\xa8\",\"\xc3\xa9\xe4\xb8\xad\",\"\\ud800\",\"a\\udc00\","
       "\"\xf0\x9f\x98\x80\"]"},
      {"escaped keys", R"({'a"b\n': 1, '\u00e9': 2})", "{\"a\\\"b\\n\":1,\"\xc3\xa9\":2}"},
      {"getter runs once", "(() => { let n = 0; return {a: 1, get g() { return ++n }, b: [2]} })()",
       R"({"a":1,"g":1,"b":[2]})"},
      {"getter on an element", "(() => { let n = 0; const a = [1, 2]; "
                               "Object.defineProperty(a, 1, {get() { return ++n }, enumerable: true}); return a })()",
       "[1,1]"},
      {"toJSON", "({a: {toJSON(k) { return 'at ' + k }}, d: new Date(0)})",
       R"({"a":"at a","d":"1970-01-01T00:00:00.000Z"})"},
      {"class instances", "(() => { class A { toJSON() { return 'A' } }; return [new A(), new (class { constructor() "
                          "{ this.x = 1 } })()] })()",
       R"(["A",{"x":1}])"},
      {"no prototype", "Object.assign(Object.create(null), {a: 1})", R"({"a":1})"},
      {"hole", "[1, , 3]", "[1,null,3]"},
      {"array with names", "Object.assign([1, 2], {x: 3})", "[1,2]"},
      {"proxy", "new Proxy({a: 1}, {get: (t, k) => k === 'a' ? 2 : t[k]})", R"({"a":2})"},
      {"boxed", "[new Number(1), new String('s'), new Boolean(false), Object(Symbol())]", R"([1,"s",false,{}])"},
      {"other classes", "[new Map([[1, 2]]), new Uint8Array(2), /x/, new Error('e')]", R"([{},{"0":0,"1":0},{},{}])"},
      {"deep", "(() => { let v = 0; for (let i = 0; i < 300; ++i) v = [v]; return v })()", nullptr},
      {"shared", "(() => { const o = {a: 'x'}; return [o, {o}, o] })()", R"([{"a":"x"},{"o":{"a":"x"}},{"a":"x"}])"},
  };
  const std::string deep = std::string(300, '[') + "0" + std::string(300, ']');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = c.want ? c.want : deep;
    auto vm = newVM();
    std::string taken = "not called", own = "not called";
    vm->DefineFunction("take", [&](Args& a) {
      auto j = a.JSON(0, 1 << 20);
      taken = j ? j->value_or("none") : "failed";
      return Reply::Undefined();
    });
    vm->DefineFunction("own", [&](Args& a) {
      own = a.Text(0).value_or("failed");
      return Reply::Undefined();
    });
    EXPECT_EQ(ok(run(*vm, std::string("(function(){ return ") + c.value + " })")), want);
    EXPECT_EQ(ok(run(*vm, std::string("(function(){ take(") + c.value + ") })")), "none");
    EXPECT_EQ(taken, want);
    EXPECT_EQ(ok(run(*vm, std::string("(function(){ own(JSON.stringify(") + c.value + ")) })")), "none");
    EXPECT_EQ(own, want) << "the script's own stringify";
  }
}

// Prototypes a script changed are seen as JSON.stringify sees them.
TEST(VM, ChangedPrototypesCrossAsJSONStringifyWritesThem) {
  struct Case {
    const char* change;
    const char* value;
    const char* want;
  } cases[] = {
      {"Object.prototype.toJSON = function () { return 'o' }", "[{a: 1}, 2]", R"("o")"},
      {"Array.prototype.toJSON = function () { return 'a' }", "{x: [1]}", R"({"x":"a"})"},
      {"Array.prototype[1] = 'inherited'", "[0, , 2]", R"([0,"inherited",2])"},
      {"Object.defineProperty(Object.prototype, 'toJSON', {get() { return undefined }})", "{a: [1]}",
       R"({"a":[1]})"},
      {"Object.setPrototypeOf(Array.prototype, {toJSON() { return 'p' }})", "[[1]]", R"("p")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    auto vm = newVM();
    EXPECT_EQ(ok(run(*vm, std::string("(function(){ ") + c.change + "; return " + c.value + " })")), c.want);
  }
}

// Promise jobs run inside the call, before its result is taken; a returned
// promise is awaited; what is still pending when the call ends is dropped.
// A value written straight into the heap is the one its JSON text parses to,
// also where its strings repeat, come from a buffer the caller reuses, or
// outlast collections that move them (the value is larger than the young
// generation).
TEST(VM, WrittenValueIsWhatItsTextParsesTo) {
  // Within the default cap both ways: the value is 4 MB of text, and so is
  // the string it comes back as.
  auto vm = newVM();
  auto f = vm->Compile("probe", "(function(x){ return JSON.stringify(x) })");
  ASSERT_TRUE(f);
  const std::string texts[] = {"open", "gift", "", "\xC3\xA4", "bad \xFF", std::string(40, 'a'), "eu", "open "};
  for (int count : {50, 100000}) {
    SCOPED_TRACE(count);
    std::string json = "[";
    for (int i = 0; i < count; ++i) {
      if (i) json += ',';
      const std::string& t = texts[i % std::size(texts)];
      json += i % 3 == 0 ? "\"" + std::string(100, 's') + std::to_string(i) + "\"" : t == "bad \xFF" ? "\"bad \uFFFD\"" : "\"" + t + "\"";
    }
    json += "]";
    Arg written{"null", [&](ValueWriter& w) {
                  std::string buf;  // one buffer for every string, as a decoder might have it
                  w.BeginArray();
                  for (int i = 0; i < count; ++i) {
                    buf = i % 3 == 0 ? std::string(100, 's') + std::to_string(i) : texts[i % std::size(texts)];
                    w.String(buf);
                  }
                  w.EndArray();
                  return true;
                }};
    Arg text{json, nullptr};
    auto viaHeap = vm->Call(*f, std::span(&written, 1), size_t(64) << 20);
    auto viaText = vm->Call(*f, std::span(&text, 1), size_t(64) << 20);
    ASSERT_TRUE(viaHeap) << viaHeap.error().Text;
    ASSERT_TRUE(viaText) << viaText.error().Text;
    EXPECT_EQ(**viaHeap, **viaText);
  }
}

TEST(VM, PromiseJobsRunInsideTheCall) {
  struct Case {
    const char* name;
    const char* code;
    const char* want;  // the result, or "failed: " and the failure text
  } cases[] = {
      {"resolved then", "(function(m){ Promise.resolve().then(() => 1); return m })", R"({"a":1})"},
      {"chain of then", "(function(m){ const seen = []; Promise.resolve(1).then((x) => x + 1).then((x) => seen.push(x))"
                        ".then(() => { m.seen = seen }); return m })", R"({"a":1,"seen":[2]})"},
      {"async IIFE with await", "(function(m){ (async () => { await null; m.b = await 2 })(); return m })",
       R"({"a":1,"b":2})"},
      {"rejected, unhandled", "(function(m){ Promise.reject(new Error('nobody listens')); return m })", R"({"a":1})"},
      {"returned async function", "(function(m){ return (async () => { await null; m.b = 2; return m })() })",
       R"({"a":1,"b":2})"},
      {"returned rejection", "(function(m){ return (async () => {\n await null\n throw new Error('late')\n })() })",
       "failed: Error: late"},
      {"returned rejection of a value", "(function(m){ return Promise.reject('plain') })", "failed: plain"},
      {"pending at the end", "(function(m){ new Promise(() => {}).then(() => { m.never = 1 }); return m })",
       R"({"a":1})"},
      {"returned, never settles", "(function(m){ return new Promise(() => {}) })",
       "failed: Error: the returned promise never settles: no job is left that could settle it"},
      {"thenable", "(function(m){ return Promise.resolve({then(ok) { ok(7) }}) })", "7"},
  };
  auto vm = newVM();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ok(run(*vm, c.code, {R"({"a":1})"})), c.want);
  }
  // A rejection carries the position of its throw.
  auto late = run(*vm, cases[5].code, {"{}"});
  ASSERT_FALSE(late);
  ASSERT_FALSE(late.error().Stack.empty());
  EXPECT_EQ(late.error().Stack[0].Line, 3);
  // Jobs queued while the script is evaluated run then too.
  EXPECT_EQ(ok(run(*vm, "globalThis.early = 0; Promise.resolve().then(() => { early = 1 }); (function(){ return early })")),
            "1");
  expectHealthy();
}

// A job loop that never ends is stopped like any endless loop, and so is one
// that grows the queue without bound; the thread runs on.
TEST(VM, EndlessPromiseJobsAreStopped) {
  {
    auto vm = newVM();
    auto f = vm->Compile("jobs", "(function(){ const f = () => Promise.resolve().then(f); f(); return 1 })");
    ASSERT_TRUE(f);
    std::jthread stopper([&] {
      std::this_thread::sleep_for(200ms);
      vm->Interrupt();
    });
    auto r = vm->Call(*f, std::span<const std::string>(), 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "cancelled");
  }
  {
    auto vm = newVM({.HeapCap = 32 << 20});
    auto r = run(*vm, "(function(){ const f = () => { Promise.resolve().then(f); Promise.resolve().then(f) }; f() })");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text, "script memory limit of 32 MB exceeded");
  }
  expectHealthy();
}

TEST(VM, HostFunctionsThrowPlainErrors) {
  auto vm = newVM();
  vm->DefineObject("host", {{"echo",
                             [](Args& a) {
                               auto j = a.JSON(0, 10);
                               if (!j)
                                 return j.error() == Args::JSONError::TooLarge ? Reply::Throw("too large")
                                                                               : Reply::Rethrow();
                               return Reply::JSON(j->value_or("null"));
                             }},
                            {"fail", [](Args&) { return Reply::Throw("store.set: too big"); }},
                            {"cut", [](Args& a) { return Reply::String(a.JSON(0, 4, true)->value_or("-")); }}});
  EXPECT_EQ(ok(run(*vm, R"((function(){
    try { host.fail() } catch (e) { return [String(e), e.message, e instanceof Error, host.echo({a: 1})] }
  }))")),
            R"(["store.set: too big","store.set: too big",true,{"a":1}])");
  EXPECT_EQ(ok(run(*vm, "(function(){ return [host.echo(), host.cut([1,2,3,4,5])] })")), R"([null,"[1,2,"])");
  // The cut falls on the first byte past the limit, whatever precedes it.
  EXPECT_EQ(ok(run(*vm, "(function(){ return [host.cut(['\\u00e9', 'abc']), host.cut(['\\u{1F600}'])] })")),
            "[\"[\\\"\u00e9\\\"\",\"[\\\"\U0001F600\"]");
  auto thrown = run(*vm, "(function(){\n  host.fail()\n})");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().Text, "store.set: too big");
  ASSERT_GE(thrown.error().Stack.size(), 1u);
  EXPECT_EQ(thrown.error().Stack[0].Script, "test");
  EXPECT_EQ(thrown.error().Stack[0].Line, 2);
  auto big = run(*vm, "(function(){ return host.echo('x'.repeat(100)) })");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text, "too large");
}

TEST(VM, EndlessLoopIsInterrupted) {
  auto vm = newVM();
  auto f = vm->Compile("loop", "(function(){ while (true) {} })");
  ASSERT_TRUE(f);
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    vm->Interrupt();
  });
  auto r = vm->Call(*f, std::span<const std::string>(), 100);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What, Failure::Kind::Interrupted);
  EXPECT_EQ(r.error().Text, "cancelled");
  stopper.join();
  vm.reset();
  expectHealthy();
}

TEST(VM, MemoryCapEndsTheRun) {
  const size_t cap = 32 << 20;
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"array", "(function(){ let a = [1]; while (true) a = a.concat(a) })"},
      {"objects", "(function(){ let a = []; while (true) a.push({x: a.length, s: 'k' + a.length}) })"},
      {"caught", "(function(){ let a = []; while (true) { try { a.push(new Array(1e5).fill(1)) } catch (e) {} } })"},
      // Buffers live outside the collected heap; every page is touched.
      {"buffer", "(function(){ const u = new Uint8Array(new ArrayBuffer(2 ** 29)); "
                 "for (let i = 0; i < u.length; i += 4096) u[i] = 1; return 1 })"},
      {"filled", "(function(){ return new Float64Array(2 ** 26).fill(1).length })"},
      {"copied", "(function(){ return new Uint8Array(2 ** 29).slice().length })"},
      {"held", "(function(){ const a = []; for (let i = 0; i < 512; ++i) a.push(new Uint8Array(1 << 20).fill(1)); "
               "return a.length })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::test::PeakGrowth peak;
    auto vm = newVM({.HeapCap = cap});
    auto r = run(*vm, c.code);
    size_t grown = peak.Bytes();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What, Failure::Kind::Memory);
    EXPECT_EQ(r.error().Text, "script memory limit of 32 MB exceeded");
    // Room for the sanitizer's quarantine of freed blocks (16 MB).
    EXPECT_LT(grown, cap + (32 << 20)) << "grew by " << (grown >> 20) << " MB";
    vm.reset();
    expectHealthy();
  }
}

// Single built-ins that grow one value far past the cap in one step are
// refused at the allocation that would pass it: the process grows by little
// more than the cap, whatever the form.
TEST(VM, NoSingleBuiltInPassesTheCap) {
  const size_t cap = 64 << 20;
  struct Case {
    const char* name;
    const char* code;
  } cases[] = {
      {"filled array", "(function(){ return new Array(2 ** 27).fill(1.5).length })"},
      {"array from", "(function(){ return Array.from({length: 2 ** 26}).length })"},
      {"flat", "(function(){ const a = new Array(2 ** 12).fill(new Array(2 ** 15).fill(1)); return a.flat().length })"},
      {"copy within", "(function(){ return new Uint8Array(2 ** 31 - 16).copyWithin(0, 1).length })"},
      {"string repeat", "(function(){ return 'ab'.repeat(2 ** 27).indexOf('c') })"},
      {"string join", "(function(){ return new Array(2 ** 22).join('abcdefghijklmnop').length })"},
      {"typed array", "(function(){ return new Float64Array(2 ** 27).length })"},
      {"array buffer", "(function(){ return new ArrayBuffer(2 ** 30).byteLength })"},
      {"buffer slice", "(function(){ return new ArrayBuffer(2 ** 25).slice(0).slice(0).slice(0).byteLength })"},
      {"typed from", "(function(){ return Float64Array.from({length: 2 ** 26}, (_, i) => i).length })"},
      {"array concat", "(function(){ const a = new Array(2 ** 23).fill(1); return a.concat(a, a, a).length })"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kr::test::PeakGrowth peak;
    auto vm = newVM({.HeapCap = cap});
    auto r = run(*vm, c.code);
    const size_t grown = peak.Bytes();
    EXPECT_LT(grown, cap + (16 << 20)) << "grew by " << (grown >> 20) << " MB";
    EXPECT_EQ(r ? "ended well" : r.error().Text, "script memory limit of 64 MB exceeded");
    EXPECT_TRUE(!r && r.error().What == Failure::Kind::Memory);
    vm.reset();
    expectHealthy();
  }
}

// What stays within the cap is never refused, however large its blocks
// and whatever the run held before them.
TEST(VM, LargeValuesWithinTheCapPass) {
  const size_t cap = 64 << 20;
  std::string longText;
  for (int i = 0; i < (1 << 21); ++i) longText += "ab";
  struct Case {
    const char* name;
    const char* code;
    std::string want;
  } cases[] = {
      {"two buffers", "(function(){ const a = new Uint8Array(20 << 20).fill(1); const b = new Uint8Array(30 << 20).fill(2); "
                      "return a[5] + b[7] })", "3"},
      {"held, then more", "(function(){ globalThis.keep = new Float64Array(2 ** 21).fill(1); "
                          "return Array.from({length: 2 ** 21}, (_, i) => i).length + keep.length })", "4194304"},
      {"flat string", "(function(){ return 'ab'.repeat(2 ** 24).indexOf('c') })", "-1"},
      {"pushed array", "(function(){ const a = []; for (let i = 0; i < 3e6; ++i) a.push(i * 0.5); return a.length })",
       "3000000"},
      // The result's text is written as it is read, not quoted into a
      // buffer of six two-byte characters for each of the string's 4 M.
      {"long string in the result", "(function(){ return {s: 'ab'.repeat(2 ** 21), n: 1} })",
       R"({"s":")" + longText + R"(","n":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 3; ++i) {  // the thread's earlier runs hold nothing against the next
      auto vm = newVM({.HeapCap = cap});
      const std::string got = ok(run(*vm, c.code, {}, size_t(16) << 20));
      EXPECT_TRUE(got == c.want) << got.substr(0, 200);
    }
  }
}

// Whatever ends a run (its cap, an interrupt, its return), what it held is
// given back when it ends, so that many runs cost no more than none.
TEST(VM, EveryEndGivesTheMemoryBack) {
  const size_t cap = 64 << 20;
  const char* hold = "const a = []; for (let i = 0; i < 48; ++i) a.push(new Uint8Array(1 << 20).fill(1));";
  struct Case {
    const char* name;
    std::string code;
    Failure::Kind kind;  // Limit: the run ends well
  } cases[] = {
      {"over the cap", "(function(){ const u = new Uint8Array(2 ** 29); for (let i = 0; i < u.length; i += 4096) u[i] = 1 })",
       Failure::Kind::Memory},
      {"interrupted", std::string("(function(){ ") + hold + " globalThis.held = a; stopMe(); while (true) {} })",
       Failure::Kind::Interrupted},
      {"returned", std::string("(function(){ ") + hold + " globalThis.held = a; return a.length })",
       Failure::Kind::Limit},
  };
  expectHealthy();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = kr::test::ResidentBytes();
    for (int i = 0; i < 10; ++i) {
      auto vm = newVM({.HeapCap = cap});
      VM* m = vm.get();
      vm->DefineFunction("stopMe", [m](Args&) {
        m->Interrupt();  // takes effect once the script spins
        return Reply::Undefined();
      });
      auto f = vm->Compile("hold", c.code);
      ASSERT_TRUE(f) << f.error().Text;
      auto r = vm->Call(*f, std::span<const std::string>(), 100);
      if (c.kind == Failure::Kind::Limit) {
        EXPECT_TRUE(r) << r.error().Text;
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().What, c.kind);
      }
      vm.reset();
      // Room for what the allocator and the sanitizer's quarantine keep.
      const size_t after = kr::test::ResidentBytes();
      ASSERT_LT(after, before + (32 << 20)) << "run " << i << " left " << ((after - before) >> 20) << " MB";
    }
  }
}

TEST(VM, NestedRunIsInterruptedByItsOwnDeadline) {
  auto outer = newVM();
  std::string inner;
  outer->DefineFunction("nested", [&](Args&) {
    auto vm = newVM();
    std::jthread stopper([&] {
      std::this_thread::sleep_for(100ms);
      vm->Interrupt();
    });
    inner = ok(run(*vm, "(function(){ while (true) {} })"));
    return Reply::String("back");
  });
  EXPECT_EQ(ok(run(*outer, "(function(){ const r = nested(); return r + ' again' })")), R"("back again")");
  EXPECT_EQ(inner, "failed: cancelled");

  outer.reset();
  std::vector<std::unique_ptr<VM>> stack;
  for (int i = 0; i < kMaxNesting; ++i) stack.push_back(newVM());
  EXPECT_FALSE(VM::New());
}

}  // namespace
}  // namespace kr::js
