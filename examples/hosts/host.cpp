// A C++ host with the project's loader, plughost::Plugin: loads
// PLUG_ratioStep_v1 from the folder given, evaluates three points and one
// that fails.  With CMake: find_package(PlugFunctions) and link
// PlugFunctions::loader (see CMakeLists.txt beside this file).
#include <plug_functions/plugin_library.hpp>

#include <cmath>
#include <cstdio>
#include <exception>
#include <vector>

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PLUGIN_FOLDER\n", argv[0]);
    return 2;
  }
  try {
    // The loader's own reason comes as a LoadError when the file is refused.
    const plughost::Plugin plugin(std::filesystem::path(argv[1]) /
                                  plughost::pluginFileName("PLUG_ratioStep_v1"));
    const std::vector<double> reference = {2.0, 1.0, 0.0}, value = {1.0, 0.25, 0.0};
    std::vector<double> out(3);
    if (const plughost::EvalResult result = plugin.evaluate({reference, value}, out); !result) {
      std::fprintf(stderr, "eval failed: %s\n", result.message);
      return 1;
    }
    std::printf("%.17g %.17g %.17g\n", out[0], out[1], out[2]);

    const std::vector<double> one = {1.0}, nan = {NAN};
    std::vector<double> single(1);
    if (const plughost::EvalResult result = plugin.evaluate({one, nan}, single); !result)
      std::printf("failed: %s\n", result.message);
  } catch (const std::exception &error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
