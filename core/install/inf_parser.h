// Windows driver INF files, read as plain text: sections, their lines, the
// [Strings] table, and the printer models a file can install.
//
// The reading is deliberately loose, like the tools that consume these files:
// a line is trimmed and loses everything from its first ";" (a ";" inside
// quotes too); a header is "[" name "]" with at least one character between
// the brackets and anything after the "]" ignored; a section met twice
// collects the lines of both places; lines before the first header are
// dropped; a trailing backslash is not a continuation. Section names and
// string keys are kept case-folded, so every lookup ignores letter case.
//
// [Strings.0804] (Simplified Chinese) overrides [Strings] key by key. The
// class is taken from the last Class= line of [Version] as written (not
// resolved), so Class=%ClassName% never counts as a printer file.
//
// Thread-safety: pure functions; an InfDoc is a plain value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// A model name longer than this many characters is not a model name.
inline constexpr size_t kMaxInfModelNameChars = 120;

struct InfLineSplit {
  std::string key;
  std::string value;
  bool found = false;
};

// Splits at the first "=" outside double quotes; key and value trimmed,
// quotes kept. found is false when the line has no such "=".
InfLineSplit splitInfLine(std::string_view line);

// Trims; removes one pair of enclosing double quotes and trims again. Inner
// and doubled quotes stay as written.
std::string unquoteInf(std::string_view text);

struct InfDoc {
  std::map<std::string, std::vector<std::string>> sections;  // case-folded name -> lines
  std::vector<std::string> order;                            // names in order of first appearance
  std::map<std::string, std::string> strings;                // case-folded key -> unquoted value

  // The text with every %key% found in strings replaced by its value (values
  // are not scanned again); an unknown or empty key and a lone "%" stay as
  // written. The text is unquoted first and the result trimmed.
  [[nodiscard]] std::string resolve(std::string_view text) const;

  // The printer models of a file whose class is Printer: the resolved keys
  // of the lines of every model section (a section named after a base from
  // [Manufacturer], or base "." anything), each once ignoring letter case,
  // in the order found; names holding "%" or "=" or longer than
  // kMaxInfModelNameChars characters are left out. Empty for other classes.
  [[nodiscard]] std::vector<std::string> printerModels() const;
};

// Parses decoded INF text; none when the text is empty.
std::optional<InfDoc> parseInfText(std::string_view text);
// Reads (readTextAuto) and parses a file; none when it cannot be read or is empty.
std::optional<InfDoc> parseInfDoc(const std::string& path);

}  // namespace velora
