// A driver package folder: the INF files it holds (in subfolders too) and the
// printer models they offer together.
//
// The walk is depth first with the entries of each folder in ascending byte
// order of their names, so the same folder always lists the same way on
// every system. Links are not followed (a link to a folder is an entry, not
// a folder to enter), which keeps a looping package from hanging the walk.
// Folders that cannot be read and files that vanish are passed over.
//
// Thread-safety: pure functions over the file system.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// Full paths (dir joined with the names) of every non-folder entry whose
// extension, the text from the last "." after the last slash or backslash,
// is one of `extensions` (each written with its dot) ignoring letter case.
std::vector<std::string> findPackageFiles(const std::string& dir, std::initializer_list<std::string_view> extensions);

// findPackageFiles for ".inf".
std::vector<std::string> findInfFiles(const std::string& dir);

// The models of every printer INF of the folder tree, in walk order, each
// once ignoring letter case (the first spelling met wins). Empty when there
// are none; the models answer writes that as null.
std::vector<std::string> packageDriverModels(const std::string& dir);

// True when some element, trimmed, equals the trimmed text ignoring letter case.
bool containsStringFold(const std::vector<std::string>& list, std::string_view text);

}  // namespace velora
