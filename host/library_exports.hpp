// The symbols a shared library exports, read from the file itself, so that
// a check can tell "exactly these four" from "these four and more".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace plughost {

// The names of the defined, visible symbols in the dynamic symbol table of
// an ELF64 library, sorted; nullopt when the file is not one that this
// reader understands (another format, or no section headers).
std::optional<std::vector<std::string>> exportedSymbols(const std::filesystem::path &library);

} // namespace plughost
