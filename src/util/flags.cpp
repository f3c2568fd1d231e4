/*
 * Fills variables owned by the caller from command-line options. Registering an option writes its
 * default into the variable at once and records the address, so the variable must outlive the
 * parse. Parse looks up each option by name and hands its text to set, which converts it by kind
 * and overwrites the default. Given and Usage read the same records, Given being meaningful only
 * after Parse.
 */
#include "util/flags.h"

#include <algorithm>
#include <charconv>

namespace kr {

const Error ErrHelp = Error::Plain("flag: help requested");

bool ParseBool(std::string_view s, bool& out) {
  static constexpr std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(yes), std::end(yes), s) != std::end(yes)) return out = true, true;
  if (std::find(std::begin(no), std::end(no), s) != std::end(no)) return out = false, true;
  return false;
}

// Strips sign and base prefix by hand, since from_chars handles neither for an unsigned value. The
// magnitude is read as unsigned so that the lowest int64_t fits; out is written only on success.
bool ParseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size check keeps a lone "0" decimal. "010" is read in base 8 and gives 8, while "08" fails
  // because 8 is no octal digit.
  if (s.size() > 1 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') base = 16, s.remove_prefix(2);
    else if (p == 'o' || p == 'O') base = 8, s.remove_prefix(2);
    else if (p == 'b' || p == 'B') base = 2, s.remove_prefix(2);
    else base = 8, s.remove_prefix(1);
  }
  // Catches "", "-" and a bare prefix such as "0x".
  if (s.empty()) return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Requires the whole text to be consumed, so "12k" is rejected.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (neg) {
    // The negative side reaches one further: 9223372036854775808 is accepted here, and 0 - v wraps
    // to the bit pattern of INT64_MIN.
    if (v > uint64_t(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

void FlagSet::Bool(std::string name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Bool, target, def ? "true" : "false", std::move(usage)});
}

void FlagSet::String(std::string name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The default has already been copied to the target, so it can be moved here.
  flags_.push_back({std::move(name), Kind::String, target, std::move(def), std::move(usage)});
}

void FlagSet::Int(std::string name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_.push_back({std::move(name), Kind::Int, target, std::to_string(def), std::move(usage)});
}

// With duplicate names the first registration wins. The pointer goes into flags_, so a later
// registration may invalidate it.
FlagSet::Flag* FlagSet::find(std::string_view name) {
  for (auto& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Given(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f.name == name) return f.given;
  }
  return false;
}

Result<void> FlagSet::set(Flag& f, std::string_view value) {
  auto invalid = [&](std::string_view why) {
    return Fail(Error::Plain("invalid value \"" + std::string(value) + "\" for flag -" + f.name + ": " +
                             std::string(why)));
  };
  switch (f.kind) {
    case Kind::Bool: {
      bool b;
      if (!ParseBool(value, b)) return invalid("parse error");
      *static_cast<bool*>(f.target) = b;
      break;
    }
    case Kind::String:
      *static_cast<std::string*>(f.target) = std::string(value);
      break;
    case Kind::Int: {
      int64_t v;
      if (!ParseInt(value, v)) return invalid("parse error");
      *static_cast<int64_t*>(f.target) = v;
      break;
    }
  }
  // Reached only after a successful conversion; a rejected value leaves both target and mark
  // unchanged.
  f.given = true;
  return {};
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" counts as an ordinary argument and stays in the leftovers.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string_view body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail(Error::Plain("bad flag syntax: " + std::string(a)));
    }
    std::string_view name = body, value;
    bool hasValue = false;
    if (auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Checked after the lookup, so a registered "h" or "help" takes precedence.
      if (name == "h" || name == "help") return Fail(ErrHelp);
      return Fail(Error::Plain("flag provided but not defined: -" + std::string(name)));
    }
    // A boolean never consumes the next argument: in "-v false", v becomes true and "false" ends
    // the options.
    if (f->kind == Kind::Bool) {
      KR_TRY(set(*f, hasValue ? value : "true"));
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail(Error::Plain("flag needs an argument: -" + std::string(name)));
      // Taken even if it starts with a dash, so "-n -5" gives -5.
      value = args[++i];
    }
    KR_TRY(set(*f, value));
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name;
    if (f->kind == Kind::String) out += " string";
    if (f->kind == Kind::Int) out += " int";
    out += "\n    \t" + f->usage;
    // Defaults of false, 0 or empty text are left out of the listing.
    bool zero = (f->kind == Kind::Bool && f->defText == "false") || (f->kind == Kind::String && f->defText.empty()) ||
                (f->kind == Kind::Int && f->defText == "0");
    if (!zero) {
      out += f->kind == Kind::String ? " (default \"" + f->defText + "\")" : " (default " + f->defText + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace kr
