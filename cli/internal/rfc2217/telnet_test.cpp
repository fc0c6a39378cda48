/*
 * Tests TelnetReader by turning what it hands a sink into text lines and comparing them. The
 * checks cover fixed cases for each kind of sequence, every single cut of one mixed stream, random
 * streams cut at random places, and a sink that fails. Data lines join however many calls they
 * arrive in, so a stream must give the same lines however it is split.
 */
#include "cli/internal/rfc2217/telnet.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "testing/hex_bytes.h"

namespace rfc2217 {
namespace {

using testkit::hex;
using testkit::hexOf;

// What the reader found, one line an event; the data of one run joined,
// however many calls it came in.
struct Events : TelnetReader::Sink {
  std::vector<std::string> lines;
  std::string run;
  errs::Error failAt;  // returned by the next negotiation, once
  void data(std::string_view bytes) override { run.append(bytes); }
  // end closes the open data run; each command event calls it first, so a data line always lands
  // before the command that followed it.
  void end() {
    if (!run.empty()) lines.push_back("data " + hexOf(run));
    run.clear();
  }
  errs::Error negotiation(uint8_t verb, uint8_t option) override {
    end();
    lines.push_back("verb " +
                    hexOf(std::string{static_cast<char>(verb), static_cast<char>(option)}));
    return std::exchange(failAt, errs::Error());
  }
  errs::Error subnegotiation(std::string_view body) override {
    end();
    lines.push_back("sub " + hexOf(body));
    return {};
  }
};

// cuts are ascending offsets into bytes, each below its size: cuts {3} on five bytes feeds [0,3)
// and then [3,5). Any feed error fails the test, and the last end() flushes data still open.
std::vector<std::string> readAll(const std::string& bytes, const std::vector<size_t>& cuts = {}) {
  TelnetReader reader;
  Events events;
  size_t at = 0;
  for (size_t cut : cuts) {
    EXPECT_FALSE(reader.feed(std::string_view(bytes).substr(at, cut - at), events));
    at = cut;
  }
  EXPECT_FALSE(reader.feed(std::string_view(bytes).substr(at), events));
  events.end();
  return events.lines;
}

using Lines = std::vector<std::string>;

TEST(TelnetReader, SplitsDataFromCommands) {
  struct Case {
    const char* name;
    std::string in;
    Lines want;
  };
  // IAC SB, option 2C, 00 and kMaxSubnegotiation bytes of 41 make a body of 1026 bytes, two over
  // the cap, so it must be dropped whole.
  const std::string longSub = "FF FA 2C 00 " + [] {
    std::string s;
    for (size_t i = 0; i < kMaxSubnegotiation; ++i) s += "41 ";
    return s;
  }() + "FF F0 ";
  // In the broken case 78 follows an IAC inside the body and is neither SE nor IAC, so the body
  // and 78 go and only 79 7A remain; in the last case FB FD F0 are body bytes because only IAC
  // changes their meaning there.
  const Case cases[] = {
      {"plain data, CR and NUL untouched", hex("61 0D 00 0A "), {"data 61 0D 00 0A"}},
      {"a doubled IAC is one data byte", hex("61 FF FF 62 "), {"data 61 FF 62"}},
      {"negotiations",
       hex("FF FB 01 FF FC 02 FF FD 03 FF FE FF "),
       {"verb FB 01", "verb FC 02", "verb FD 03", "verb FE FF"}},
      {"data around a negotiation stays apart",
       hex("61 FF FD 2C 62 "),
       {"data 61", "verb FD 2C", "data 62"}},
      {"a subnegotiation with a doubled IAC",
       hex("FF FA 2C 01 00 00 FF FF FF F0 "),
       {"sub 2C 01 00 00 FF"}},
      {"an empty subnegotiation", hex("FF FA FF F0 "), {"sub "}},
      {"NOP, GA and a stray SE are dropped", hex("61 FF F1 FF F9 FF F0 62 "), {"data 61 62"}},
      {"a broken subnegotiation is dropped, the byte that broke it too",
       hex("FF FA 2C 01 FF 78 79 7A "),
       {"data 79 7A"}},
      {"an over-long subnegotiation is dropped, what follows is read",
       hex(longSub + "FF FA 2C 00 FF F0 63 "),
       {"sub 2C 00", "data 63"}},
      {"a subnegotiation holds command bytes as data",
       hex("FF FA 2C FB FD F0 FF F0 "),
       {"sub 2C FB FD F0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll(c.in), c.want);
  }
}

TEST(TelnetReader, KeepsItsPlaceAcrossReads) {
  // Every place to cut a stream that holds each kind of sequence.
  const std::string in = hex("61 FF FF FF FB 01 FF FA 2C 05 FF FF FF F0 FF F1 62 ");
  const Lines whole = readAll(in);
  ASSERT_EQ(whole, (Lines{"data 61 FF", "verb FB 01", "sub 2C 05 FF", "data 62"}));
  for (size_t cut = 1; cut < in.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(readAll(in, {cut}), whole);
  }
}

TEST(TelnetReader, RandomStreamsReadTheSameHoweverTheyAreCut) {
  // Streams rich in IAC and command bytes, cut at random places.
  std::mt19937 gen(2217);
  // IAC is three of the eleven entries, so doubled IACs and commands come often; one byte in four
  // is drawn from all 256 values instead.
  const uint8_t alphabet[] = {0xFF, 0xFF, 0xFF, 0xFA, 0xF0, 0xFB, 0xFD, 0x2C, 0x00, 0x05, 0x61};
  for (int round = 0; round < 2000; ++round) {
    std::string in(gen() % 300, '\0');
    for (auto& c : in) {
      c = static_cast<char>(gen() % 4 == 0 ? gen() & 0xFF : alphabet[gen() % sizeof alphabet]);
    }
    std::vector<size_t> cuts;
    // Steps of 1 to 16 bytes stop before the end, so no feed is empty; the fixed seed makes a
    // failing round repeat.
    for (size_t at = 0; !in.empty();) {
      at += 1 + gen() % 16;
      if (at >= in.size()) break;
      cuts.push_back(at);
    }
    ASSERT_EQ(readAll(in, cuts), readAll(in)) << "round " << round << ": " << hexOf(in);
  }
}

TEST(TelnetReader, AFailingSinkStopsTheRead) {
  TelnetReader reader;
  Events events;
  // The first negotiation, FD 18, returns this error; the data before it was already sent, and 62
  // after it is never read.
  events.failAt = errs::New("backend gone");
  errs::Error err = reader.feed(hex("61 FF FD 18 62 "), events);
  EXPECT_EQ(err.text(), "backend gone");
  events.end();
  EXPECT_EQ(events.lines, (Lines{"data 61", "verb FD 18"}));
}

}  // namespace
}  // namespace rfc2217
