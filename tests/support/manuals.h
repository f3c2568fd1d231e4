// Reading the embedded manuals as a checker does: headings with their
// explicit anchors (lines inside fences are never headings), links, and the
// rows of a table under one heading.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "docs/docs.h"

namespace kr::test {

struct Heading {
  int Level = 0;
  std::string Text;    // without the anchor
  std::string Anchor;  // "" when the line has none
  int Line = 0;
};

// Splits a text into lines, telling fenced ones apart.
struct MarkdownLine {
  std::string_view Text;
  bool Fenced = false;  // inside a fence, or a fence line itself
  int Number = 0;
};
inline std::vector<MarkdownLine> Lines(std::string_view md) {
  std::vector<MarkdownLine> out;
  std::string fence;
  int n = 0;
  for (size_t pos = 0; pos <= md.size();) {
    size_t end = md.find('\n', pos);
    if (end == std::string_view::npos) end = md.size();
    std::string_view line = md.substr(pos, end - pos);
    pos = end + 1;
    ++n;
    std::string_view t = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    bool isFence = t.starts_with("```") || t.starts_with("~~~");
    if (fence.empty() && isFence) {
      fence = std::string(t.substr(0, t.find_first_not_of(t[0])));
      out.push_back({line, true, n});
    } else if (!fence.empty()) {
      if (isFence && t.substr(0, t.find_first_not_of(t[0])).size() >= fence.size() &&
          t.find_first_not_of(t[0]) == std::string_view::npos)
        fence.clear();
      out.push_back({line, true, n});
    } else {
      out.push_back({line, false, n});
    }
    if (end == md.size()) break;
  }
  return out;
}

inline std::vector<Heading> Headings(std::string_view md) {
  std::vector<Heading> out;
  for (const MarkdownLine& l : Lines(md)) {
    if (l.Fenced || !l.Text.starts_with('#')) continue;
    size_t level = l.Text.find_first_not_of('#');
    if (level == std::string_view::npos || level > 6 || l.Text[level] != ' ') continue;
    Heading h;
    h.Level = static_cast<int>(level);
    h.Line = l.Number;
    std::string_view rest = l.Text.substr(level + 1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    size_t open = rest.rfind("{#");
    if (open != std::string_view::npos && rest.ends_with('}')) {
      h.Anchor = std::string(rest.substr(open + 2, rest.size() - open - 3));
      rest = rest.substr(0, open);
      while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    }
    h.Text = std::string(rest);
    out.push_back(std::move(h));
  }
  return out;
}

// Link targets "](target)" outside fences and code spans.
inline std::vector<std::string> LinkTargets(std::string_view md) {
  std::vector<std::string> out;
  for (const MarkdownLine& l : Lines(md)) {
    if (l.Fenced) continue;
    bool code = false;
    for (size_t i = 0; i < l.Text.size(); ++i) {
      if (l.Text[i] == '`') code = !code;
      if (code || l.Text.compare(i, 2, "](") != 0) continue;
      size_t end = l.Text.find(')', i + 2);
      if (end == std::string_view::npos) break;
      out.emplace_back(l.Text.substr(i + 2, end - i - 2));
      i = end;
    }
  }
  return out;
}

// The cells of every table row below the heading with `anchor`, up to the
// next heading of the same or a higher level; the header and rule rows are
// left out. Cells are trimmed and lose their code backticks.
inline std::vector<std::vector<std::string>> TableRows(std::string_view md, std::string_view anchor) {
  std::vector<std::vector<std::string>> rows;
  auto heads = Headings(md);
  int level = 0, from = 0, to = 1 << 30;
  for (size_t i = 0; i < heads.size(); ++i) {
    if (heads[i].Anchor != anchor) continue;
    level = heads[i].Level;
    from = heads[i].Line;
    for (size_t k = i + 1; k < heads.size(); ++k)
      if (heads[k].Level <= level) {
        to = heads[k].Line;
        break;
      }
  }
  if (level == 0) return rows;
  bool header = true;
  for (const MarkdownLine& l : Lines(md)) {
    if (l.Number <= from || l.Number >= to || l.Fenced) continue;
    if (!l.Text.starts_with('|')) {
      header = true;
      continue;
    }
    std::vector<std::string> cells;
    std::string cell;
    for (char c : l.Text.substr(1)) {
      if (c == '|') {
        size_t a = cell.find_first_not_of(" `"), b = cell.find_last_not_of(" `");
        cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
        cell.clear();
      } else {
        cell += c;
      }
    }
    if (header) {
      header = false;  // the header row; the rule row follows
      continue;
    }
    if (!cells.empty() && cells[0].find_first_not_of("-: ") == std::string::npos) continue;
    rows.push_back(std::move(cells));
  }
  return rows;
}

// The embedded file `name` ("API.en.md"), or "" when there is none.
inline std::string_view ManualText(std::string_view name) {
  for (const docs::File& f : docs::Files())
    if (f.Name == name) return f.Text;
  return {};
}

// "family.name": the shape of an error code.
inline bool IsCode(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == s.size() || s.find('.', dot + 1) != std::string_view::npos)
    return false;
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (!lower(s[0]) || !lower(s[dot + 1])) return false;
  for (char c : s)
    if (c != '.' && !lower(c) && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9')) return false;
  return true;
}

inline std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// Calls `each` with the text of every .cpp and .h file below `dir`.
inline void EachSource(const std::filesystem::path& dir, const std::function<void(const std::string&)>& each) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    std::string ext = e.path().extension().string();
    if (e.is_regular_file() && (ext == ".cpp" || ext == ".h")) each(Slurp(e.path()));
  }
}

// Every quoted "family.name" literal of the sources below `dir`: the codes
// errors are made with (and a few file names, which only widen the set).
inline std::set<std::string> ProgramCodes(const std::filesystem::path& dir) {
  std::set<std::string> out;
  EachSource(dir, [&](const std::string& s) {
    // Each quote followed by a code and a closing quote, whatever pairs the
    // quotes of the file (character literals and escapes cannot mislead it).
    for (size_t q = s.find('"'); q != std::string::npos; q = s.find('"', q + 1)) {
      size_t end = s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.", q + 1);
      if (end == std::string::npos || s[end] != '"') continue;
      std::string_view lit(s.data() + q + 1, end - q - 1);
      if (IsCode(lit)) out.emplace(lit);
    }
  });
  return out;
}

}  // namespace kr::test
