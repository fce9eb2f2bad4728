/* plughost for the release archives is linked on a new glibc but must start
   where the plug-ins load, on glibc 2.17 and later.  The C++ runtime and
   libgcc are linked in statically; this file routes every glibc function
   that they or the tool ask for at a newer symbol version to an old one.
   The build links with --wrap=NAME for each NAME below, so every call to
   NAME, in the static runtime as in our code, comes to __wrap_NAME.

   Most are the same function under its first version: glibc 2.34 moved the
   pthread and dl functions into libc.so.6 under new versions and kept the
   old ones (libpthread.so.0 and libdl.so.2 hold them on older systems,
   hence -lpthread -ldl).  The others did not exist before and are built
   here from old functions. */
/* The names here are glibc's, the linker's and --wrap's, reserved as they
   are, and addresses come from the program headers as integers. */
/* NOLINTBEGIN(bugprone-reserved-identifier,performance-no-int-to-ptr) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#define OLD_GLIBC "GLIBC_2.2.5"
#define STAT_ABI_VERSION 1 /* _STAT_VER of the __xstat family */
#elif defined(__aarch64__)
#define OLD_GLIBC "GLIBC_2.17"
#define STAT_ABI_VERSION 0
#else
#error "old glibc symbol versions are known for x86-64 and aarch64 only"
#endif

/* old_NAME is NAME at its first version. */
#define OLD_VERSION_OF(name) __asm__(".symver old_" #name "," #name "@" OLD_GLIBC)

/* Same function, first version. */
#define FORWARD(result, name, parameters, arguments)                                               \
  OLD_VERSION_OF(name);                                                                            \
  result old_##name parameters;                                                                    \
  result __wrap_##name parameters;                                                                 \
  result __wrap_##name parameters { return old_##name arguments; }

FORWARD(void *, dlopen, (const char *file, int mode), (file, mode))
FORWARD(void *, dlsym, (void *handle, const char *name), (handle, name))
FORWARD(char *, dlerror, (void), ())
FORWARD(int, dlclose, (void *handle), (handle))

FORWARD(int, pthread_create,
        (pthread_t * thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg),
        (thread, attr, start, arg))
FORWARD(int, pthread_join, (pthread_t thread, void **result), (thread, result))
FORWARD(int, pthread_detach, (pthread_t thread), (thread))
FORWARD(int, pthread_once, (pthread_once_t * once, void (*routine)(void)), (once, routine))
FORWARD(int, pthread_key_create, (pthread_key_t * key, void (*destructor)(void *)),
        (key, destructor))
FORWARD(int, __pthread_key_create, (pthread_key_t * key, void (*destructor)(void *)),
        (key, destructor))
FORWARD(int, pthread_key_delete, (pthread_key_t key), (key))
FORWARD(void *, pthread_getspecific, (pthread_key_t key), (key))
FORWARD(int, pthread_setspecific, (pthread_key_t key, const void *value), (key, value))
FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
FORWARD(int, pthread_rwlock_unlock, (pthread_rwlock_t * lock), (lock))

/* pow@GLIBC_2.29 is the same function without the SVID error handling;
   the plot's axes are all the tool takes it for. */
FORWARD(double, pow, (double base, double exponent), (base, exponent))

#if defined(__x86_64__)
/* memcpy@GLIBC_2.14 differs from the first only for overlapping copies,
   which the first (a memmove) handles as well. */
FORWARD(void *, memcpy, (void *to, const void *from, size_t size), (to, from, size))
#endif

/* stat, lstat and fstat64 became functions in glibc 2.33; before, they were
   inline calls of the __xstat family, which newer glibc keeps. */
OLD_VERSION_OF(__xstat);
OLD_VERSION_OF(__lxstat);
OLD_VERSION_OF(__fxstat64);
int old___xstat(int version, const char *path, struct stat *buf);
int old___lxstat(int version, const char *path, struct stat *buf);
int old___fxstat64(int version, int fd, struct stat *buf);
int __wrap_stat(const char *path, struct stat *buf);
int __wrap_lstat(const char *path, struct stat *buf);
int __wrap_fstat64(int fd, struct stat *buf);
int __wrap_stat(const char *path, struct stat *buf) {
  return old___xstat(STAT_ABI_VERSION, path, buf);
}
int __wrap_lstat(const char *path, struct stat *buf) {
  return old___lxstat(STAT_ABI_VERSION, path, buf);
}
int __wrap_fstat64(int fd, struct stat *buf) { return old___fxstat64(STAT_ABI_VERSION, fd, buf); }

/* std::random_device is linked in (plughost does not use it); its sources
   getentropy (2.25) and arc4random (2.36) come from the kernel directly. */
static int fillRandom(void *buffer, size_t size) {
  unsigned char *at = buffer;
  while (size > 0) {
    const long got = syscall(SYS_getrandom, at, size, 0);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    at += got;
    size -= (size_t)got;
  }
  return 0;
}

int __wrap_getentropy(void *buffer, size_t size);
int __wrap_getentropy(void *buffer, size_t size) {
  if (size > 256) {
    errno = EIO;
    return -1;
  }
  return fillRandom(buffer, size);
}

uint32_t __wrap_arc4random(void);
uint32_t __wrap_arc4random(void) {
  uint32_t value = 0;
  if (fillRandom(&value, sizeof value) != 0)
    abort(); /* arc4random cannot fail */
  return value;
}

/* The unwinder of the static libgcc finds an address's exception tables
   with _dl_find_object (2.35); dl_iterate_phdr gives the same. */
struct FoundObject {
  uintptr_t address;
  struct dl_find_object *result;
  int found;
};

static int findObject(struct dl_phdr_info *info, size_t size, void *data) {
  (void)size;
  struct FoundObject *search = data;
  uintptr_t start = UINTPTR_MAX, end = 0;
  void *ehFrame = NULL;
  int contains = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *segment = &info->dlpi_phdr[i];
    const uintptr_t from = info->dlpi_addr + segment->p_vaddr;
    if (segment->p_type == PT_LOAD) {
      const uintptr_t to = from + segment->p_memsz;
      if (search->address >= from && search->address < to)
        contains = 1;
      if (from < start)
        start = from;
      if (to > end)
        end = to;
    } else if (segment->p_type == PT_GNU_EH_FRAME) {
      ehFrame = (void *)from;
    }
  }
  if (!contains)
    return 0;
  memset(search->result, 0, sizeof *search->result);
  search->result->dlfo_map_start = (void *)start;
  search->result->dlfo_map_end = (void *)end;
  search->result->dlfo_eh_frame = ehFrame;
  search->found = 1;
  return 1;
}

int __wrap__dl_find_object(void *address, struct dl_find_object *result);
int __wrap__dl_find_object(void *address, struct dl_find_object *result) {
  struct FoundObject search = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(findObject, &search);
  return search.found ? 0 : -1;
}

/* glibc 2.32 tells the C++ runtime through this flag that the process has
   a single thread, so that it can skip atomic operations.  Defined here, it
   needs no new symbol version, and it takes the place of glibc's own as
   the copy that an ordinary program's reference puts in the program does:
   glibc 2.32 and later bind their references to it, set it to 1 at start
   and to 0 when the first thread is created (the first version of
   pthread_create too), so the runtime skips atomics only while there is
   one thread (seen on 2.36).  Older glibc has no such flag and nothing
   sets it: it stays 0, and the runtime always takes the atomic path, which
   is right whatever the number of threads. */
char __libc_single_threaded = 0;

/* Since glibc 2.34 the start code passes no constructor-running function
   to __libc_start_main and the C library runs the program's constructors
   itself; the first version of __libc_start_main runs only what it is
   given.  So the program's constructors are handed over here, as the start
   code of older glibc did (the dynamic loader runs the preinit array). */
extern void (*__init_array_start[])(int, char **, char **);
extern void (*__init_array_end[])(int, char **, char **);
extern void _init(void);

static void runConstructors(int argc, char **argv, char **envp) {
  _init();
  const size_t count = (size_t)(__init_array_end - __init_array_start);
  for (size_t i = 0; i < count; ++i)
    __init_array_start[i](argc, argv, envp);
}

typedef int MainFunction(int, char **, char **);
OLD_VERSION_OF(__libc_start_main);
int old___libc_start_main(MainFunction *main, int argc, char **argv,
                          void (*init)(int, char **, char **), void (*fini)(void),
                          void (*rtldFini)(void), void *stackEnd);
int __wrap___libc_start_main(MainFunction *main, int argc, char **argv,
                             void (*init)(int, char **, char **), void (*fini)(void),
                             void (*rtldFini)(void), void *stackEnd);
int __wrap___libc_start_main(MainFunction *main, int argc, char **argv,
                             void (*init)(int, char **, char **), void (*fini)(void),
                             void (*rtldFini)(void), void *stackEnd) {
  return old___libc_start_main(main, argc, argv, init ? init : runConstructors, fini, rtldFini,
                               stackEnd);
}
/* NOLINTEND(bugprone-reserved-identifier,performance-no-int-to-ptr) */
