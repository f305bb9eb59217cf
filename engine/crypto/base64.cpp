/*
 * Converts between bytes and padded Base64 text, three bytes to four characters at a time.
 * Encoding handles full groups first and then a tail of one or two bytes. Decoding looks
 * characters up in a table built at compile time and rejects bad input in TryDecode, which Decode
 * wraps to turn an empty result into an exception.
 */
#include "engine/crypto/base64.hpp"

#include <array>
#include <cstdint>

#include "engine/core/exceptions.hpp"

namespace TolvarExpress::Crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the sextet range 0 to 63, so it cannot be mistaken for a decoded value.
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

// The cast keeps the index within 0 to 255 where char is signed. '=' has no table entry of its
// own, so misplaced padding comes back as kInvalid.
std::uint8_t Sextet(char c) { return kDecode[static_cast<unsigned char>(c)]; }

}  // namespace

std::string Base64::Encode(std::span<const std::byte> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                      std::to_integer<std::uint32_t>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // At most two bytes remain, since the loop stops only when fewer than three are left.
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::to_integer<std::uint32_t>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                      (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::byte>> Base64::TryDecode(std::string_view text) {
  // After this check, reading text[i + 3] below stays in bounds. Empty text passes and decodes to
  // no bytes.
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<std::byte> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const std::uint8_t a = Sextet(text[i]);
    const std::uint8_t b = Sextet(text[i + 1]);
    if (a == kInvalid || b == kInvalid) return std::nullopt;
    // Padding may only close the final quantum: "xx==" or "xxx=".
    const bool pad2 = last && text[i + 2] == '=' && text[i + 3] == '=';
    const bool pad1 = last && !pad2 && text[i + 3] == '=';
    // Padding counts as zero bits here, so it passes the validity check that follows.
    const std::uint8_t c = pad2 ? 0 : Sextet(text[i + 2]);
    const std::uint8_t d = (pad1 || pad2) ? 0 : Sextet(text[i + 3]);
    if (c == kInvalid || d == kInvalid) return std::nullopt;
    const std::uint32_t v = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    out.push_back(static_cast<std::byte>(v >> 16));
    if (pad2) {
      // One byte uses only the top two bits of b. In "Zg==" g is 32, low four bits zero; in "Zh=="
      // h is 33, so the text is rejected.
      if ((b & 0x0F) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::byte>(v >> 8));
    if (pad1) {
      // Two bytes leave the low two bits of c unused: '8' is 60 and passes in "Zm8=", while '9' is
      // 61 and fails in "Zm9=".
      if ((c & 0x03) != 0) return std::nullopt;
      break;
    }
    out.push_back(static_cast<std::byte>(v));
  }
  return out;
}

std::vector<std::byte> Base64::Decode(std::string_view text) {
  auto bytes = TryDecode(text);
  if (!bytes) throw Core::FormatException("The text is not valid Base64 (RFC 4648, padded, no whitespace)");
  return std::move(*bytes);
}

}  // namespace TolvarExpress::Crypto
