/*
 * Converts between the text of a CSV cell and JSON values, and guesses field types and names for
 * new columns. convertValue picks a parser by field type and answers with a value, a warning that
 * leaves the row usable, or a failure. inferType tries the same number, yes/no and date parsers on
 * a column's cells, so a type it picks that way fits the later conversion. References go through
 * RefLookup, which keeps one text-to-ID map per collection for as long as the object lives.
 * csvRawValue and csvValue go the other way, from JSON to cell text.
 */
#include "collections/csv_values.h"
#include "collections/errors.h"

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <charconv>
#include <cmath>
#include <vector>

#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "store/collections.h"
#include "store/files.h"
#include "store/imports.h"
#include "util/csv.h"
#include "util/json_canonical.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::collections {

namespace json = boost::json;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// False for empty text; the number patterns rely on this to refuse "1." and "-".
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }

std::string_view dropMinus(std::string_view s) { return s.starts_with('-') ? s.substr(1) : s; }

// ^-?(0|[1-9]\d*)(\.\d+)?$
bool plainNumber(std::string_view s) {
  s = dropMinus(s);
  std::string_view whole = s.substr(0, s.find('.'));
  // A leading zero is allowed only alone: "0" and "0.5" pass, "007" does not.
  if (!allDigits(whole) || (whole.size() > 1 && whole[0] == '0')) return false;
  // No point was found, so the whole part is all there is.
  if (whole.size() == s.size()) return true;
  return allDigits(s.substr(whole.size() + 1));
}

// ^-?\d{1,3}(<sep>\d{3})+(<frac>\d+)?$
bool groupedNumber(std::string_view s, char sep, char frac) {
  s = dropMinus(s);
  // The fraction is cut off first. "1.234,56" with '.' as separator leaves "1.234": one leading
  // digit and the group ".234".
  size_t f = s.find(frac);
  if (f != std::string_view::npos) {
    if (!allDigits(s.substr(f + 1))) return false;
    s = s.substr(0, f);
  }
  size_t first = s.find(sep);
  if (first == std::string_view::npos || first < 1 || first > 3 || !allDigits(s.substr(0, first))) return false;
  s.remove_prefix(first);
  // Each group takes four characters, the separator and three digits. "12.345.678" has ".345.678"
  // left, which is two groups; "1.23" has three characters left and fails.
  if (s.empty() || s.size() % 4 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 4)
    if (s[i] != sep || !allDigits(s.substr(i + 1, 3))) return false;
  return true;
}

// A decimal number with one optional sign; nothing outside the double range.
std::optional<double> readDouble(std::string_view s) {
  // from_chars accepts a minus but no plus, so the plus is removed here.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+') || s.starts_with("-+")) return std::nullopt;
  double v = 0;
  // Unlike strtod, from_chars ignores the locale, so the fraction sign is always a point. The
  // general format also takes exponents: "1e3" is 1000.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Text after the number, as in "12 kg", fails by the `end` test. from_chars would also read
  // "inf" and "nan", which JSON cannot hold, hence isfinite.
  if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::string without(std::string_view s, char c) {
  std::string out;
  for (char x : s)
    if (x != c) out += x;
  return out;
}

// ---- Dates ----

constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
// The order has no effect, as no weekday number is taken. In kMonths it does: position plus one is
// the month.
constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// A part the form does not contain stays 0, and dayExists refuses a month or day of 0.
struct DateParts {
  int Year = 0, Month = 0, Day = 0;
};

// Matches the whole of `s` against `form`, where %Y is a four-digit year,
// %y a two-digit one, %M/%D a two-digit month/day, %m/%d one of one or two
// digits, %T H:MM:SS with an optional fraction, %R H:MM, %Z "Z" or ±HH:MM,
// %z ±hhmm, %a a weekday, %b a month and %B a full month name (English, any
// case), %N a zone abbreviation; any other character stands for itself.
class DateForm {
 public:
  // Keeps only a view, so the text must outlive the object.
  explicit DateForm(std::string_view s) : s_(s) {}

  // Starts again from the first character on each call, so one object can try many forms. There is
  // no backtracking: each item takes what it can, and the first mismatch ends the attempt.
  std::optional<DateParts> match(std::string_view form) {
    i_ = 0;
    DateParts d;
    for (size_t k = 0; k < form.size(); ++k) {
      if (form[k] != '%') {
        if (i_ >= s_.size() || s_[i_] != form[k]) return std::nullopt;
        ++i_;
        continue;
      }
      bool ok = true;
      // Steps onto the letter after '%', so a form must not end in a lone '%'.
      switch (form[++k]) {
        case 'Y': ok = number(4, 4, d.Year); break;
        case 'y':
          ok = number(2, 2, d.Year);
          // "69" becomes 1969 and "68" becomes 2068.
          d.Year += d.Year >= 69 ? 1900 : 2000;
          break;
        case 'M': ok = number(2, 2, d.Month); break;
        case 'm': ok = number(1, 2, d.Month); break;
        case 'D': ok = number(2, 2, d.Day); break;
        case 'd': ok = number(1, 2, d.Day); break;
        case 'T': ok = clock(true); break;
        case 'R': ok = clock(false); break;
        case 'Z': ok = lit("Z") || offset(true); break;
        case 'z': ok = offset(false); break;
        case 'a': ok = name(kDays, 3, nullptr); break;
        case 'b': ok = name(kMonths, 3, &d.Month); break;
        case 'B': ok = name(kMonths, 0, &d.Month); break;
        case 'N': ok = letters(); break;
        default: return std::nullopt;
      }
      if (!ok) return std::nullopt;
    }
    // Leftover text is a mismatch, so "2024-01-02 10:30" is not taken for a bare date but goes on
    // to a form with a time.
    if (i_ != s_.size()) return std::nullopt;
    return d;
  }

 private:
  // Takes digits up to `max`; with fewer than `min` it leaves both the position and `out`
  // untouched.
  bool number(size_t min, size_t max, int& out) {
    size_t n = 0;
    int v = 0;
    while (n < max && i_ + n < s_.size() && isDigit(s_[i_ + n])) v = v * 10 + (s_[i_ + n++] - '0');
    if (n < min) return false;
    i_ += n;
    out = v;
    return true;
  }
  bool lit(std::string_view t) {
    if (!s_.substr(i_).starts_with(t)) return false;
    i_ += t.size();
    return true;
  }
  // The time is only checked for its form and range and then dropped, since the result is a day.
  bool clock(bool seconds) {
    int h = 0, m = 0, sec = 0;
    if (!number(1, 2, h) || !lit(":") || !number(2, 2, m) || h > 23 || m > 59) return false;
    if (!seconds) return true;
    if (!lit(":") || !number(2, 2, sec) || sec > 59) return false;
    // A point or comma counts as a fraction only with a digit behind it; otherwise it stays
    // unread, for the form to match or refuse.
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == ',') && i_ + 1 < s_.size() && isDigit(s_[i_ + 1])) {
      ++i_;
      while (i_ < s_.size() && isDigit(s_[i_])) ++i_;
    }
    return true;
  }
  // Checked but not applied: the date stays as written. "2024-01-01T00:30:00+02:00" gives
  // 2024-01-01, although that moment is still 2023 in UTC.
  bool offset(bool colon) {
    if (i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-')) return false;
    ++i_;
    int h = 0, m = 0;
    return number(2, 2, h) && (!colon || lit(":")) && number(2, 2, m) && h <= 23 && m <= 59;
  }
  // A name of `names` (the first `len` letters of it; 0: the whole name).
  template <size_t N>
  bool name(const std::string_view (&names)[N], size_t len, int* index) {
    for (size_t k = 0; k < N; ++k) {
      std::string_view want = len ? names[k].substr(0, len) : names[k];
      if (StartsWithFoldASCII(s_.substr(i_), want)) {
        i_ += want.size();
        // Weekdays pass no index; whether the weekday fits the date is not checked.
        if (index) *index = static_cast<int>(k) + 1;
        return true;
      }
    }
    return false;
  }
  bool letters() {
    size_t n = 0;
    while (i_ + n < s_.size() && ((s_[i_ + n] >= 'A' && s_[i_ + n] <= 'Z') || (s_[i_ + n] >= 'a' && s_[i_ + n] <= 'z')))
      ++n;
    i_ += n;
    return n > 0;
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool dayExists(const DateParts& d) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Comes before the table lookup, which needs a month from 1 to 12.
  if (d.Month < 1 || d.Month > 12 || d.Day < 1) return false;
  // 2000 and 2024 are leap years, 1900 is not.
  const bool leap = (d.Year % 4 == 0 && d.Year % 100 != 0) || d.Year % 400 == 0;
  return d.Day <= kLen[d.Month - 1] + (d.Month == 2 && leap ? 1 : 0);
}

std::string spellUmlauts(std::string_view s) {
  // Lowered first, so only the small umlauts have to be looked for below.
  std::string low = LowerUTF8(s), out;
  out.reserve(low.size());
  for (size_t i = 0; i < low.size(); ++i) {
    const std::string_view rest = std::string_view(low).substr(i);
    if (rest.starts_with("\xC3\xA4")) out += "ae";
    else if (rest.starts_with("\xC3\xB6")) out += "oe";
    else if (rest.starts_with("\xC3\xBC")) out += "ue";
    else if (rest.starts_with("\xC3\x9F")) out += "ss";
    else {
      out += low[i];
      continue;
    }
    // These letters take two bytes in UTF-8; this skips the second one.
    ++i;
  }
  return out;
}

// Expects lowered text. Bytes of other non-ASCII letters fail here, so callers lose them: "Café"
// becomes "caf" in normName.
bool nameChar(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }

Error valueErr(const ErrorCode& row, std::string_view what, std::string_view text) {
  return Error::Of(row, Quote(text) + " " + std::string(what), {{"value", ParamText(text)}});
}

// The whole text must be the number. A minus and leading zeros are accepted, while a plus or a
// value beyond 64 bits gives nothing.
std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Error noLinkedEntry(std::string_view text) {
  // Cut once, so the message and the parameter show the same text.
  const std::string cut = Truncate(text, 80);
  return Error::Of(kCSVNoLinkedEntry, "no linked entry for " + Quote(cut), {{"value", ParamText(cut)}});
}

// The shortest digits that read back as the same double, without an exponent: 1e21 becomes a 1
// with 21 zeros. The buffer has room for the largest double, which has 309 digits in this form.
std::string shortestFixed(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc{}) return json::serialize(json::value(d));
  return std::string(buf, end);
}

}  // namespace

// Decides between point and comma by trying patterns in a fixed order. "1.234" is a plain number,
// 1.234, and "1,234" is read the same way. "1.234,56" and "1,234.56" both give 1234.56, and
// "1,234,567" gives 1234567, because two commas can only be separators.
std::optional<double> parseNumber(std::string_view s) {
  if (plainNumber(s)) return readDouble(s);
  // The comma-fraction forms first: "1,234" is 1.234.
  const bool commaOnly = [&] {
    std::string_view t = dropMinus(s);
    size_t c = t.find(',');
    return c != std::string_view::npos && allDigits(t.substr(0, c)) && allDigits(t.substr(c + 1));
  }();
  if (groupedNumber(s, '.', ',') || commaOnly) {
    // Points are dropped before the comma turns into one, or the new point would be lost too:
    // "1.234,56" goes to "1234,56" and then "1234.56".
    std::string t = without(s, '.');
    std::replace(t.begin(), t.end(), ',', '.');
    return readDouble(t);
  }
  if (groupedNumber(s, ',', '.')) return readDouble(without(s, ','));
  // Keeps out hexadecimal forms as well as "inf" and "nan".
  if (s.find_first_of("xXnN") != std::string_view::npos) return std::nullopt;
  // What is left includes "+5", "1e3" and "007", which reads as 7.
  return readDouble(s);
}

std::optional<bool> parseBool(std::string_view s) {
  const std::string t = LowerUTF8(s);
  for (std::string_view yes : {"1", "x", "y", "ja", "on", "yes", "true", "wahr"})
    if (t == yes) return true;
  // Empty text means no, which convertRows needs for status columns. Boolean fields do not get
  // this far when empty, as convertValue returns first.
  for (std::string_view no : {"", "0", "n", "no", "off", "nein", "false", "falsch"})
    if (t == no) return false;
  return std::nullopt;
}

std::optional<std::string> parseDate(std::string_view s) {
  // The zone name that script engines append, "(Central European Time)".
  if (s.ends_with(')')) {
    // The blanks before the bracket are trimmed as well, because a form has to match up to the
    // last character.
    size_t open = s.find('(');
    if (open != std::string_view::npos) s = s.substr(0, open);
    while (!s.empty() && IsSpaceASCII(s.back())) s.remove_suffix(1);
  }
  static constexpr std::string_view kForms[] = {
      "%Y-%M-%D",         "%Y-%M-%DT%T%Z",        "%Y-%M-%DT%T",           "%Y-%M-%D %T",
      "%Y-%M-%D %R",      "%D.%M.%Y",             "%d.%m.%Y",              "%D.%M.%y",
      "%D.%M.%Y %R",      "%D.%M.%Y %T",          "%a %b %D %Y %T GMT%z",  "%a, %D %b %Y %T %N",
      "%a, %D %b %Y %T %z", "%B %d, %Y",          "%b %d, %Y",             "%Y/%M/%D",
  };
  // The first form that matches decides. "3.4.2024" fails "%D.%M.%Y", which wants two digits, and
  // then matches "%d.%m.%Y" as 2024-04-03, day before month.
  DateForm f(s);
  for (std::string_view form : kForms) {
    auto d = f.match(form);
    if (!d) continue;
    // A matched form with an impossible day, such as 31.02.2024, ends the search; no other reading
    // is tried.
    if (!dayExists(*d)) return std::nullopt;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d->Year, d->Month, d->Day);
    return std::string(buf);
  }
  return std::nullopt;
}

// Makes headings and field names comparable by dropping case, blanks and punctuation: "E-Mail
// Adresse" gives "emailadresse", and "Größe" gives "groesse".
std::string normName(std::string_view s) {
  std::string out;
  for (char c : spellUmlauts(s))
    if (nameChar(c)) out += c;
  return out;
}

// Has three answers: nullopt for an ordinary heading, "" for a column to ignore, and otherwise a
// status target. Aliases must be written in normName form or they can never match.
std::optional<std::string> statusTarget(std::string_view heading) {
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"collectionid", ""}, {"localeid", ""},          {"itemid", ""},         {"createdon", ""},
      {"updatedon", ""},    {"publishedon", ""},       {"id", ""},             {"archived", "_draft"},
      {"draft", "_draft"},  {"online", "_published"},  {"published", "_published"},
      {"veroeffentlicht", "_published"},               {"entwurf", "_draft"},
  };
  auto it = kAliases.find(normName(heading));
  if (it == kAliases.end()) return std::nullopt;
  return it->second;
}

// The first lookup in a collection builds its map and later ones reuse it, so entries added in
// between are not found. `text` must come trimmed, since only its case is evened out here.
std::optional<int64_t> RefLookup::find(store::Store& st, int64_t collectionID, std::string_view text) {
  auto it = maps_.find(collectionID);
  if (it == maps_.end()) {
    std::unordered_map<std::string, int64_t> m;
    // A failing list leaves the map empty: every lookup then fails.
    if (auto items = store::ListItems(st, collectionID, false)) {
      std::vector<json::object> data;
      for (const store::Item& e : *items) {
        // emplace keeps the first entry for a key, so the order of filling is the order of
        // precedence. IDs go in first, and an entry whose title is "#5" cannot take the place of
        // entry 5.
        m.emplace("#" + std::to_string(e.ID), e.ID);
        boost::system::error_code ec;
        json::value v = json::parse(e.Data, ec);
        data.push_back(!ec && v.is_object() ? std::move(v.get_object()) : json::object{});
      }
      // Only strings can be linked by; blank ones are left out.
      auto add = [&](const json::value& v, int64_t id) {
        if (!v.is_string()) return;
        std::string key = LowerUTF8(TrimSpace(v.get_string()));
        if (!key.empty()) m.emplace(std::move(key), id);
      };
      // Slugs of all entries come before any other text, so a slug wins over an equal title
      // elsewhere. Among equal titles the earlier entry in the list wins.
      for (size_t i = 0; i < items->size(); ++i)
        if (auto* slug = data[i].if_contains("slug")) add(*slug, (*items)[i].ID);
      for (size_t i = 0; i < items->size(); ++i)
        for (const auto& member : data[i])
          if (member.key() != "slug") add(member.value(), (*items)[i].ID);
    }
    it = maps_.emplace(collectionID, std::move(m)).first;
  }
  // A number is only ever an id, written exactly as the id is.
  if (wholeNumber(text)) {
    // "007" looks for "#007" and finds nothing, and "2024" is never matched with a title "2024".
    auto hit = it->second.find("#" + std::string(text));
    if (hit == it->second.end()) return std::nullopt;
    return hit->second;
  }
  auto hit = it->second.find(LowerUTF8(text));
  if (hit == it->second.end()) return std::nullopt;
  return hit->second;
}

// Empty text gives no value and no problem, whatever the type. In convertRows a failure drops the
// whole row, while a warning keeps it. Dates, numbers, booleans and colors fail; files, blocks and
// references only warn, since they depend on what the store holds or on cleaning.
Converted convertValue(store::Store& st, std::string_view text, RefLookup& refs, const store::Field& f) {
  Converted out;
  if (text.empty()) return out;
  const std::string& t = f.Type;
  if (t == "date") {
    if (auto d = parseDate(text)) out.Value = json::value(*d);
    else out.Failure = valueErr(kCSVNotDate, "is not a date", text);
  } else if (t == "number") {
    if (auto n = parseNumber(text)) out.Value = json::value(*n);
    else out.Failure = valueErr(kCSVNotNumber, "is not a number", text);
  } else if (t == "boolean") {
    if (auto b = parseBool(text)) out.Value = json::value(*b);
    else out.Failure = valueErr(kCSVNotYesNo, "is not yes/no", text);
  } else if (t == "color") {
    if (auto c = blocks::normColor(text)) out.Value = json::value(*c);
    else out.Failure = valueErr(kCSVNotColor, "is not a color", text);
  } else if (t == "file" || t == "image") {
    // A whole number is taken as a file ID and never tried as a source.
    if (auto id = wholeNumber(text)) {
      if (store::GetFile(st, *id)) out.Value = json::value(*id);
      else
        out.Warning = Error::Of(kCSVFileMissing, "file #" + std::to_string(*id) + " does not exist",
                                 {{"id", ParamInt(*id)}});
    } else if (auto file = store::FindFileBySource(st, text)) {
      out.Value = json::value(file->ID);
    } else {
      const std::string cut = Truncate(text, 80);
      out.Warning = Error::Of(kCSVNoFileFor, "no file for " + Quote(cut), {{"value", ParamText(cut)}});
    }
  } else if (t == "blocks") {
    const json::value raw(text);
    // The cell goes in as one JSON string. An empty result leaves the field without a value and
    // without a warning.
    auto tree = blocks::cleanBlocks(st, &raw, 0);
    if (!tree) out.Warning = tree.error();
    else if (!tree->empty()) out.Value = json::value(std::move(*tree));
  } else if (t == "reference") {
    if (auto id = refs.find(st, f.Collection, text)) out.Value = json::value(*id);
    else out.Warning = noLinkedEntry(text);
  } else if (t == "references") {
    json::array ids;
    std::string missing;
    size_t start = 0;
    // Runs one step past the end, so that the last part is closed without a separator. "a; b,,c"
    // gives a, b and c, the blank part being skipped.
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && text[i] != ',' && text[i] != ';' && text[i] != '\n') continue;
      std::string_view part = TrimSpace(text.substr(start, i - start));
      start = i + 1;
      if (part.empty()) continue;
      if (auto id = refs.find(st, f.Collection, part)) {
        ids.push_back(json::value(*id));
      } else {
        if (!missing.empty()) missing += ", ";
        missing += part;
      }
    }
    // Entries that were found are linked even if others are missing; the missing ones share a
    // single warning.
    if (!ids.empty()) out.Value = json::value(std::move(ids));
    if (!missing.empty()) out.Warning = noLinkedEntry(missing);
  } else {
    // Text of the remaining types passes unchanged and meets cleanItemData later, in planImport.
    out.Value = json::value(text);
  }
  return out;
}

// Canonical escaping: \b and \f as the standard encoder writes them.
std::string CsvJSON(const json::value& v) { return CanonicalJSONText(v, JSONEscape::Canonical); }

// Gives the plain text, without the csvSafe step that csvValue adds.
std::string csvRawValue(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "";
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64: return std::to_string(v.get_int64());
    case json::kind::uint64: return std::to_string(v.get_uint64());
    case json::kind::double_: return shortestFixed(v.get_double());
    // Items are joined by ", ", which convertValue splits again for references: [3,7] is written
    // "3, 7" and read back as two IDs.
    case json::kind::array: {
      std::string out;
      const json::array& a = v.get_array();
      for (size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out += ", ";
        out += csvRawValue(a[i]);
      }
      return out;
    }
    case json::kind::object: return CsvJSON(v);
  }
  return "";
}

std::string csvValue(const json::value& v) { return csvSafe(csvRawValue(v)); }

// Builds a name of small letters, digits and underscores that is not yet in `taken`, and adds it
// there, so one set has to serve all fields of a collection. "Preis (EUR)" gives "preis_eur".
std::string suggestFieldName(std::string_view text, std::set<std::string>& taken) {
  std::string base;
  // A run of other characters is only noted here and becomes a single underscore once a name
  // character follows.
  bool gap = false;
  for (char c : spellUmlauts(text)) {
    if (nameChar(c) || c == '_') {
      if (gap) base += '_';
      gap = false;
      base += c;
    } else {
      gap = true;
    }
  }
  if (gap && !base.empty()) base += '_';
  while (!base.empty() && base.front() == '_') base.erase(0, 1);
  while (!base.empty() && base.back() == '_') base.pop_back();
  if (base.empty()) base = "feld";
  // "2024" becomes "f_2024", so a name never starts with a digit.
  if (isDigit(base[0])) base = "f_" + base;
  if (base == "id") base = "id_";
  std::string name = base;
  // A second "Preis" becomes "preis_2", a third "preis_3".
  for (int n = 2; taken.contains(name); ++n) name = base + "_" + std::to_string(n);
  taken.insert(name);
  return name;
}

// The tests go from strict to loose, and the first that fits wins. Samples must not be empty: a
// blank would count as a "no" for parseBool.
std::string inferType(const std::vector<std::string>& samples) {
  if (samples.empty()) return "text";
  auto every = [&](auto pred) { return std::all_of(samples.begin(), samples.end(), pred); };
  auto some = [&](auto pred) { return std::any_of(samples.begin(), samples.end(), pred); };
  // "1" and "0" are also yes/no words, but a column of them is to be a number, so plain numbers
  // are excluded.
  if (every([](const std::string& s) { return parseBool(s).has_value() && !plainNumber(s); })) return "boolean";
  if (every([](const std::string& s) {
        // Codes like "01234" would lose their zero as numbers; "0.5" and "0,5" still count.
        const bool leadingZero = s.size() > 1 && s[0] == '0' && s[1] != '.' && s[1] != ',';
        return parseNumber(s).has_value() && !leadingZero;
      }))
    return "number";
  if (every([](const std::string& s) { return parseDate(s).has_value(); })) return "date";
  if (every([](const std::string& s) {
        std::string_view rest = s;
        if (rest.starts_with("https://")) rest.remove_prefix(8);
        else if (rest.starts_with("http://")) rest.remove_prefix(7);
        else return false;
        return !rest.empty() && std::none_of(rest.begin(), rest.end(), [](char c) { return IsSpaceASCII(c); });
      }))
    return "url";
  // Only '#' with six hex digits; shorter forms stay text.
  if (every([](const std::string& s) {
        return s.size() == 7 && s[0] == '#' &&
               std::all_of(s.begin() + 1, s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
      }))
    return "color";
  static constexpr std::string_view kTags[] = {"p",  "div", "br", "h1", "h2",     "h3",     "h4",   "h5",
                                               "h6", "ul",  "ol", "li", "a",      "strong", "em",   "img",
                                               "span", "figure", "blockquote"};
  // One cell with a known opening tag is enough, unlike the tests above, which every cell must
  // pass. "a < b" has a blank after the sign and does not count.
  if (some([](const std::string& s) {
        for (size_t i = s.find('<'); i != std::string::npos; i = s.find('<', i + 1)) {
          std::string_view rest = std::string_view(s).substr(i + 1);
          for (std::string_view tag : kTags) {
            if (!StartsWithFoldASCII(rest, tag)) continue;
            // \b: the tag name ends here.
            if (rest.size() == tag.size()) return true;
            // The equal-length case has returned, so this index exists. For "<pre>" the tag "p"
            // matches, but the next character 'r' shows that the name is longer.
            const char next = rest[tag.size()];
            if (!std::isalnum(static_cast<unsigned char>(next)) && next != '_') return true;
          }
        }
        return false;
      }))
    return "html";
  // The limit counts bytes, so text with umlauts reaches it with fewer letters.
  if (some([](const std::string& s) { return s.find('\n') != std::string::npos || s.size() > 160; })) return "textarea";
  return "text";
}

}  // namespace kr::collections
