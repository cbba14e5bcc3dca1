#pragma once

// What a caller is told of a store failure. The driver's and the database's own words name the
// database and its collections and mean nothing to a client; they go to the log, and the caller
// gets these, whether over REST, in a frame or in a tool's result.

#include <string_view>

#include "internal/storage/errors.hpp"
#include "internal/storage/readback.hpp"

namespace kuvo::storage {

// A write whose fate could not be told (ErrOutcomeUnknown): sent again, it is kept once.
inline constexpr std::string_view kToldUnknown =
    "veritabanı yanıt vermedi; isteğin kaydedilip kaydedilmediği bilinmiyor, aynı isteği biraz "
    "sonra yeniden gönderebilirsiniz";
// The database could not be reached, or did not answer in time (ErrUnavailable).
inline constexpr std::string_view kToldUnavailable =
    "veritabanına şu anda ulaşılamıyor; biraz sonra yeniden deneyin";
// Any other failure of the store: nothing the caller can act on.
inline constexpr std::string_view kToldFailed = "beklenmeyen sunucu hatası";

// The words for err, a store failure (Failed).
inline std::string_view Told(const Error& err) {
  if (errors::Is(err, ErrOutcomeUnknown)) return kToldUnknown;
  if (errors::Is(err, ErrUnavailable)) return kToldUnavailable;
  return kToldFailed;
}

}  // namespace kuvo::storage
