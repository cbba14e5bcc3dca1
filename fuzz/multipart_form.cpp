// Uploaded forms: any Content-Type and body must parse or be refused without crashing, and what
// a parsed form holds comes from the body: its values and files together are never larger than
// the body, a file's name carries no path, and it holds no more parts than were admitted before
// any was made; every entry it holds (a field, a file, a file's header line) was asked for
// before it was made, and no file's head passes the bound of a head (a form refused at any of
// these is no form).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first line is the Content-Type, the rest the body.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t eol = input.find('\n');
  if (eol == std::string_view::npos) return 0;
  kuvo::http::Request req;
  req.headers.Add("Content-Type", std::string(input.substr(0, eol)));
  req.body = std::string(input.substr(eol + 1));

  std::size_t admitted = 0;
  int asked = 0;
  std::size_t grown = 0;
  std::size_t grown_bytes = 0;
  auto form = kuvo::http::ParseMultipartForm(
      req, {.admit =
                [&](std::size_t parts) {
                  admitted = parts;
                  ++asked;
                  return kuvo::Error{};
                },
            .grow =
                [&](std::size_t made, std::size_t bytes) {
                  // Asked before each step of the parse, with more made each time.
                  if (made <= grown || bytes < grown_bytes) __builtin_trap();
                  grown = made;
                  grown_bytes = bytes;
                  return kuvo::Error{};
                }});
  if (asked > 1) __builtin_trap();
  if (asked == 1) {
    static const kuvo::Error kNo = kuvo::errors::New("no");
    const auto no = [](auto...) { return kNo; };
    if (kuvo::http::ParseMultipartForm(req, {.admit = no, .grow = nullptr})) __builtin_trap();
    if (grown > 0 && kuvo::http::ParseMultipartForm(req, {.admit = nullptr, .grow = no})) __builtin_trap();
  }
  if (!form) return 0;
  if (asked != 1) __builtin_trap();
  std::size_t total = 0;
  std::size_t parts = 0;
  for (const auto& [name, values] : form->values) {
    for (const std::string& v : values) total += v.size();
    parts += values.size();
  }
  std::size_t entries = 0;
  for (const auto& [name, files] : form->files) {
    for (const kuvo::http::FormFile& f : files) {
      total += f.content.size();
      if (f.filename.find_first_of("/\\") != std::string::npos) __builtin_trap();
      std::size_t head = 0;
      for (const auto& [k, v] : f.headers.All()) head += k.size() + v.size();
      if (head > kuvo::http::kFormPartHeadBytes) __builtin_trap();
      entries += f.headers.All().size();
    }
    parts += files.size();
  }
  if (total > req.body.size() || parts > admitted || parts + entries > grown) __builtin_trap();
  return 0;
}
