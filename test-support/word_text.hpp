#pragma once
// Text of words drawn at random: it compresses well, and its repeats reach
// back across any cut, as in real text.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace TolvarTest {

inline std::string WordText(std::size_t n, std::uint64_t seed) {
  static const char* const words[] = {"chunk ",   "stream ",  "member ",   "window ",    "release ",
                                      "channel ", "package ", "manifest ", "installer ", "tree\n"};
  std::mt19937_64 rng(seed);
  std::string text;
  while (text.size() < n) text += words[rng() % std::size(words)];
  text.resize(n);
  return text;
}

}  // namespace TolvarTest
