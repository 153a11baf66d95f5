// The app's texts, checked from the sources: check_texts <checkout> <allowed list>
//
// Every text the user sees goes through the translation calls: qsTr in QML, tr or
// QCoreApplication::translate in C++ (QT_TRANSLATE_NOOP in a table read through translate).
// A string literal of ui/ that holds a Vietnamese letter is therefore one of:
//   - an argument of such a call;
//   - a text for the log: an argument of AppLog's calls, or the name of a piece of work that
//     a guard logs when it fails (async::guard, guardCall, the view-models' _launch, _run,
//     launch, the call steps);
//   - listed in the allowed list (one "<path>: <text>" a line, `#` starts a comment), for
//     the few texts that are neither (a log prefix kept as a constant, a default name).
// Anything else is reported with its place, and the check fails.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Token {
  enum Kind { name, string, punct } kind;
  std::string text;  // the name, the punctuation, or the string's content as written
  int line;
};

// The code points of the letters with a mark that Vietnamese writes (and đ).
bool vietnameseLetter(char32_t c) {
  static const std::u32string letters =
      U"àáảãạăằắẳẵặâầấẩẫậèéẻẽẹêềếểễệìíỉĩịòóỏõọôồốổỗộơờớởỡợùúủũụưừứửữựỳýỷỹỵđ"
      U"ÀÁẢÃẠĂẰẮẲẴẶÂẦẤẨẪẬÈÉẺẼẸÊỀẾỂỄỆÌÍỈĨỊÒÓỎÕỌÔỒỐỔỖỘƠỜỚỞỠỢÙÚỦŨỤƯỪỨỬỮỰỲÝỶỸỴĐ";
  return letters.find(c) != std::u32string::npos;
}

bool hasVietnamese(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < length && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    if (vietnameseLetter(c)) return true;
    i += length;
  }
  return false;
}

bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Names (with their "::" parts), strings and single punctuation; comments dropped.
// In QML a '...' is a string; in C++ it is a character (u'x' included) unless it
// separates digits (5'000).
std::vector<Token> tokens(const std::string& t, bool qml) {
  std::vector<Token> out;
  int line = 1;
  size_t i = 0;
  const size_t n = t.size();
  auto count = [&](size_t from, size_t to) {
    line += static_cast<int>(std::count(t.begin() + from, t.begin() + to, '\n'));
  };
  while (i < n) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      ++i;
    } else if (t.compare(i, 2, "//") == 0) {
      i = std::min(t.find('\n', i), n);
    } else if (t.compare(i, 2, "/*") == 0) {
      const size_t end = std::min(t.find("*/", i + 2), n - 2) + 2;
      count(i, end);
      i = end;
    } else if (!qml && c == 'R' && i + 1 < n && t[i + 1] == '"' && (i == 0 || !isNameChar(t[i - 1]))) {
      const size_t open = t.find('(', i);
      const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
      const size_t end = std::min(t.find(close, open), n);
      out.push_back({Token::string, t.substr(open + 1, end - open - 1), line});
      count(i, end);
      i = std::min(end + close.size(), n);
    } else if (c == '"' || c == '`' ||
               (c == '\'' &&
                (qml || i == 0 || !isNameChar(t[i - 1]) ||
                 (std::string("uUL").find(t[i - 1]) != std::string::npos && (i < 2 || !isNameChar(t[i - 2])))))) {
      size_t j = i + 1;
      while (j < n && t[j] != c) j += t[j] == '\\' ? 2 : 1;
      if (c == '\'' && !qml) {
        out.push_back({Token::punct, "'", line});
      } else {
        out.push_back({Token::string, t.substr(i + 1, j - i - 1), line});
      }
      count(i, std::min(j, n));
      i = j + 1;
    } else if (isNameChar(c)) {
      size_t j = i;
      while (j < n && (isNameChar(t[j]) || (t.compare(j, 2, "::") == 0 && j + 2 < n && isNameChar(t[j + 2]))))
        j += t[j] == ':' ? 2 : 1;
      out.push_back({Token::name, t.substr(i, j - i), line});
      i = j;
    } else if (c == ':' && i + 1 < n && t[i + 1] == ':') {
      i += 2;
    } else if (!std::isspace(static_cast<unsigned char>(c))) {
      out.push_back({Token::punct, std::string(1, c), line});
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

// The last part of a name: "QCoreApplication::translate" -> "translate".
std::string lastPart(const std::string& name) {
  const size_t at = name.rfind("::");
  return at == std::string::npos ? name : name.substr(at + 2);
}

const std::set<std::string> kTranslating = {"tr",          "qsTr",       "translate",
                                            "qsTranslate", "QT_TR_NOOP", "QT_TRANSLATE_NOOP"};
const std::set<std::string> kLogging = {"AppLog::info", "AppLog::warn", "AppLog::error", "guard",
                                        "guardCall",    "_launch",      "launch",        "_run",
                                        "step",         "_logFailure",  "_endAsFailed",  "_fetch"};

// The names of the calls whose parentheses hold token `at`, innermost first, up to the
// statement's start.
std::vector<std::string> enclosingCalls(const std::vector<Token>& ts, size_t at) {
  std::vector<std::string> calls;
  int depth = 0;
  for (size_t k = at; k-- > 0;) {
    const Token& t = ts[k];
    if (t.kind != Token::punct) continue;
    if (t.text == ")") {
      ++depth;
    } else if (t.text == "(") {
      if (depth > 0) {
        --depth;
        continue;
      }
      // The name before the parenthesis, past a template's arguments (launch<Part>(...)).
      size_t p = k;
      if (p > 0 && ts[p - 1].kind == Token::punct && ts[p - 1].text == ">") {
        int angle = 0;
        while (p-- > 0) {
          if (ts[p].text == ">") ++angle;
          if (ts[p].text == "<" && --angle == 0) break;
        }
      }
      calls.push_back(p > 0 && ts[p - 1].kind == Token::name ? ts[p - 1].text : std::string());
    } else if (depth == 0 && (t.text == ";" || t.text == "{" || t.text == "}")) {
      break;
    }
  }
  return calls;
}

bool allowedByCalls(const std::vector<std::string>& calls) {
  // The innermost call that is not a string wrapper decides for a translation; a log call
  // anywhere around the literal makes it a text of the log.
  for (const std::string& call : calls) {
    if (call == "QStringLiteral" || call == "QString" || call == "QString::fromUtf8") continue;
    if (kTranslating.count(lastPart(call))) return true;
    break;
  }
  for (const std::string& call : calls) {
    if (kLogging.count(call) || kLogging.count(lastPart(call))) return true;
  }
  return false;
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: check_texts <checkout> <allowed list>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::set<std::string> allowed;
  {
    std::istringstream list(readAll(argv[2]));
    for (std::string line; std::getline(list, line);) {
      if (!line.empty() && line[0] != '#') allowed.insert(line);
    }
  }
  std::set<std::string> used;
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(root / "ui")) {
    const std::string ext = entry.path().extension().string();
    if (entry.is_regular_file() && (ext == ".cpp" || ext == ".h" || ext == ".qml")) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  int violations = 0;
  for (const fs::path& file : files) {
    const std::string shown = fs::relative(file, root).generic_string();
    const std::vector<Token> ts = tokens(readAll(file), file.extension() == ".qml");
    for (size_t k = 0; k < ts.size(); ++k) {
      if (ts[k].kind != Token::string || !hasVietnamese(ts[k].text)) continue;
      size_t first = k;  // adjacent literals are one text in C++
      while (first > 0 && ts[first - 1].kind == Token::string) --first;
      const std::string key = shown + ": " + ts[k].text;
      if (allowed.count(key)) {
        used.insert(key);
        continue;
      }
      if (allowedByCalls(enclosingCalls(ts, first))) continue;
      std::cout << shown << ":" << ts[k].line << ": \"" << ts[k].text
                << "\" is not passed through qsTr, tr or translate\n";
      ++violations;
    }
  }
  for (const std::string& entry : allowed) {
    if (!used.count(entry)) {
      std::cout << "allowed list: \"" << entry << "\" matches no text\n";
      ++violations;
    }
  }
  if (files.empty()) {
    std::cout << "no sources under " << (root / "ui").string() << "\n";
    return 1;
  }
  if (violations > 0) return 1;
  std::cout << "texts: " << files.size() << " files checked\n";
  return 0;
}
