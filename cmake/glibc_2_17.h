/* Force-included into every plug-in built for GNU/Linux, so that the
   libraries ask for no glibc symbol version newer than GLIBC_2.17 and load on
   older distributions (2.17 is also the first glibc for aarch64).  glibc 2.29
   gave pow a new version (it no longer goes through the SVID error wrapper);
   the first version stays for old binaries and wraps the same routine, so it
   returns the same bits.  The symbol-version test catches any other symbol
   that needs the same. */
#if defined(__x86_64__)
__asm__(".symver pow,pow@GLIBC_2.2.5");
#elif defined(__aarch64__)
__asm__(".symver pow,pow@GLIBC_2.17");
#endif
