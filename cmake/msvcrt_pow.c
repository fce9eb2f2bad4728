/* Linked into every Windows plug-in (and into the tests that compare them),
   so that pow is the Windows C runtime's (msvcrt.dll).  Without it MinGW-w64
   links its own pow from libmingwex, which computes in x87 long double and so
   gives other bits in a host that runs with the x87 precision Windows sets by
   default (53 bits) than in a MinGW-built program (64 bits). */
extern double (*__imp_pow)(double, double);

double pow(double x, double y) { return __imp_pow(x, y); }
