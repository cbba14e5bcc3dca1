/*
 * Runs DetectContentType over a table of short bodies, each with the type it must give, then over
 * a body whose only binary byte lies just past the sniffed length.
 */
#include <gtest/gtest.h>

#include "pkg/httpproto/httpproto.hpp"

namespace kuvo::httpproto {
namespace {

TEST(DetectContentType, KnownSignaturesAndText) {
  struct tc {
    std::string data;
    std::string_view want;
  };
  using namespace std::string_literals;
  // Bodies with zero bytes carry the s suffix, as a std::string made from a plain literal would
  // end at the first zero. The MP4 literal is split after \x18 because the "f" of "ftyp" is a hex
  // digit and would join the escape.
  const tc cases[] = {
      {"", "text/plain; charset=utf-8"},
      {" \n\t<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"<html lang=tr>", "text/html; charset=utf-8"},
      {"<HeAd>", "text/html; charset=utf-8"},
      {"<p>paragraf", "text/html; charset=utf-8"},
      {"<!-- yorum -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not an HTML marker
      {"<html", "text/plain; charset=utf-8"},  // the marker must be followed by space or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xEF\xBB\xBFmetin", "text/plain; charset=utf-8"},
      {"\x89PNG\x0D\x0A\x1A\x0A\0\0"s, "image/png"},
      {"GIF89a", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"{\"a\": 1}", "text/plain; charset=utf-8"},
      {"ikili\x01veri", "application/octet-stream"},
  };
  // All rows share this assertion, so the body is printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
  // Only the first 512 bytes count.
  EXPECT_EQ(DetectContentType(std::string(512, 'a') + "\x01"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace kuvo::httpproto
