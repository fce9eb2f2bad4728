// The output file of plughost eval: written under a temporary name in the
// target's folder and renamed over the target only when the run has a
// result, so that a failed run leaves the target as it was.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace plughost {

long currentProcessId();

// The temporary file that process `processId` writes while it produces
// `target`; the same folder, so that the rename replaces the target in one
// step.  A supervisor removes it when that process dies before renaming.
std::filesystem::path temporaryOutputPath(const std::filesystem::path &target, long processId);

// True when `path` names the same file as `other` (same device and file
// number; spelling, links and relative paths do not matter).  False when
// either does not exist.
bool sameFile(const std::filesystem::path &path, const std::filesystem::path &other);
// The same, for the file that standard input reads, if it is one.
bool isStandardInput(const std::filesystem::path &path);

class OutputFile {
public:
  // Creates the temporary file for `target`.  A target that exists and is
  // not a regular file (a device such as /dev/null, a pipe) is written
  // directly.  Throws InputError when the file cannot be created.
  explicit OutputFile(const std::filesystem::path &target);
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;
  // Without commit(): the temporary file is removed and the target untouched.
  ~OutputFile();

  std::FILE *get() const { return file_; }
  // Closes the file and renames it over the target.  Throws InputError.
  void commit();

private:
  std::filesystem::path target_;
  std::filesystem::path temporary_; // empty when the target is written directly
  std::FILE *file_ = nullptr;
};

} // namespace plughost
