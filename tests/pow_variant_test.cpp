// Which pow this run computes with.  glibc on x86-64 picks one of two pow
// implementations when it loads: one with fused multiply-add (a CPU with FMA
// and AVX2, or AMD's FMA4) and one without, which differ in the last bit for a few
// arguments in ten thousand.  The suite runs once as the CPU gives it and
// once with the FMA one switched off (GLIBC_TUNABLES); this check proves
// which one each run got, through the plug-in and through the transcription,
// at a temperature where the two give different helium results.
//
// PLUG_EXPECTED_POW (fma or no-fma) names the variant a run must get; the
// run then checks it before any test starts.  Without it the variant the
// CPU offers is expected.
#include "plugin_fixture.hpp"
#include "reference.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

using namespace testing_support;

namespace {

#if defined(__GLIBC__) && (defined(__x86_64__) || defined(__aarch64__))

// At T = 0.33522 K the helium result differs between the two: the FMA pow
// (and aarch64 glibc's pow, which fuses as well) gives 439250.99659821164,
// the other 439250.9965982117.
constexpr double probeTemperature = 0.33522;
constexpr std::uint64_t fmaBits = 0x411acf4bfc843dd9ULL;
constexpr std::uint64_t noFmaBits = 0x411acf4bfc843ddaULL;

std::string variantOf(double result) {
  if (bits(result) == fmaBits)
    return "fma";
  if (bits(result) == noFmaBits)
    return "no-fma";
  return "unknown (" + std::to_string(bits(result)) + ")";
}

std::string expectedVariant() {
  if (const char *expected = std::getenv("PLUG_EXPECTED_POW"); expected && *expected)
    return expected;
#if defined(__x86_64__)
  // glibc's choice: FMA with AVX2, else AMD's FMA4 (fused as well), else none.
  const bool fused = (__builtin_cpu_supports("fma") && __builtin_cpu_supports("avx2")) ||
                     __builtin_cpu_supports("fma4");
  return fused ? "fma" : "no-fma";
#else
  return "fma";
#endif
}

void expectVariant(const std::string &expected) {
  const plughost::Plugin plugin = loadPlugin(reference::helium.identifier);
  const std::vector<double> temperature{probeTemperature};
  const double *inputs[] = {temperature.data()};
  double fromPlugin = sentinel;
  ASSERT_EQ(plugin.evalFunction()(reference::helium.identifier, 1, inputs, nullptr, 1, &fromPlugin),
            1);
  double fromTranscription = sentinel;
  reference::eval(reference::helium, reference::helium.identifier, 1, {temperature}, 1,
                  &fromTranscription);
  ASSERT_EQ(variantOf(fromPlugin), expected) << "the plug-in's pow";
  ASSERT_EQ(variantOf(fromTranscription), expected) << "the transcription's pow";
}

TEST(PowVariant, IsTheOneThisRunExpects) {
  const std::string expected = expectedVariant();
  RecordProperty("pow_variant", expected);
  if (expected == "no-fma" && std::getenv("PLUG_EXPECTED_POW") == nullptr)
    std::cout << "[ note ] this CPU has no FMA: every run here uses the non-FMA pow\n";
  expectVariant(expected);
}

// A run that names its variant checks it first: a tunable that did not take
// effect must not let the suite pass on the other pow.
class ExpectedPowEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    if (const char *expected = std::getenv("PLUG_EXPECTED_POW"); expected && *expected)
      expectVariant(expected);
  }
};

const auto *const expectedPowEnvironment =
    ::testing::AddGlobalTestEnvironment(new ExpectedPowEnvironment);

#endif

} // namespace
