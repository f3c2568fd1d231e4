// The differential table against Django's own template tests: every case of
// django_suite.json (written by bench/tmpl_django_suite.py from Django's
// engine) renders here, and a disagreement fails unless the list below names
// it as deliberate, with its reason. A case that agrees while listed fails
// too, so that the list stays true.
#include <boost/json.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tmpl_cases.h"

namespace kr::tmpl::test {
namespace {

// Where the engine deliberately differs from Django, by file and test.
const std::map<std::string, std::string, std::less<>>& deliberate() {
  // The engine's own text of values: lists "[a b]", true/false, nil empty.
  const std::string text = "values print in the engine's own text form";
  const std::string times = "times always carry their zone offset: there are no naive times to mix";
  const std::string exprs = "output tags take the engine's expressions (operators, parentheses)";
  const std::string names = "names that begin with a digit are numbers";
  static const std::map<std::string, std::string, std::less<>> m{
      {"test_add.test_add05", text},
      {"test_add.test_add06", text},
      {"test_make_list.test_make_list01", text},
      {"test_make_list.test_make_list02", text},
      {"test_make_list.test_make_list03", text},
      {"test_make_list.test_make_list04", text},
      {"test_builtins.test_builtins01", text},
      {"test_builtins.test_builtins02", text},
      {"test_builtins.test_builtins03", text},
      {"test_timesince.test_timesince15", times},
      {"test_timesince.test_timesince16", times},
      {"test_timeuntil.test_aware_naive_type_error", times},
      {"test_timeuntil.test_naive_aware_type_error", times},
      {"test_json_script.test_basic", "compact JSON with the same escapes"},
      {"test_basic.test_basic_syntax12", "attributes that begin with an underscore are read (stored JSON keys such as _id)"},
      {"test_basic.test_basic_syntax13", exprs},
      {"test_basic.test_basic_syntax14", exprs},
      {"test_basic.test_basic_syntax21", "an unclosed {{ is refused at its position, not printed"},
      {"test_basic.test_basic_syntax22", "an unclosed {{ is refused at its position, not printed"},
      {"test_basic.test_basic_syntax24", "a tag may span lines"},
      {"test_basic.test_basic_syntax30", names},
      {"test_basic.test_basic_syntax31", names},
      {"test_basic.test_basic_syntax32", names},
      {"test_basic.test_basic_syntax33", names},
      {"test_basic.test_basic_syntax34", names},
      {"test_if_equal.test_ifequal_numeric06", "numbers are written with a digit before the point"},
      {"test_if_equal.test_ifequal_numeric07", "numbers are written with a digit before the point"},
      {"test_include.test_include04", "an included template that does not exist is refused when the template is parsed"},
      {"test_invalid_string.test_invalidstr02", "a missing variable and None are the one nil"},
  };
  // Each call hands back the same static map by reference. The suite test compares an iterator
  // from one call with end() of another, which is valid only because both belong to one container.
  return m;
}

// Turns one JSON value of the table into a template value, calling itself for array elements and
// object members. What JSON can't write directly comes as an object whose single key starts with a
// dollar sign: {"$safe": "x"} gives safe text, while {"a": 1}, or $safe beside a second key, stays
// a map.
Value fromTable(const boost::json::value& j) {
  namespace json = boost::json;
  switch (j.kind()) {
    case json::kind::null: return Value();
    case json::kind::bool_: return Value(j.get_bool());
    case json::kind::int64: return Value(j.get_int64());
    // Boost.JSON's parser yields uint64 only for integers above 9223372036854775807. They don't
    // fit a signed 64-bit integer, so they become the nearest double and may lose low digits.
    case json::kind::uint64: return Value(static_cast<double>(j.get_uint64()));
    case json::kind::double_: return Value(j.get_double());
    case json::kind::string: return Value(std::string(j.get_string()));
    case json::kind::array: {
      List l;
      for (const auto& e : j.get_array()) l.push_back(fromTable(e));
      return Value(std::move(l));
    }
    case json::kind::object: {
      const auto& o = j.get_object();
      if (o.size() == 1) {
        if (auto* s = o.if_contains("$safe")) return Value::Safe(std::string(s->as_string()));
        // JSON numbers can't be NaN or infinite, so floats can also come as text: three special
        // words are mapped here, and other texts, such as "1.5", go through strtod.
        if (auto* s = o.if_contains("$float")) {
          std::string t(s->as_string());
          if (t == "nan") return Value(std::nan(""));
          if (t == "inf") return Value(HUGE_VAL);
          if (t == "-inf") return Value(-HUGE_VAL);
          return Value(std::strtod(t.c_str(), nullptr));
        }
        if (auto* s = o.if_contains("$decimal")) {
          auto d = Decimal::Parse(std::string(s->as_string()));
          return d ? Value(*d) : Value(std::strtod(std::string(s->as_string()).c_str(), nullptr));
        }
        // In order: seconds since 1970 in UTC, nanoseconds, and the zone offset in seconds, so an
        // offset of 3600 shows a clock time one hour ahead of UTC.
        if (auto* s = o.if_contains("$time")) {
          const auto& a = s->as_array();
          return Value(Time{a[0].as_int64(), static_cast<int32_t>(a[1].as_int64()),
                            static_cast<int32_t>(a[2].as_int64())});
        }
      }
      Map m;
      for (const auto& [k, v] : o) m[std::string(k)] = fromTable(v);
      return Value(std::move(m));
    }
  }
  return Value();
}

struct Outcome {
  enum Kind { Out, ParseError, RenderError, Panic } kind;
  std::string text;
};

// Parses and renders one case in a set and loader of its own, so templates of one case can't be
// found by another. The clock is pinned to now, which keeps results that depend on the current
// time the same on any day.
Outcome run(const boost::json::object& c, Time now) {
  auto loader = std::make_shared<MapLoader>();
  for (const auto& [k, v] : c.at("templates").as_object()) loader->files[std::string(k)] = std::string(v.as_string());
  Options opt;
  opt.Clock = [now] { return now; };
  auto set = Set::New("t", loader, opt);
  // A case brings its main template either as source text or as a name. A name is looked up
  // through the loader filled above, so it has to be among the case's templates.
  auto t = c.contains("source") ? set->FromString(std::string(c.at("source").as_string()))
                                : set->FromName(std::string(c.at("name").as_string()));
  if (!t) return {Outcome::ParseError, t.error().Message()};
  Map vars;
  // The table's vars must be an object that converts to a map. It is copied here, before the
  // temporary Value ends with the statement. A case without vars still executes, with an empty
  // map.
  if (auto* v = c.if_contains("vars")) vars = *fromTable(*v).AsMap();
  auto out = t.value()->Execute(vars);
  if (!out) {
    const std::string& m = out.error().Message();
    // A panic arrives as an ordinary error and is told apart by its message alone, so that a crash
    // isn't mistaken for an error Django raises as well.
    return {m.find("template panic") != std::string::npos ? Outcome::Panic : Outcome::RenderError, m};
  }
  return {Outcome::Out, *out};
}

// Whether our outcome agrees with Django's. A template Django refuses to
// load must fail to parse here; an error Django raises while rendering may
// come from either step.
bool agrees(const boost::json::object& want, const Outcome& got, bool loadOnly) {
  // Checked first, or a panic would count as agreement wherever a render error, or merely a
  // successful load, is wanted.
  if (got.kind == Outcome::Panic) return false;
  if (want.contains("parse_error")) return got.kind == Outcome::ParseError;
  if (want.contains("load_error") || want.contains("render_error")) return got.kind != Outcome::Out;
  if (loadOnly || want.contains("loads")) return got.kind != Outcome::ParseError;
  return got.kind == Outcome::Out && got.text == want.at("out").as_string();
}

TEST(DjangoSuite, AgreesWithDjangosOwnTests) {
  std::ifstream in(KR_DJANGO_SUITE, std::ios::binary);
  ASSERT_TRUE(in) << KR_DJANGO_SUITE;
  std::stringstream s;
  s << in.rdbuf();
  auto doc = boost::json::parse(s.str()).as_object();
  // The clock comes from the table, not from the machine, so relative results don't change from
  // run to run.
  const auto& nowA = doc.at("now").as_object().at("$time").as_array();
  Time now{nowA[0].as_int64(), static_cast<int32_t>(nowA[1].as_int64()), static_cast<int32_t>(nowA[2].as_int64())};
  bool verbose = std::getenv("KR_DJANGO_SUITE_VERBOSE") != nullptr;

  std::map<std::string, std::pair<int, int>> byFile;  // agreed, counted
  int agreed = 0, counted = 0, panics = 0, uncounted = 0;
  for (const auto& cv : doc.at("cases").as_array()) {
    const auto& c = cv.as_object();
    std::string file(c.at("file").as_string()), name(c.at("test").as_string());
    const auto& want = c.at("want").as_object();
    Outcome got = run(c, now);
    // Reported before the uncounted check below, so a panic fails the test even in a case whose
    // text isn't compared; being listed as deliberate doesn't excuse it either.
    if (got.kind == Outcome::Panic) {
      ++panics;
      ADD_FAILURE() << file << "." << name << ": " << got.text;
    }
    // Random text and dates in Django's format letters: rendered, for
    // crashes, but not compared.
    if (c.contains("uncounted")) {
      ++uncounted;
      continue;
    }
    // A case without vars is judged on loading alone, unless it wants an error: run still executes
    // it with an empty map, and whatever that prints is ignored.
    bool ok = agrees(want, got, !c.contains("vars"));
    auto& f = byFile[file];
    ++f.second;
    ++counted;
    if (ok) ++f.first, ++agreed;
    auto listed = deliberate().find(file + "." + name);
    if (ok && listed != deliberate().end()) ADD_FAILURE() << name << " agrees now: take it off the list";
    if (!ok && listed == deliberate().end()) {
      ADD_FAILURE() << file << "." << name << ": want " << boost::json::serialize(want) << "\n  got "
                    << (got.kind == Outcome::Out ? "out" : "error") << " \"" << got.text << "\"";
    }
    if (!ok && verbose) std::cout << "differs " << file << "." << name << "\n";
  }
  // Listed differences count as disagreements in these figures, so a passing run can still print a
  // file at less than its full count.
  for (const auto& [file, f] : byFile)
    if (verbose || f.first != f.second) std::cout << "  " << file << ": " << f.first << "/" << f.second << "\n";
  std::cout << "agreement with Django " << doc.at("django").as_string() << ": " << agreed << "/" << counted
            << " (" << uncounted << " cases not compared), template panics: " << panics << "\n";
  EXPECT_EQ(panics, 0);
}

}  // namespace
}  // namespace kr::tmpl::test
