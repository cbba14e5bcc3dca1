// Replays a fuzz target over its seed inputs without libFuzzer: the test build links this main
// into every target, so `make test` checks each target on its seeds with the test build's
// compiler and sanitizers, and only `make fuzz` needs clang. Usage: <target> <file or folder>...
// Like libFuzzer it first runs the empty input, then every file (a folder's in name order); a
// crash, a sanitizer report or a leak ends the process with a failure, which fails the test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

namespace fs = std::filesystem;

void runOne(const std::string& name, const std::string& input) {
  // Named before it runs, so the input of a crash is the last one printed.
  std::fprintf(stderr, "running %s (%zu bytes)\n", name.c_str(), input.size());
  std::fflush(stderr);
  // A copy of exactly `size` bytes, so that reading past the input is caught.
  std::vector<std::uint8_t> data(input.begin(), input.end());
  LLVMFuzzerTestOneInput(data.data(), data.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      std::vector<fs::path> found;
      for (const auto& entry : fs::directory_iterator(arg)) {
        if (entry.is_regular_file()) found.push_back(entry.path());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else if (fs::is_regular_file(arg)) {
      files.push_back(arg);
    } else {
      std::fprintf(stderr, "no such input: %s\n", argv[i]);
      return 2;
    }
  }
  runOne("the empty input", "");
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", file.c_str());
      return 2;
    }
    runOne(file.string(), {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  }
  std::fprintf(stderr, "replayed %zu inputs and the empty one\n", files.size());
  return 0;
}
