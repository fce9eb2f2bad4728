#include "output_file.hpp"

#include "csv.hpp"
#include "path_text.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <system_error>

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace plughost {
namespace {

// The temporary file being written, for a signal that ends the process
// before the rename: it is removed, and the process ends as the signal
// says.  A fixed buffer, since the handler may not allocate.
#if defined(_WIN32)
wchar_t pendingTemporary[32768];
#else
char pendingTemporary[4096];
#endif
volatile std::sig_atomic_t temporaryPending = 0;

#if defined(_WIN32)
BOOL WINAPI removeTemporaryOnStop(DWORD) {
  if (temporaryPending)
    DeleteFileW(pendingTemporary);
  return FALSE; // and end as the console says
}
#else
extern "C" void removeTemporaryAndEnd(int signal) {
  if (temporaryPending)
    unlink(pendingTemporary);
  // The handler is reset on entry (SA_RESETHAND): the signal, raised again,
  // ends the process when the handler returns.
  raise(signal);
}
#endif

void removeOnSignal(const std::filesystem::path &temporary) {
  const auto &name = temporary.native();
  if (name.size() >= sizeof pendingTemporary / sizeof pendingTemporary[0])
    return;
  temporaryPending = 0;
  std::copy(name.begin(), name.end(), pendingTemporary);
  pendingTemporary[name.size()] = 0;
  temporaryPending = 1;
#if defined(_WIN32)
  static const bool installed = SetConsoleCtrlHandler(removeTemporaryOnStop, TRUE) != 0;
  static_cast<void>(installed);
#else
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndEnd;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      sigaction(signal, &action, nullptr);
    return true;
  }();
  static_cast<void>(installed);
#endif
}

// The file that a write to `target` changes: a symbolic link is followed, so
// that the rename replaces the file it points to and keeps the link.
// A link whose file does not exist yet is followed too: the file is created
// where it points, as a shell's redirection would.
std::filesystem::path writtenFile(const std::filesystem::path &target) {
  std::error_code error;
  std::filesystem::path file = target;
  for (int hops = 0; hops < 40 && std::filesystem::is_symlink(file, error); ++hops) {
    const std::filesystem::path next = std::filesystem::read_symlink(file, error);
    if (error)
      break;
    file = next.is_absolute() ? next : file.parent_path() / next;
  }
  std::filesystem::path resolved = std::filesystem::weakly_canonical(file, error);
  return error ? file : resolved;
}

std::FILE *createExclusively(const std::filesystem::path &path) {
#if defined(_WIN32)
  // Shared for reading alone: while it is open, no other handle (a
  // plug-in's that found it by name) may write, rename or remove it.
  const HANDLE handle = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                    CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : EACCES;
    return nullptr;
  }
  const int fd = _open_osfhandle(reinterpret_cast<std::intptr_t>(handle), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(handle);
    return nullptr;
  }
  std::FILE *file = _fdopen(fd, "wb");
  if (!file)
    _close(fd);
  return file;
#else
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return nullptr;
  std::FILE *file = fdopen(fd, "wb");
  if (!file)
    close(fd);
  return file;
#endif
}

// A target that exists and is no file on disk (a device such as /dev/null or
// NUL, a pipe): it is written directly, as there is nothing to keep.
bool isDeviceOrPipe(const std::filesystem::path &target) {
#if defined(_WIN32)
  const HANDLE file =
      CreateFileW(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  const DWORD type = GetFileType(file);
  CloseHandle(file);
  return type != FILE_TYPE_DISK;
#else
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(target, error);
  return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status) &&
         !std::filesystem::is_directory(status);
#endif
}

void replace(const std::filesystem::path &from, const std::filesystem::path &to) {
#if defined(_WIN32)
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw InputError("cannot replace " + utf8Text(to) + ": " +
                     std::system_category().message(static_cast<int>(GetLastError())));
#else
  if (std::rename(from.c_str(), to.c_str()) != 0)
    throw InputError("cannot replace " + utf8Text(to) + ": " + std::strerror(errno));
#endif
}

} // namespace

long currentProcessId() {
#if defined(_WIN32)
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

std::filesystem::path temporaryOutputPath(const std::filesystem::path &target, long processId) {
  const std::filesystem::path file = writtenFile(target);
  std::filesystem::path name = ".";
  name += file.filename();
  name += ".plughost-" + std::to_string(processId) + ".tmp";
  return file.parent_path() / name;
}

bool sameFile(const std::filesystem::path &path, const std::filesystem::path &other) {
  std::error_code error;
  const bool same = std::filesystem::equivalent(path, other, error);
  return !error && same;
}

bool isStandardInput(const std::filesystem::path &path) {
#if defined(_WIN32)
  BY_HANDLE_FILE_INFORMATION input{}, named{};
  if (!GetFileInformationByHandle(GetStdHandle(STD_INPUT_HANDLE), &input))
    return false;
  const HANDLE file =
      CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  const bool known = GetFileInformationByHandle(file, &named);
  CloseHandle(file);
  return known && input.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         input.nFileIndexHigh == named.nFileIndexHigh && input.nFileIndexLow == named.nFileIndexLow;
#else
  // The link to the file behind descriptor 0 (through /proc on Linux).
  return sameFile("/dev/stdin", path);
#endif
}

OutputFile::OutputFile(const std::filesystem::path &target) : target_(writtenFile(target)) {
  if (isDeviceOrPipe(target)) {
    target_ = target;
    file_ = openFile(utf8Text(target), "wb");
    if (!file_)
      throw InputError("cannot open " + utf8Text(target) + ": " + std::strerror(errno));
    return;
  }
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(target_, error);
  temporary_ = temporaryOutputPath(target_, currentProcessId());
  // A file of this name is the leftover of an earlier process with this id.
  std::filesystem::remove(temporary_, error);
  removeOnSignal(temporary_);
  file_ = createExclusively(temporary_);
  if (!file_)
    throw InputError("cannot create " + utf8Text(temporary_) + " (to replace " + utf8Text(target) +
                     "): " + std::strerror(errno));
  if (std::filesystem::exists(status))
    std::filesystem::permissions(temporary_, status.permissions(), error);
}

OutputFile::~OutputFile() {
  if (file_)
    std::fclose(file_);
  if (!temporary_.empty()) {
    std::error_code error;
    std::filesystem::remove(temporary_, error);
    temporaryPending = 0;
  }
}

void OutputFile::commit() {
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (closed != 0)
    throw InputError("cannot write " + utf8Text(target_) + ": " + std::strerror(errno));
  if (!temporary_.empty()) {
    replace(temporary_, target_);
    temporaryPending = 0;
    temporary_.clear();
  }
}

} // namespace plughost
