/*
 * Builds a transaction's folder name from one reading of the clock and a fresh GUID text.
 */
#include "engine/update/transaction_id.hpp"

#include <ctime>

#include "engine/fs/atomic_file.hpp"

namespace TolvarExpress::Engine {

std::string NewTransactionId(const Abstractions::IClock& clock) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(clock.UtcNow());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char time_text[64];
  const std::string format(TxnIdTimeFormat);
  const std::size_t length = std::strftime(time_text, sizeof time_text, format.c_str(), &utc);
  std::string id(time_text, length);
  id += TxnIdSeparator;
  id += Fs::NewGuidText();
  // Time and separator take 17 characters, so 11 characters of the GUID text are kept.
  id.resize(TxnIdLength);
  return id;
}

}  // namespace TolvarExpress::Engine
