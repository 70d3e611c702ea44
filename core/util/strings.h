// Small text helpers shared by every unit. All texts are UTF-8.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// Trims ASCII and Unicode white space (as Go's strings.TrimSpace does).
std::string_view trimSpace(std::string_view s);
std::string trimmed(std::string_view s);

std::string asciiLower(std::string_view s);
std::string asciiUpper(std::string_view s);
bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
std::string toHex(std::string_view bytes, bool upper = false);

// Decimal integer with optional sign, nothing else (no blanks); none on
// overflow or any other character.
std::optional<long long> parseInt(std::string_view s);

// One code point from UTF-8 at s[i]; advances i. Invalid bytes yield U+FFFD
// and advance by one.
char32_t decodeUtf8(std::string_view s, size_t& i, bool* valid = nullptr);
void appendUtf8(std::string& out, char32_t cp);

// Unicode simple case folding (CaseFolding.txt, statuses C and S).
char32_t simpleFold(char32_t cp);
// Case-insensitive equality under simple case folding, like Go's EqualFold.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace velora
