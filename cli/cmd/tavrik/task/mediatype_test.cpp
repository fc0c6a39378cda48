/*
 * Table-driven tests pin the exact strings returned by extensionOf, typeByExtension and
 * sniffContentType. The cases cover a separator after the dot, case-insensitive lookup, HTML
 * starts with and without a terminating byte, masked RIFF signatures, MP4 brand checks and the
 * 512-byte limit.
 */
#include "cli/cmd/tavrik/task/mediatype.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrik {
namespace {

TEST(ExtensionOf, FromTheLastDotUnlessASeparatorFollows) {
  const std::pair<std::string, std::string> cases[] = {
      {"plot.png", ".png"}, {"a.tar.gz", ".gz"},    {"noext", ""},      {"dir.d/file", ""},
      {"dir.d\\file", ""},  {".bashrc", ".bashrc"}, {"trailing.", "."},
  };
  // The streamed name labels a failure with the input that caused it.
  for (const auto& [name, ext] : cases) EXPECT_EQ(extensionOf(name), ext) << name;
}

TEST(TypeByExtension, BuiltInTypesIgnoringCase) {
  EXPECT_EQ(typeByExtension(".png"), "image/png");
  EXPECT_EQ(typeByExtension(".PNG"), "image/png");
  EXPECT_EQ(typeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(typeByExtension(".json"), "application/json");
  EXPECT_EQ(typeByExtension(""), "");
  // An extension found in neither the built-in list nor the system registrations yields "".
  EXPECT_EQ(typeByExtension(".no-such-extension-here"), "");
}

TEST(SniffContentType, SignaturesThenTextElseBinary) {
  using namespace std::string_literals;
  // Cases with embedded NULs use the s suffix so the std::string keeps its full length. The MP4
  // cases hold a 24-byte ftyp box: the first two have "mp4" at byte 8, and the third has it
  // nowhere, so its leading zero bytes make it binary.
  const std::pair<std::string, std::string> cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"caf\xC3\xA9 \x1B[0m", "text/plain; charset=utf-8"},  // ESC is text to the standard
      {"\x01\x02", "application/octet-stream"},
      {"a\0b"s, "application/octet-stream"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<HtMl ", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // no tag-ending byte
      {"<p>hi", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"\x00\x61\x73\x6D\x01"s, "application/wasm"},
      {"wOFF", "font/woff"},
      {"\x00\x00\x00\x18"
       "ftypmp42\x00\x00\x00\x00isommp41"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypmp41\x00\x00\x00\x00isomiso2"s,
       "video/mp4"},
      {"\x00\x00\x00\x18"
       "ftypisom\x00\x00\x00\x00isomiso2"s,
       "application/octet-stream"},
  };
  for (const auto& [data, type] : cases) {
    // PrintToString escapes the input, so a failing binary case can still be read in the trace.
    SCOPED_TRACE(testing::PrintToString(data));
    EXPECT_EQ(sniffContentType(data), type);
  }
  // Only the first 512 bytes count.
  EXPECT_EQ(sniffContentType(std::string(512, 'a') + '\x01'), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace tavrik
