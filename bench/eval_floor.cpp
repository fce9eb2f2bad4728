// The floor of `plughost eval`: one thread that reads a CSV of one
// function's arguments, parses each field with std::from_chars, computes the
// formula in line, and writes each row's arguments and result with
// std::to_chars, as eval prints them.  Nothing else: no plug-in call, no
// child process, no checks of the text beyond finding its separators.
//
// Usage: eval_floor helium|ratio_step|band_relax INPUT OUTPUT
// INPUT has a header row and one column per argument, in call order.
#include "band_relax/band_relax.hpp"
#include "helium_heat_cap/helium_heat_cap.hpp"
#include "ratio_step/ratio_step.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t chunkBytes = std::size_t{1} << 20;

class Output {
public:
  explicit Output(std::FILE *file) : file_(file), buffer_(chunkBytes + 1024) {}
  Output(const Output &) = delete;
  Output &operator=(const Output &) = delete;
  ~Output() { flush(); }

  // Room for one more row of at most 1 KiB.
  char *room() {
    if (used_ > chunkBytes)
      flush();
    return buffer_.data() + used_;
  }
  void advance(const char *end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  char *limit() { return buffer_.data() + buffer_.size(); }
  void flush() {
    std::fwrite(buffer_.data(), 1, used_, file_);
    used_ = 0;
  }

private:
  std::FILE *file_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
};

// One row's fields from `p` on; the row ends at the '\n' found before `end`.
// Returns where the next row starts.
template <typename Function, std::size_t... Arg>
const char *evaluateRow(const char *p, const char *end, Output &output,
                        std::index_sequence<Arg...>) {
  double args[sizeof...(Arg)];
  for (double &arg : args)
    p = std::from_chars(p, end, arg).ptr + 1;
  const double result = Function::compute(args[Arg]...);
  char *out = output.room();
  for (const double arg : args) {
    out = std::to_chars(out, output.limit(), arg).ptr;
    *out++ = ',';
  }
  out = std::to_chars(out, output.limit(), result).ptr;
  *out++ = '\n';
  output.advance(out);
  return p;
}

template <typename Function> int run(std::FILE *in, std::FILE *out) {
  Output output(out);
  std::vector<char> text(chunkBytes + 4096);
  std::size_t kept = 0;
  bool header = true;
  for (;;) {
    const std::size_t got = std::fread(text.data() + kept, 1, chunkBytes, in);
    const std::size_t size = kept + got;
    const std::string_view chunk(text.data(), size);
    const std::size_t lastLine = chunk.rfind('\n');
    if (lastLine == std::string_view::npos)
      break;
    const char *p = text.data();
    const char *const end = text.data() + lastLine + 1;
    if (header) {
      const char *const eol = static_cast<const char *>(std::memchr(p, '\n', lastLine + 1));
      const std::string line = std::string(p, eol) + "," + Function::identifier + "\n";
      output.advance(std::copy(line.begin(), line.end(), output.room()));
      p = eol + 1;
      header = false;
    }
    while (p < end)
      p = evaluateRow<Function>(p, end, output, std::make_index_sequence<Function::argCount>{});
    kept = size - (lastLine + 1);
    std::memmove(text.data(), text.data() + lastLine + 1, kept);
    if (got == 0)
      break;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: eval_floor helium|ratio_step|band_relax INPUT OUTPUT\n");
    return 2;
  }
  std::FILE *in = std::fopen(argv[2], "rb");
  std::FILE *out = std::fopen(argv[3], "wb");
  if (!in || !out) {
    std::fprintf(stderr, "eval_floor: cannot open %s\n", !in ? argv[2] : argv[3]);
    return 2;
  }
  const std::string_view function = argv[1];
  int status = 2;
  if (function == "helium")
    status = run<helium_heat_cap::Function>(in, out);
  else if (function == "ratio_step")
    status = run<ratio_step::Function>(in, out);
  else if (function == "band_relax")
    status = run<band_relax::Function>(in, out);
  else
    std::fprintf(stderr, "eval_floor: no function %s\n", argv[1]);
  std::fclose(in);
  return std::fclose(out) == 0 ? status : 1;
}
